#pragma once

#include <windows.h>

#include <string>

namespace kv::test {

// Redirects predefined registry roots of this process to private keys under
// HKCU\Software\KorvanTests\<pid>, so that test programs running in parallel
// in one Wine prefix never see each other's settings or registrations.
// The keys are deleted again when the sandbox goes.
class RegistrySandbox {
public:
    enum Roots : unsigned { CurrentUser = 1, LocalMachine = 2, ClassesRoot = 4 };

    explicit RegistrySandbox(unsigned roots = CurrentUser);
    ~RegistrySandbox();
    RegistrySandbox(const RegistrySandbox&) = delete;
    RegistrySandbox& operator=(const RegistrySandbox&) = delete;

private:
    std::string m_base;
    unsigned m_roots;
};

// Small helpers over the (possibly redirected) registry.
bool KeyExists(HKEY root, const char* path);
bool ReadString(HKEY root, const char* path, const char* value, std::string& out);
bool WriteRaw(HKEY root, const char* path, const char* value, DWORD type, const void* data,
              DWORD size);
bool CreateKey(HKEY root, const char* path);

} // namespace kv::test
