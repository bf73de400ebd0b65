#include "codec/kvport_loader.h"

#include "log/log_macro.h"

#include <softpub.h>
#include <wintrust.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kv::codec {

namespace {

// At namespace scope, so it is made when the DLL loads: a function-local
// static would take the threads runtime's once-guard, and its per-thread
// record for the host's thread (an event and a thread handle) outlives every
// unload.
KvportPortState g_kvportState;

} // namespace

KvportPortState& KvportState() {
    return g_kvportState;
}

namespace {

// The loop stops at the first terminator, and the last comparison holds only if both texts end
// there: "abc" against "abcd" compares the terminator with 'd' and gives false. The casts keep
// bytes above 0x7F from reaching tolower as negative values, which it does not accept.
bool SameTextIgnoringCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        if (std::tolower(static_cast<unsigned char>(*a)) !=
            std::tolower(static_cast<unsigned char>(*b))) {
            return false;
        }
    }
    return *a == *b;
}

bool StartsWithIgnoringCase(const char* text, const char* prefix) {
    // A text shorter than the prefix stops the loop by itself, since its terminator differs from
    // the prefix character; nothing past its end is read.
    for (; *prefix; ++text, ++prefix) {
        if (std::tolower(static_cast<unsigned char>(*text)) !=
            std::tolower(static_cast<unsigned char>(*prefix))) {
            return false;
        }
    }
    return true;
}

} // namespace

// Brings the service's path to a full path and then compares plain text. No file is opened, so
// another spelling of the same file, such as a short 8.3 name, gives false and the caller refuses
// the service.
bool ServiceBinaryNamesFile(const char* binaryPath, const char* file,
                            const char* windowsDirectory) {
    if (!binaryPath || !file || !*binaryPath || !*file) {
        return false;
    }
    if (StartsWithIgnoringCase(binaryPath, "\\??\\")) {
        return SameTextIgnoringCase(binaryPath + 4, file);
    }
    std::string resolved;
    if (StartsWithIgnoringCase(binaryPath, "\\SystemRoot\\")) {
        // The prefix has 12 characters but only 11 are skipped, which keeps its last backslash as
        // the joint: \SystemRoot\a\b.sys with C:\Windows becomes C:\Windows\a\b.sys.
        resolved = std::string(windowsDirectory ? windowsDirectory : "") + (binaryPath + 11);
    } else if (binaryPath[0] != '\\' && std::strchr(binaryPath, ':') == nullptr) {
        // A path with neither a leading backslash nor a drive colon is taken as relative to the
        // Windows directory, so a\b.sys becomes C:\Windows\a\b.sys.
        resolved = std::string(windowsDirectory ? windowsDirectory : "") + "\\" + binaryPath;
    } else {
        resolved = binaryPath;
    }
    // With no Windows directory, both branches that build on it have changed the text and end
    // here; a path that was already full is unchanged and can still be compared.
    if (!windowsDirectory && resolved != binaryPath) {
        return false;
    }
    return SameTextIgnoringCase(resolved.c_str(), file);
}

} // namespace kv::codec

