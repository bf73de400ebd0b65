#include "tests/support/dll_registration.h"

#include "platform/unique_handle.h"

namespace kv::test {

namespace {

constexpr char kEnumeratorServerKey[] =
    "CLSID\\{BCDE0395-E52F-467C-8E3D-C4579291692E}\\InprocServer32";
constexpr DWORD kRegsvr32TimeoutMs = 60000;

} // namespace

DWORD RunRegsvr32(const std::string& arguments, const std::string& dll) {
    std::string command = "regsvr32.exe /s " + arguments + " \"" + dll + "\"";
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    // A loaded machine can make Wine refuse a process start now and then;
    // a test must not read that as the DLL's own failure.
    BOOL created = FALSE;
    DWORD error = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 3 && !created; ++attempt) {
        if (attempt > 0) {
            Sleep(250);
        }
        created = CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                 &startup, &process);
        // Read at once, before Sleep or another call can replace the thread's last error.
        error = created ? ERROR_SUCCESS : GetLastError();
    }
    if (!created) {
        return error;
    }
    kv::UniqueHandle processHandle(process.hProcess);
    kv::UniqueHandle threadHandle(process.hThread);
    // A run past 60 seconds is killed and reported as WAIT_TIMEOUT, 258, in the same DWORD as the
    // exit codes.
    if (WaitForSingleObject(process.hProcess, kRegsvr32TimeoutMs) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 1);
        return WAIT_TIMEOUT;
    }
    // Starts as a failure, so that an exit code that can't be read does not pass for success.
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    return code;
}

std::string EnumeratorServer() {
    char path[MAX_PATH + 1] = {};
    // One byte less than the zeroed array, so the text stays terminated.
    DWORD size = MAX_PATH;
    if (RegGetValueA(HKEY_CLASSES_ROOT, kEnumeratorServerKey, nullptr,
                     RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, path,
                     &size) != ERROR_SUCCESS) {
        return "";
    }
    return path;
}

namespace {

testing::AssertionResult Run(const std::string& arguments, const std::string& dll) {
    const DWORD code = RunRegsvr32(arguments, dll);
    if (code == 0) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "regsvr32 " << arguments << " " << dll << ": " << code;
}

} // namespace

testing::AssertionResult VirtualDeviceRegistration::Register() {
    m_systemServer = EnumeratorServer();
    testing::AssertionResult device = Run("", m_virtualDll);
    return device ? Run("", m_driverDll) : device;
}

testing::AssertionResult VirtualDeviceRegistration::Unregister() {
    // Both run even if the driver's fails. The driver's failure is the one returned; the device's
    // shows only when the driver's step succeeded.
    testing::AssertionResult driver = Run("/u", m_driverDll);
    testing::AssertionResult device = Run("/u", m_virtualDll);
    return driver ? device : driver;
}

} // namespace kv::test
