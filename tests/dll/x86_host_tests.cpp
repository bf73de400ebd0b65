// The 32-bit driver as 32-bit hosts meet it. Its registration lands in the
// 32-bit registry view only, and a host built with the platform's main
// compiler calls it through the raw vtable: IASIO's own methods as thiscall
// (`this` in ECX, the callee pops the arguments), IUnknown's as stdcall, the
// host's callbacks as cdecl. This host spells those pointers out itself
// instead of using the driver's C++ declaration, so it fails if the driver
// was built with any other convention.

#include <windows.h>
#include <objbase.h>

#include "kv_version.h"
#include "platform/com_ptr.h"
#include "platform/reg_key.h"
#include "driver/asio.h"
#include "settings/registry.h"
#include "tests/support/dll_registration.h"
#include "tests/support/registered_driver.h"
#include "tests/support/scripted_host.h"
#include "tests/support/text_file.h"
#include "tests/support/wait_for.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

const std::string kDriverDll = kv::test::ProgramDirectory() + KV_DRIVER_FILE_NAME;
const std::string kVirtualDll = kv::test::ProgramDirectory() + "KvVirtualAudio.dll";
constexpr char kVirtualConfigKey[] = "Software\\KorvanTests\\VirtualAudio";
constexpr char kClsidText[] = "{D9A0971C-E6E8-4533-894E-E635BC47ACDE}";

#define HOST_THISCALL __attribute__((thiscall))

// The slots after IUnknown's three, in the order of the host contract.
enum Slot : int {
    kRelease = 2,
    kInit = 3,
    kGetDriverName = 4,
    kGetDriverVersion = 5,
    kStart = 7,
    kStop = 8,
    kGetChannels = 9,
    kGetLatencies = 10,
    kGetBufferSize = 11,
    kCanSampleRate = 12,
    kGetSampleRate = 13,
    kGetSamplePosition = 17,
    kCreateBuffers = 19,
    kDisposeBuffers = 20,
};

// GCC applies thiscall to a plain function pointer's type as it does to a
// member function's, `this` being the first parameter; it warns all the same.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
using ReleaseFn = ULONG(STDMETHODCALLTYPE*)(void* self);
using InitFn = ASIOBool(HOST_THISCALL*)(void* self, void* sysHandle);
using NameFn = void(HOST_THISCALL*)(void* self, char* name);
using VersionFn = std::int32_t(HOST_THISCALL*)(void* self);
using PlainFn = ASIOError(HOST_THISCALL*)(void* self);
using PairFn = ASIOError(HOST_THISCALL*)(void* self, std::int32_t* a, std::int32_t* b);
using BufferSizeFn = ASIOError(HOST_THISCALL*)(void* self, std::int32_t* minSize,
                                               std::int32_t* maxSize, std::int32_t* preferred,
                                               std::int32_t* granularity);
using RateFn = ASIOError(HOST_THISCALL*)(void* self, double rate);
using GetRateFn = ASIOError(HOST_THISCALL*)(void* self, double* rate);
using PositionFn = ASIOError(HOST_THISCALL*)(void* self, ASIOSamples* position,
                                             ASIOTimeStamp* stamp);
using CreateBuffersFn = ASIOError(HOST_THISCALL*)(void* self, ASIOBufferInfo* infos,
                                                  std::int32_t count, std::int32_t size,
                                                  ASIOCallbacks* callbacks);

#pragma GCC diagnostic pop

template <typename Fn> Fn SlotOf(void* object, int slot) {
    void** table = *static_cast<void***>(object);
    return reinterpret_cast<Fn>(table[slot]);
}

std::uint64_t Frames(const ASIOSamples& samples) {
    return (static_cast<std::uint64_t>(samples.hi) << 32) | samples.lo;
}

// A value of a key in one registry view, empty when the key or value is absent.
std::string ViewString(REGSAM view, const std::string& path, const char* value) {
    char text[MAX_PATH] = {};
    DWORD size = sizeof(text);
    kv::RegKey key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | view, key.Receive()) !=
            ERROR_SUCCESS ||
        RegQueryValueExA(key.Get(), value, nullptr, nullptr, reinterpret_cast<BYTE*>(text),
                         &size) != ERROR_SUCCESS) {
        return "";
    }
    return text;
}

std::string Lower(std::string text) {
    CharLowerA(&text[0]);
    return text;
}

TEST(X86Registration, WritesThe32BitViewOnlyAndRemovesItAgain) {
    ASSERT_TRUE(kv::test::FileExists(kDriverDll)) << kDriverDll;
    const std::string asioEntry = "SOFTWARE\\ASIO\\Korvan ASIO";
    const std::string server =
        std::string("SOFTWARE\\Classes\\CLSID\\") + kClsidText + "\\InprocServer32";
    const std::string before64 = ViewString(KEY_WOW64_64KEY, asioEntry, "CLSID");

    ASSERT_EQ(0u, kv::test::RunRegsvr32("", kDriverDll));
    EXPECT_EQ(kClsidText, ViewString(KEY_WOW64_32KEY, asioEntry, "CLSID"));
    EXPECT_EQ(Lower(kDriverDll), ViewString(KEY_WOW64_32KEY, server, nullptr));
    // On a 64-bit system the 32-bit view is the WOW6432Node branch.
    EXPECT_EQ(kClsidText,
              ViewString(KEY_WOW64_64KEY, "SOFTWARE\\WOW6432Node\\ASIO\\Korvan ASIO", "CLSID"));
    // The 64-bit driver's entry, there or not, is none of its business.
    EXPECT_EQ(before64, ViewString(KEY_WOW64_64KEY, asioEntry, "CLSID"));
    EXPECT_NE(Lower(kDriverDll), ViewString(KEY_WOW64_64KEY, server, nullptr));

    ASSERT_EQ(0u, kv::test::RunRegsvr32("/u", kDriverDll));
    EXPECT_EQ("", ViewString(KEY_WOW64_32KEY, asioEntry, "CLSID"));
    EXPECT_EQ("", ViewString(KEY_WOW64_32KEY, server, nullptr));
    EXPECT_EQ(before64, ViewString(KEY_WOW64_64KEY, asioEntry, "CLSID"));
}

