// The DLL's entry point and its four exports.

#include <windows.h>

#include "com/class_factory.h"
#include "com/registration.h"
#include "driver/driver_clsid.h"
#include "driver/korvan_asio2.h"

#include <olectl.h>

#ifndef SELFREG_E_CLASS
#define SELFREG_E_CLASS static_cast<HRESULT>(0x80040201L)
#endif

namespace {

// Set on process attach, before ModulePath can need it; a null handle would yield the path of the
// host's executable instead.
HMODULE g_hModule = nullptr;

// The class objects come from this table, but the registration exports name CLSID_KorvanASIO
// directly, so a further class needs its own calls there.
const CClassEntry g_Templates[] = {
    {kDriverNameW, &CLSID_KorvanASIO, &KorvanASIO2::CreateInstance, nullptr},
};
constexpr int g_cTemplates = static_cast<int>(sizeof(g_Templates) / sizeof(g_Templates[0]));

constexpr DWORD kModulePathBytes = 260;

// The DLL's own full path; false when it does not fit the buffer, since a
// truncated path would register a server that does not exist.
bool ModulePath(char (&path)[kModulePathBytes]) {
    const DWORD length = GetModuleFileNameA(g_hModule, path, kModulePathBytes);
    // On truncation the call returns the buffer size, so a length of 259 passes and 260 does not.
    return length != 0 && length < kModulePathBytes;
}

HRESULT FromRegistrationResult(long result) {
    if (result == kRegistrationDone) {
        return S_OK;
    }
    // Failures to produce the CLSID text end up as 0xFFFFFFFF, which is negative as an HRESULT and
    // so tests as failed.
    return result == kRegistrationIncomplete ? SELFREG_E_CLASS : static_cast<HRESULT>(0xFFFFFFFF);
}

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        g_hModule = instance;
        // No per-thread work is done here, so thread attach and detach calls are switched off.
        DisableThreadLibraryCalls(instance);
        NotifyLoad(g_Templates, g_cTemplates, TRUE);
        break;
    case DLL_PROCESS_DETACH:
        NotifyLoad(g_Templates, g_cTemplates, FALSE);
        break;
    default:
        break;
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return GetClassObject(g_Templates, g_cTemplates, rclsid, riid, ppv);
}

STDAPI DllCanUnloadNow() {
    return CanUnloadNow();
}

STDAPI DllRegisterServer() {
    char path[kModulePathBytes] = {};
    if (!ModulePath(path)) {
        return SELFREG_E_CLASS;
    }
    // The driver name serves both as the key under the ASIO root and as the description.
    return FromRegistrationResult(
        RegisterDriver(CLSID_KorvanASIO, path, kDriverName, kDriverName, "Apartment"));
}

STDAPI DllUnregisterServer() {
    char path[kModulePathBytes] = {};
    if (!ModulePath(path)) {
        return SELFREG_E_CLASS;
    }
    return FromRegistrationResult(UnregisterDriver(CLSID_KorvanASIO, path, kDriverName));
}