namespace {

using kv::codec::KvportState;

constexpr char kLoader[] = "LoadKvportDriver";
constexpr char kControl[] = "ControlDriverService";

HANDLE OpenPortDevice(kv::IDeviceSystem& devices) {
    return devices.CreateFileA(kv::codec::kKvportDevicePath, GENERIC_READ | GENERIC_WRITE, 0,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool WindowsDirectory(kv::IDeviceSystem& devices, char (&out)[MAX_PATH]) {
    const UINT length = devices.GetWindowsDirectoryA(out, MAX_PATH);
    // GetWindowsDirectoryA returns 0 on failure and the size it needs when the buffer is too
    // small, so only a length below MAX_PATH means that `out` holds a whole path.
    return length != 0 && length < MAX_PATH;
}

// Opens an existing file so that others may read it but neither write,
// rename nor delete it while the handle lives: what was checked through it
// stays what is there.
kv::DeviceFile PinFile(kv::IDeviceSystem& devices, const char* path) {
    // The open also fails while another handle has write access to the file, so a file still being
    // written cannot be pinned.
    return kv::DeviceFile(devices,
                          devices.CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// True when the freshly opened file holds exactly `image`.
bool FileHolds(kv::IDeviceSystem& devices, const kv::DeviceFile& file, const BYTE* image,
               DWORD size) {
    if (!file) {
        return false;
    }
    DWORD high = 0;
    const DWORD low = devices.GetFileSize(file.Get(), &high);
    // The size is compared first, so a file with extra bytes after the image is rejected too, and
    // nothing is allocated for a file of the wrong length.
    if (low == INVALID_FILE_SIZE || high != 0 || low != size) {
        return false;
    }
    std::vector<BYTE> content(size);
    DWORD total = 0;
    // ReadFile may deliver less than was asked, so the parts are added up. A successful read of 0
    // bytes means the file ended early and would otherwise loop for ever. Reading starts at the
    // handle's current position, hence the need for a freshly opened file.
    while (total < size) {
        DWORD read = 0;
        if (!devices.ReadFile(file.Get(), content.data() + total, size - total, &read, nullptr) ||
            read == 0) {
            return false;
        }
        total += read;
    }
    return std::memcmp(content.data(), image, size) == 0;
}

bool WriteImage(kv::IDeviceSystem& devices, const char* path, const BYTE* image, DWORD size) {
    kv::DeviceFile file(devices, devices.CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        KV_LOG(kLoader, "create %s failed error=%lu", path,
               static_cast<unsigned long>(GetLastError()));
        return false;
    }
    DWORD written = 0;
    if (!devices.WriteFile(file.Get(), image, size, &written, nullptr) || written != size) {
        KV_LOG(kLoader, "write %s failed (%lu of %lu bytes) error=%lu", path,
               static_cast<unsigned long>(written), static_cast<unsigned long>(size),
               static_cast<unsigned long>(GetLastError()));
        return false;
    }
    return true;
}

// A kernel driver runs with the machine's trust: only a signed image is
// handed to the service manager.
bool ImageIsSigned(kv::IDeviceSystem& devices, const char* path) {
    wchar_t widePath[MAX_PATH] = {};
    if (MultiByteToWideChar(CP_ACP, 0, path, -1, widePath, MAX_PATH) == 0) {
        return false;
    }
    WINTRUST_FILE_INFO fileInfo = {};
    fileInfo.cbStruct = sizeof(fileInfo);
    fileInfo.pcwszFilePath = widePath;
    WINTRUST_DATA trust = {};
    trust.cbStruct = sizeof(trust);
    trust.dwUIChoice = WTD_UI_NONE;
    trust.fdwRevocationChecks = WTD_REVOKE_NONE;
    trust.dwUnionChoice = WTD_CHOICE_FILE;
    trust.pFile = &fileInfo;
    trust.dwStateAction = WTD_STATEACTION_IGNORE;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG verdict =
        devices.WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);
    if (verdict != ERROR_SUCCESS) {
        KV_LOG(kLoader, "%s refused, signature check gave %08lX", path,
               static_cast<unsigned long>(verdict));
        return false;
    }
    return true;
}

// A file this call made in the drivers folder; it goes again unless it was
// moved into place.
class ScratchFile {
public:
    explicit ScratchFile(kv::IDeviceSystem& devices) : m_devices(devices) {}
    ~ScratchFile() {
        if (m_path[0] != '\0' && !m_devices.DeleteFileA(m_path)) {
            KV_LOG(kLoader, "%s not removed error=%lu", m_path,
                   static_cast<unsigned long>(GetLastError()));
        }
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    bool Create(const char* folder) {
        if (m_devices.GetTempFileNameA(folder, "kvp", 0, m_path) == 0) {
            KV_LOG(kLoader, "no scratch file in %s error=%lu", folder,
                   static_cast<unsigned long>(GetLastError()));
            m_path[0] = '\0';
            return false;
        }
        return true;
    }
    const char* Path() const { return m_path; }
    void Placed() { m_path[0] = '\0'; }

private:
    kv::IDeviceSystem& m_devices;
    char m_path[MAX_PATH] = {};
};

// Puts the image at `driverFile` by way of a scratch file beside it, which
// is checked before it replaces anything: an image that is not what the
// executable carries, or not signed, never overwrites a driver file that
// some other installer's service may run.
bool PlaceImage(kv::IDeviceSystem& devices, const char* driverFile, const BYTE* image, DWORD size) {
    char folder[MAX_PATH] = {};
    std::snprintf(folder, sizeof(folder), "%s", driverFile);
    char* lastSeparator = std::strrchr(folder, '\\');
    if (!lastSeparator) {
        return false;
    }
    *lastSeparator = '\0';

    ScratchFile scratch(devices);
    if (!scratch.Create(folder) || !WriteImage(devices, scratch.Path(), image, size)) {
        return false;
    }
    {
        const kv::DeviceFile pinned = PinFile(devices, scratch.Path());
        if (!FileHolds(devices, pinned, image, size)) {
            KV_LOG(kLoader, "%s does not hold the image as written", scratch.Path());
            return false;
        }
        if (!ImageIsSigned(devices, scratch.Path())) {
            return false;
        }
    }
    if (!devices.MoveFileExA(scratch.Path(), driverFile, MOVEFILE_REPLACE_EXISTING)) {
        KV_LOG(kLoader, "moving %s to %s failed error=%lu", scratch.Path(), driverFile,
               static_cast<unsigned long>(GetLastError()));
        return false;
    }
    scratch.Placed();
    return true;
}

// An existing service may be started only when it runs the file just checked.
bool ServiceRunsFile(kv::IDeviceSystem& devices, SC_HANDLE service, const char* path) {
    DWORD needed = 0;
    devices.QueryServiceConfigA(service, nullptr, 0, &needed);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed < sizeof(QUERY_SERVICE_CONFIGA)) {
        KV_LOG(kControl, "service configuration unreadable error=%lu",
               static_cast<unsigned long>(GetLastError()));
        return false;
    }
    kv::LocalBuffer buffer;
    if (!buffer.Allocate(needed)) {
        return false;
    }
    auto* config = buffer.As<QUERY_SERVICE_CONFIGA>();
    if (!devices.QueryServiceConfigA(service, config, needed, &needed)) {
        KV_LOG(kControl, "service configuration unreadable error=%lu",
               static_cast<unsigned long>(GetLastError()));
        return false;
    }
    char windowsDirectory[MAX_PATH] = {};
    const bool haveDirectory = WindowsDirectory(devices, windowsDirectory);
    if (config->dwServiceType != SERVICE_KERNEL_DRIVER ||
        !kv::codec::ServiceBinaryNamesFile(config->lpBinaryPathName, path,
                                           haveDirectory ? windowsDirectory : nullptr)) {
        KV_LOG(kControl, "existing service (type %lu) runs %s, not %s: refused",
               static_cast<unsigned long>(config->dwServiceType),
               config->lpBinaryPathName ? config->lpBinaryPathName : "(none)", path);
        return false;
    }
    return true;
}

int InstallAndStart(kv::IDeviceSystem& devices, SC_HANDLE manager, const char* name,
                    const char* path, int* created) {
    kv::DeviceService fresh(devices,
                            devices.CreateServiceA(manager, name, name, SERVICE_QUERY_STATUS,
                                                   SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                                                   SERVICE_ERROR_NORMAL, path, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr));
    bool existed = false;
    if (fresh) {
        *created = 1;
    } else if (GetLastError() == ERROR_SERVICE_EXISTS) {
        existed = true;
    } else {
        KV_LOG(kControl, "CreateServiceA failed error=%lu",
               static_cast<unsigned long>(GetLastError()));
        return 0;
    }
    fresh.Reset();

    kv::DeviceService service(
        devices, devices.OpenServiceA(manager, name, SERVICE_START | SERVICE_QUERY_CONFIG));
    if (!service) {
        KV_LOG(kControl, "OpenServiceA failed error=%lu",
               static_cast<unsigned long>(GetLastError()));
        return 0;
    }
    if (existed && !ServiceRunsFile(devices, service.Get(), path)) {
        return 0;
    }
    if (!devices.StartServiceA(service.Get(), 0, nullptr) &&
        GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
        KV_LOG(kControl, "StartServiceA failed error=%lu",
               static_cast<unsigned long>(GetLastError()));
        return 0;
    }
    return 1;
}

// The stop may fail (a service that never started); the deletion decides.
int StopAndDelete(kv::IDeviceSystem& devices, SC_HANDLE manager, const char* name) {
    {
        kv::DeviceService service(devices, devices.OpenServiceA(manager, name, SERVICE_STOP));
        if (service) {
            SERVICE_STATUS status = {};
            devices.ControlService(service.Get(), SERVICE_CONTROL_STOP, &status);
        }
    }
    kv::DeviceService service(devices, devices.OpenServiceA(manager, name, DELETE));
    if (!service) {
        KV_LOG(kControl, "OpenServiceA for deletion failed error=%lu",
               static_cast<unsigned long>(GetLastError()));
        return 0;
    }
    if (!devices.DeleteService(service.Get())) {
        KV_LOG(kControl, "DeleteService failed error=%lu",
               static_cast<unsigned long>(GetLastError()));
        return 0;
    }
    return 1;
}

} // namespace

int ControlDriverService(kv::IDeviceSystem& devices, const char* name, const char* path,
                         int operation, int* created) {
    int createdHere = 0;
    int* createdOut = created ? created : &createdHere;
    *createdOut = 0;
    if (!name || !path) {
        return 0;
    }
    if (operation != kv::codec::kInstallAndStart && operation != kv::codec::kStopAndDelete) {
        return 0;
    }
    const DWORD managerAccess = operation == kv::codec::kInstallAndStart
                                    ? SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE
                                    : SC_MANAGER_CONNECT;
    kv::DeviceService manager(
        devices, devices.OpenSCManagerA(nullptr, SERVICES_ACTIVE_DATABASEA, managerAccess));
    if (!manager) {
        KV_LOG(kControl, "OpenSCManagerA failed error=%lu",
               static_cast<unsigned long>(GetLastError()));
        return 0;
    }
    if (operation == kv::codec::kInstallAndStart) {
        return InstallAndStart(devices, manager.Get(), name, path, createdOut);
    }
    return StopAndDelete(devices, manager.Get(), name);
}

int LoadKvportDriver(kv::IDeviceSystem& devices, std::uint16_t resourceId,
                     const char* resourceType) {
    kv::codec::KvportPortState& state = KvportState();
    state.wow64 = FALSE;
    if (devices.GetVersion() & 0x80000000u) {
        state.nt = 0;
        return 1;
    }
    state.nt = 1;
    BOOL wow64 = FALSE;
    if (devices.IsWow64Process(GetCurrentProcess(), &wow64)) {
        state.wow64 = wow64;
    }
    // One device per process; a second driver object shares the first's.
    if (state.device) {
        return 1;
    }

    const HRSRC resource =
        devices.FindResourceA(nullptr, MAKEINTRESOURCEA(resourceId), resourceType);
    const HGLOBAL loaded = resource ? devices.LoadResource(nullptr, resource) : nullptr;
    const auto* image = loaded ? static_cast<const BYTE*>(devices.LockResource(loaded)) : nullptr;
    const DWORD size = resource ? devices.SizeofResource(nullptr, resource) : 0;
    if (!image || size == 0) {
        return 0;
    }

    char windowsDirectory[MAX_PATH] = {};
    char driverFile[MAX_PATH] = {};
    if (!WindowsDirectory(devices, windowsDirectory)) {
        return 0;
    }
    const int length =
        std::snprintf(driverFile, sizeof(driverFile), "%s%s", windowsDirectory,
                      state.wow64 ? kv::codec::kKvportWow64Suffix : kv::codec::kKvportNativeSuffix);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof(driverFile)) {
        return 0;
    }

    // A port driver that runs already needs no file: that one may be locked,
    // or this process may lack the rights to write it, and neither matters.
    state.device = kv::DeviceFile(devices, OpenPortDevice(devices));
    if (state.device) {
        return 1;
    }
    if (GetLastError() != ERROR_FILE_NOT_FOUND) {
        return 0;
    }

    // Not loaded. What the service will run must be the image, signed, and
    // pinned from its check until the service has started.
    kv::DeviceFile pinned = PinFile(devices, driverFile);
    if (FileHolds(devices, pinned, image, size)) {
        if (!ImageIsSigned(devices, driverFile)) {
            return 0;
        }
    } else {
        pinned.Reset();
        if (!PlaceImage(devices, driverFile, image, size)) {
            return 0;
        }
        // The scratch file was checked; the file now in place must be it.
        pinned = PinFile(devices, driverFile);
        if (!FileHolds(devices, pinned, image, size)) {
            KV_LOG(kLoader, "%s changed after its check", driverFile);
            return 0;
        }
    }

    int created = 0;
    if (!ControlDriverService(devices, kv::codec::kKvportServiceName, driverFile,
                              kv::codec::kInstallAndStart, &created)) {
        // Another installer's service is left as it was found.
        if (!created) {
            return 0;
        }
        ControlDriverService(devices, kv::codec::kKvportServiceName, driverFile,
                             kv::codec::kStopAndDelete);
        if (!ControlDriverService(devices, kv::codec::kKvportServiceName, driverFile,
                                  kv::codec::kInstallAndStart, &created)) {
            if (created) {
                ControlDriverService(devices, kv::codec::kKvportServiceName, driverFile,
                                     kv::codec::kStopAndDelete);
            }
            return 0;
        }
    }

    pinned.Reset();
    state.device = kv::DeviceFile(devices, OpenPortDevice(devices));
    return state.device ? 1 : 0;
}

void CloseKvportHandle() {
    kv::codec::KvportPortState& state = KvportState();
    // Only the handle is closed. The next LoadKvportDriver sees an empty `device` and opens it
    // again.
    if (state.nt == 1) {
        state.device.Reset();
    }
}