class ThiscallHost : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kv::test::FileExists(kVirtualDll)) << kVirtualDll;
        RegDeleteTreeA(HKEY_CURRENT_USER, kVirtualConfigKey);
        ASSERT_TRUE(m_registration.Register());
        ASSERT_EQ(S_OK, CoInitialize(nullptr));
        m_comInitialized = true;
        // As hosts create drivers: by the registered entry's CLSID.
        kv::ComPtr<IASIO> driver;
        ASSERT_EQ(S_OK, kv::test::CreateRegisteredDriver(driver));
        m_driver = driver.Detach();
    }

    void TearDown() override {
        if (m_driver) {
            SlotOf<ReleaseFn>(m_driver, kRelease)(m_driver);
        }
        if (m_comInitialized) {
            CoFreeUnusedLibrariesEx(0, 0);
            CoUninitialize();
        }
        EXPECT_TRUE(m_registration.Unregister());
        RegDeleteTreeA(HKEY_CURRENT_USER, kVirtualConfigKey);
    }

    kv::test::VirtualDeviceRegistration m_registration{kVirtualDll, kDriverDll};
    bool m_comInitialized = false;
    void* m_driver = nullptr;
};

TEST_F(ThiscallHost, QueriesTheDriverAndStreamsOnTheVirtualDevice) {
    void* const self = m_driver;
    ASSERT_EQ(ASIOTrue, SlotOf<InitFn>(self, kInit)(self, GetDesktopWindow()));

    char name[32] = {};
    SlotOf<NameFn>(self, kGetDriverName)(self, name);
    EXPECT_STREQ("Korvan ASIO", name);
    EXPECT_EQ(KV_VERSION_MAJOR, SlotOf<VersionFn>(self, kGetDriverVersion)(self));

    std::int32_t inputs = 0, outputs = 0;
    ASSERT_EQ(ASE_OK, SlotOf<PairFn>(self, kGetChannels)(self, &inputs, &outputs));
    EXPECT_EQ(2, inputs);
    EXPECT_EQ(2, outputs);

    // A double on the stack: the callee must find it and pop all eight bytes.
    EXPECT_EQ(ASE_OK, SlotOf<RateFn>(self, kCanSampleRate)(self, 48000.0));
    EXPECT_NE(ASE_OK, SlotOf<RateFn>(self, kCanSampleRate)(self, 12345.0));
    double rate = 0;
    ASSERT_EQ(ASE_OK, SlotOf<GetRateFn>(self, kGetSampleRate)(self, &rate));
    EXPECT_EQ(48000.0, rate);

    std::int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = -1;
    ASSERT_EQ(ASE_OK, SlotOf<BufferSizeFn>(self, kGetBufferSize)(self, &minSize, &maxSize,
                                                                 &preferred, &granularity));
    ASSERT_GT(preferred, 0);

    ASIOBufferInfo buffers[4] = {
        {ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}, {ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
    // The host's callbacks are the platform's default convention, cdecl.
    kv::test::ScriptedHost host(false);
    ASSERT_EQ(ASE_OK, SlotOf<CreateBuffersFn>(self, kCreateBuffers)(self, buffers, 4, preferred,
                                                                    host.Callbacks()));
    for (const ASIOBufferInfo& info : buffers) {
        EXPECT_NE(nullptr, info.buffers[0]);
        EXPECT_NE(nullptr, info.buffers[1]);
    }
    std::int32_t inputLatency = 0, outputLatency = 0;
    ASSERT_EQ(ASE_OK, SlotOf<PairFn>(self, kGetLatencies)(self, &inputLatency, &outputLatency));
    EXPECT_GE(inputLatency, preferred);
    EXPECT_GE(outputLatency, preferred);

    ASSERT_EQ(ASE_OK, SlotOf<PlainFn>(self, kStart)(self));
    const bool switched =
        kv::test::WaitFor([&] { return host.Switches() >= 10; }, std::chrono::seconds(10));
    ASIOSamples position{};
    ASIOTimeStamp stamp{};
    const ASIOError positionResult =
        SlotOf<PositionFn>(self, kGetSamplePosition)(self, &position, &stamp);
    EXPECT_EQ(ASE_OK, SlotOf<PlainFn>(self, kStop)(self));
    ASSERT_TRUE(switched) << host.Switches() << " buffer switches";
    ASSERT_EQ(ASE_OK, positionResult);
    EXPECT_GE(Frames(position), 9u * static_cast<std::uint64_t>(preferred));
    EXPECT_NE(0u, Frames(stamp));
    EXPECT_EQ(ASE_OK, SlotOf<PlainFn>(self, kDisposeBuffers)(self));
}

} // namespace
