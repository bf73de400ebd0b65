// The registered DLL, unmodified, on the virtual HD Audio endpoint pair: the
// virtual device's COM server takes the place of the prefix's endpoint
// enumerator, so the driver's own CoCreateInstance finds it, and a host sees
// the streams that device's default endpoints give at 48000 Hz.

#include <windows.h>
#include <objbase.h>

#include "kv_version.h"
#include "platform/com_ptr.h"
#include "platform/unique_handle.h"
#include "settings/registry.h"
#include "tests/support/dll_registration.h"
#include "tests/support/text_file.h"
#include "tests/support/registered_driver.h"
#include "tests/support/scripted_host.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kDriverDll = kv::test::ProgramDirectory() + KV_DRIVER_FILE_NAME;
const std::string kVirtualDll = kv::test::ProgramDirectory() + "KvVirtualAudio.dll";
// Where the virtual device's server reads its configuration.
constexpr char kVirtualConfigKey[] = "Software\\KorvanTests\\VirtualAudio";

void ForgetStoredSettings() {
    RegDeleteTreeA(HKEY_CURRENT_USER, kVirtualConfigKey);
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
        RegDeleteValueA(key, kValuePreferredSize);
        RegCloseKey(key);
    }
}

class VirtualDeviceHost : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(kv::test::FileExists(kDriverDll)) << kDriverDll;
        ASSERT_TRUE(kv::test::FileExists(kVirtualDll)) << kVirtualDll;
    }

    void SetUp() override {
        // The virtual device's defaults and the driver's default preference.
        ForgetStoredSettings();
        ASSERT_TRUE(m_registration.Register());
        ASSERT_EQ(S_OK, CoInitialize(nullptr));
        m_comInitialized = true;
    }

    void TearDown() override {
        if (m_comInitialized) {
            CoFreeUnusedLibrariesEx(0, 0);
            CoUninitialize();
        }
        EXPECT_TRUE(m_registration.Unregister());
        // The prefix's own enumerator is back for every other test.
        EXPECT_EQ(m_registration.SystemServer(), kv::test::EnumeratorServer());
        ForgetStoredSettings();
    }

    kv::test::VirtualDeviceRegistration m_registration{kVirtualDll, kDriverDll};
    bool m_comInitialized = false;
    // A host that supports no asioMessage selector.
    kv::test::ScriptedHost m_host{false};
};

TEST_F(VirtualDeviceHost, InitOpensTheDefaultEndpointsAt48000) {
    const std::string server = kv::test::EnumeratorServer();
    ASSERT_NE(std::string::npos, server.find("KvVirtualAudio.dll")) << server;

    kv::ComPtr<IASIO> asio;
    ASSERT_EQ(S_OK, kv::test::CreateRegisteredDriver(asio));
    ASSERT_EQ(ASIOTrue, asio->init(GetDesktopWindow()));

    // The driver found the virtual device through its own CoCreateInstance.
    HMODULE device = GetModuleHandleA("KvVirtualAudio.dll");
    ASSERT_NE(nullptr, device);
    using LiveObjectsFn = LONG(STDAPICALLTYPE*)();
    auto liveObjects = reinterpret_cast<LiveObjectsFn>(
        reinterpret_cast<void*>(GetProcAddress(device, "KvVirtualAudioLiveObjects")));
    ASSERT_NE(nullptr, liveObjects);
    EXPECT_GT(liveObjects(), 0);

    ASIOSampleRate rate = 0;
    ASSERT_EQ(ASE_OK, asio->getSampleRate(&rate));
    EXPECT_EQ(48000.0, rate);
    EXPECT_EQ(ASE_OK, asio->canSampleRate(48000.0));

    // 11 ms at 48000 Hz is 528 frames; the capture endpoint's 128-byte rule
    // (32 frames of 16-bit stereo) makes it 544, and the render stream,
    // 24 bits in 32, follows at 544 too.
    std::int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = -1;
    ASSERT_EQ(ASE_OK, asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity));
    EXPECT_EQ(544, preferred);
    EXPECT_EQ(544, minSize);
    EXPECT_EQ(544, maxSize);
    EXPECT_EQ(0, granularity);

    std::int32_t inputs = 0, outputs = 0;
    ASSERT_EQ(ASE_OK, asio->getChannels(&inputs, &outputs));
    EXPECT_EQ(2, inputs);
    EXPECT_EQ(2, outputs);

    ASIOBufferInfo buffers[4] = {
        {ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}, {ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
    ASSERT_EQ(ASE_OK, asio->createBuffers(buffers, 4, preferred, m_host.Callbacks()));
    std::int32_t inputLatency = 0, outputLatency = 0;
    ASSERT_EQ(ASE_OK, asio->getLatencies(&inputLatency, &outputLatency));
    // The host's half goes into the buffer its switch's event handed out,
    // which plays a period later: the device's period of 544 frames. The
    // input is the newest capture period whole a margin (a millisecond and
    // the resampler's reach) before the switch.
    EXPECT_EQ(544, outputLatency);
    EXPECT_GE(inputLatency, 544 + 48);
    EXPECT_LT(inputLatency, 544 + 48 + 64);
    EXPECT_EQ(ASE_OK, asio->disposeBuffers());

    asio.Reset();
    EXPECT_EQ(0, liveObjects());
}

} // namespace
