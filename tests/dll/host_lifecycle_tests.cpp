// The built DLL as a host meets it: registered by regsvr32, found under
// HKLM\SOFTWARE\ASIO, created through COM, driven through IASIO, released,
// unloaded and unregistered again.

#include <windows.h>
#include <objbase.h>

#include "kv_version.h"
#include "platform/com_ptr.h"
#include "platform/reg_key.h"
#include "platform/unique_handle.h"
#include "driver/driver_clsid.h"
#include "settings/registry.h"
#include "tests/support/dll_registration.h"
#include "tests/support/process_handles.h"
#include "tests/support/text_file.h"
#include "tools/asio_driver_list.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kDllPath = kv::test::ProgramDirectory() + KV_DRIVER_FILE_NAME;

bool FindOurDriver(InstalledDriver& found) {
    for (const InstalledDriver& driver : ListInstalledDrivers()) {
        if (driver.name == kDriverName) {
            found = driver;
            return true;
        }
    }
    return false;
}

class HostLifecycle : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(kv::test::FileExists(kDllPath)) << kDllPath; }

    void SetUp() override {
        ASSERT_EQ(S_OK, CoInitialize(nullptr));
        ASSERT_EQ(0u, kv::test::RunRegsvr32("", kDllPath));
    }
    void TearDown() override {
        CoFreeUnusedLibrariesEx(0, 0);
        CoUninitialize();
        EXPECT_EQ(0u, kv::test::RunRegsvr32("/u", kDllPath));
        InstalledDriver left;
        EXPECT_FALSE(FindOurDriver(left));
        SetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueDebugLog, 0);
    }
};

TEST_F(HostLifecycle, RegistersCreatesTalksAndUnloads) {
    InstalledDriver entry;
    ASSERT_TRUE(FindOurDriver(entry));
    EXPECT_EQ("Korvan ASIO", entry.description);
    EXPECT_TRUE(IsEqualCLSID(CLSID_KorvanASIO, entry.clsid));

    std::string server;
    {
        wchar_t wide[64] = {};
        StringFromGUID2(entry.clsid, wide, 64);
        char clsid[64] = {};
        WideCharToMultiByte(CP_ACP, 0, wide, -1, clsid, sizeof(clsid), nullptr, nullptr);
        const std::string key = std::string("CLSID\\") + clsid + "\\InprocServer32";
        char value[MAX_PATH] = {};
        DWORD size = sizeof(value);
        ASSERT_EQ(ERROR_SUCCESS, RegGetValueA(HKEY_CLASSES_ROOT, key.c_str(), "ThreadingModel",
                                              RRF_RT_REG_SZ, nullptr, value, &size));
        EXPECT_STREQ("Apartment", value);
    }

    IASIO* raw = nullptr;
    ASSERT_EQ(S_OK, CreateInstalledDriver(entry, &raw));
    kv::ComPtr<IASIO> asio = kv::ComPtr<IASIO>::Adopt(raw);
    HMODULE module = GetModuleHandleA(KV_DRIVER_FILE_NAME);
    ASSERT_NE(nullptr, module);
    using CanUnloadFn = HRESULT(STDAPICALLTYPE*)();
    auto canUnload = reinterpret_cast<CanUnloadFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
    ASSERT_NE(nullptr, canUnload);
    EXPECT_EQ(S_FALSE, canUnload());

    // Wine's own endpoint enumerator is there, so init succeeds.
    EXPECT_EQ(ASIOTrue, asio->init(GetDesktopWindow()));
    char name[32] = {};
    asio->getDriverName(name);
    EXPECT_STREQ("Korvan ASIO", name);
    EXPECT_EQ(3, asio->getDriverVersion());

    asio.Reset();
    EXPECT_EQ(S_OK, canUnload());
}

TEST_F(HostLifecycle, DebugLogAppearsUnderTheHostsName) {
    const std::string logPath = "c:\\temp\\host_lifecycle_tests.log";
    DeleteFileA(logPath.c_str());
    ASSERT_EQ(0, SetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueDebugLog, 1));
    InstalledDriver entry;
    ASSERT_TRUE(FindOurDriver(entry));
    IASIO* raw = nullptr;
    ASSERT_EQ(S_OK, CreateInstalledDriver(entry, &raw));
    raw->init(nullptr);
    raw->Release();

    const std::string text = kv::test::ReadTextFile(logPath);
    EXPECT_NE(std::string::npos, text.find("KorvanASIO2::KorvanASIO2")) << text;
    EXPECT_NE(std::string::npos, text.find("KorvanASIO2::init")) << text;
    EXPECT_NE(std::string::npos, text.find("host_lifecycle_tests.exe")) << text;
    DeleteFileA(logPath.c_str());
}

// A host that scans its drivers loads, inits and unloads each of them again
// and again; whatever one load leaves behind adds up over a session.
TEST_F(HostLifecycle, LoadingAndUnloadingLeavesNoHandleBehind) {
#ifndef _WIN64
    // Measured: the 32-bit build leaks two handles a load, the 64-bit one
    // none. The i686 unwinder registers the DLL's frame tables at every
    // load and takes a pthread_once there, which gives the loading thread
    // a descriptor of the threads runtime (a duplicated thread handle and
    // an event) that no unload frees; a bare DLL that links the unwinder
    // and never throws leaks the same two. Nothing of the driver's own.
    GTEST_SKIP() << "the 32-bit runtime leaks two handles per load";
#endif
    InstalledDriver entry;
    ASSERT_TRUE(FindOurDriver(entry));
    const auto loadOnce = [&entry] {
        IASIO* raw = nullptr;
        ASSERT_EQ(S_OK, CreateInstalledDriver(entry, &raw));
        raw->init(GetDesktopWindow());
        raw->Release();
        CoFreeUnusedLibrariesEx(0, 0);
        ASSERT_EQ(nullptr, GetModuleHandleA(KV_DRIVER_FILE_NAME));
    };
    // Wine's winmm opens a dozen registry keys every time it is loaded and
    // never closes them: held here, it stays loaded and counts only once.
    // The first load also brings up what the system keeps for the process
    // (the endpoint enumerator's own state and the like).
    const HMODULE winmm = LoadLibraryA("winmm.dll");
    ASSERT_NE(nullptr, winmm);
    loadOnce();
    const DWORD before = kv::test::ProcessHandleCount();
    ASSERT_NE(0u, before);
    constexpr int kLoads = 20;
    for (int i = 0; i < kLoads; ++i) {
        loadOnce();
    }
    // The system's audio threads of the last load may still be on their
    // way out (their handles with them); on a busy machine that took more
    // than two seconds once. A leak stays however long this waits.
    // What the process's system libraries make once, at some later load
    // rather than the first, is not a leak of a load: measured now and then
    // in full runs, two handles more for good, with older builds of the
    // driver as with this one. A load that leaves one behind costs 20 here.
    constexpr DWORD kMadeOnce = 2;
    DWORD after = kv::test::ProcessHandleCount();
    for (int wait = 0; wait < 500 && after > before + kMadeOnce; ++wait) {
        Sleep(20);
        after = kv::test::ProcessHandleCount();
    }
    EXPECT_LE(after, before + kMadeOnce) << kLoads << " loads";
    FreeLibrary(winmm);
}

TEST(HostUnregistered, UnregisteringTwiceSucceeds) {
    EXPECT_EQ(0u, kv::test::RunRegsvr32("/u", kDllPath));
    EXPECT_EQ(0u, kv::test::RunRegsvr32("/u", kDllPath));
}

} // namespace
