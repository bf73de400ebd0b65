/*
 * Walks the registry's driver subkeys into a list, dropping an entry that cannot be opened or has
 * no parsable CLSID, and creates a listed driver through COM from the CLSID kept in its entry.
 */
#include "tools/asio_driver_list.h"

#include "platform/reg_key.h"

namespace {

bool ReadString(HKEY key, const char* valueName, std::string& out) {
    char buffer[512] = {};
    DWORD size = sizeof(buffer) - 1;
    DWORD type = REG_NONE;
    if (RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
        return false;
    }
    // Registry strings may be stored without a terminator. The query was offered 511 of the 512
    // bytes, so index size stays inside the buffer; a longer value fails the query instead of
    // being cut.
    buffer[size < sizeof(buffer) ? size : sizeof(buffer) - 1] = '\0';
    out = buffer;
    return true;
}

} // namespace

std::vector<InstalledDriver> ListInstalledDrivers() {
    std::vector<InstalledDriver> drivers;
    kv::RegKey asio;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO", 0, KEY_READ, asio.Receive()) !=
        ERROR_SUCCESS) {
        return drivers;
    }
    char name[256];
    for (DWORD index = 0;; ++index) {
        // The call overwrites length with the name's length, so it must be set back to the full
        // buffer size on each pass.
        DWORD length = sizeof(name);
        if (RegEnumKeyExA(asio.Get(), index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        kv::RegKey entry;
        if (RegOpenKeyExA(asio.Get(), name, 0, KEY_READ, entry.Receive()) != ERROR_SUCCESS) {
            continue;
        }
        InstalledDriver driver{name, {}, {}};
        std::string clsidText;
        // The description is optional: when it can't be read it stays empty and the driver is
        // still listed.
        ReadString(entry.Get(), "Description", driver.description);
        if (!ReadString(entry.Get(), "CLSID", clsidText)) {
            continue;
        }
        wchar_t wide[64] = {};
        MultiByteToWideChar(CP_ACP, 0, clsidText.c_str(), -1, wide, 64);
        if (FAILED(CLSIDFromString(wide, &driver.clsid))) {
            continue;
        }
        drivers.push_back(driver);
    }
    return drivers;
}

HRESULT CreateInstalledDriver(const InstalledDriver& entry, IASIO** driver) {
    // The calling thread must have initialised COM first.
    return CoCreateInstance(entry.clsid, nullptr, CLSCTX_INPROC_SERVER, entry.clsid,
                            reinterpret_cast<void**>(driver));
}
