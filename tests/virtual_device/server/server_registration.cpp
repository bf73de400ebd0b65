/*
 * Points one COM class at this module under HKEY_CLASSES_ROOT and later undoes it. The server path
 * and threading model it displaces are parked in two extra values of the same InprocServer32 key,
 * so the undo works from the registry alone, even in another process. A saved path tells
 * unregistration to restore; without one it removes the class key.
 */
#include "tests/virtual_device/server/server_registration.h"

#include "platform/reg_key.h"

#include <string>

namespace kv::vad {
namespace {

// SELFREG_E_CLASS, which MinGW's headers lack.
constexpr HRESULT kClassRegistrationFailed = static_cast<HRESULT>(0x80040201L);

constexpr const wchar_t* kClsidKey = L"CLSID\\{BCDE0395-E52F-467C-8E3D-C4579291692E}";
constexpr const wchar_t* kServerKey =
    L"CLSID\\{BCDE0395-E52F-467C-8E3D-C4579291692E}\\InprocServer32";
constexpr const wchar_t* kSavedPath = L"KvVirtualAudioSavedServer";
constexpr const wchar_t* kSavedModel = L"KvVirtualAudioSavedThreadingModel";

// Takes plain and expandable text, the latter with its variables left as written. On failure,
// which includes a text too long for the buffer, `out` keeps what it had.
bool ReadText(HKEY key, const wchar_t* name, std::wstring& out) {
    wchar_t buffer[MAX_PATH + 1] = {};
    DWORD size = sizeof(buffer) - sizeof(wchar_t);
    if (RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                     nullptr, buffer, &size) != ERROR_SUCCESS) {
        return false;
    }
    out = buffer;
    return true;
}

// The registry counts bytes and wants the terminating null included: a text of 2 characters is
// written as 6 bytes.
LONG WriteText(HKEY key, const wchar_t* name, const std::wstring& text) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

} // namespace

HRESULT RegisterEnumeratorServer(HMODULE module) {
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    // A path that does not fit is cut and reported with the buffer's size, so a length of MAX_PATH
    // means a truncated path that must not be registered.
    if (length == 0 || length >= MAX_PATH) {
        return kClassRegistrationFailed;
    }
    kv::RegKey server;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, kServerKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        server.Receive(), nullptr) != ERROR_SUCCESS) {
        return kClassRegistrationFailed;
    }
    std::wstring saved;
    std::wstring current;
    // Registering twice must not save this module as the one to restore.
    if (!ReadText(server.Get(), kSavedPath, saved) && ReadText(server.Get(), nullptr, current) &&
        _wcsicmp(current.c_str(), path) != 0) {
        std::wstring model;
        ReadText(server.Get(), L"ThreadingModel", model);
        // Saved before the default value is overwritten below: if saving fails, the former server
        // is still the registered one.
        if (WriteText(server.Get(), kSavedPath, current) != ERROR_SUCCESS ||
            WriteText(server.Get(), kSavedModel, model) != ERROR_SUCCESS) {
            return kClassRegistrationFailed;
        }
    }
    if (WriteText(server.Get(), nullptr, path) != ERROR_SUCCESS ||
        WriteText(server.Get(), L"ThreadingModel", L"Both") != ERROR_SUCCESS) {
        return kClassRegistrationFailed;
    }
    return S_OK;
}

HRESULT UnregisterEnumeratorServer() {
    kv::RegKey server;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kServerKey, 0, KEY_ALL_ACCESS, server.Receive()) !=
        ERROR_SUCCESS) {
        return S_OK;
    }
    std::wstring saved;
    if (ReadText(server.Get(), kSavedPath, saved)) {
        std::wstring model;
        ReadText(server.Get(), kSavedModel, model);
        if (WriteText(server.Get(), nullptr, saved) != ERROR_SUCCESS ||
            WriteText(server.Get(), L"ThreadingModel", model) != ERROR_SUCCESS) {
            return kClassRegistrationFailed;
        }
        // The saved values go last, once both restoring writes have succeeded; after a failed
        // write they are still there for another attempt.
        RegDeleteValueW(server.Get(), kSavedPath);
        RegDeleteValueW(server.Get(), kSavedModel);
        return S_OK;
    }
    // Nothing was registered before this module: leave nothing behind.
    server.Reset();
    RegDeleteTreeW(HKEY_CLASSES_ROOT, kClsidKey);
    return S_OK;
}

} // namespace kv::vad
