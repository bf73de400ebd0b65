/*
 * Builds the device a case runs against and the shortcuts to a started stream on it. SetUp creates
 * the system from the configuration given to the constructor and takes its enumerator. Start goes
 * through Client, which goes through Endpoint, then initialises the client, attaches the event and
 * starts it. TearDown drops the enumerator and expects no live object of any kind.
 */
#include "tests/virtual_device/device_test_support.h"

namespace kv::vad::test {

WAVEFORMATEXTENSIBLE Stereo(DWORD rate, WORD validBits, WORD containerBits) {
    return MakeExtensible(2, rate, validBits, containerBits, 0x3);
}

// With the default 128-byte rule, 168 frames of 4 bytes (672 bytes) would have to grow to 192
// frames.
SystemConfig Unaligned(TimingKind timing) {
    SystemConfig config;
    config.render.alignment = Alignment::None();
    config.capture.alignment = Alignment::None();
    config.timing.kind = timing;
    return config;
}

SystemConfig Lenient() {
    SystemConfig config;
    config.timing.kind = TimingKind::Lenient;
    return config;
}

DeviceTest::DeviceTest(SystemConfig config) : m_config(std::move(config)) {}

void DeviceTest::SetUp() {
    m_system = std::make_unique<VirtualAudioSystem>(m_config);
    ASSERT_EQ(m_system->CreateEnumerator(m_enumerator.Receive()), S_OK);
}

void DeviceTest::TearDown() {
    // The enumerator is a counted object itself and would show up as a leak if it outlived the
    // loop.
    m_enumerator.Reset();
    if (m_checkLeaks) {
        for (unsigned k = 0; k < kObjectKindCount; ++k) {
            const auto kind = static_cast<ObjectKind>(k);
            EXPECT_EQ(m_system->LiveObjects(kind), 0) << ObjectKindName(kind);
        }
    }
}

// A failed EXPECT does not end the case, so the result can be null; Client checks for that.
kv::ComPtr<IMMDevice> DeviceTest::Endpoint(Flow flow) {
    kv::ComPtr<IMMDevice> device;
    EXPECT_EQ(m_enumerator->GetDefaultAudioEndpoint(flow == Flow::Render ? eRender : eCapture,
                                                    eConsole, device.Receive()),
              S_OK);
    return device;
}

kv::ComPtr<IAudioClient> DeviceTest::Client(Flow flow) {
    kv::ComPtr<IAudioClient> client;
    kv::ComPtr<IMMDevice> device = Endpoint(flow);
    if (device) {
        EXPECT_EQ(
            device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.ReceiveVoid()),
            S_OK);
    }
    return client;
}

HRESULT DeviceTest::InitEvent(IAudioClient* client, REFERENCE_TIME duration,
                              const WAVEFORMATEXTENSIBLE& format) {
    return client->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                              duration, duration, &format.Format, nullptr);
}

DeviceTest::Running DeviceTest::Start(Flow flow, REFERENCE_TIME duration,
                                      const WAVEFORMATEXTENSIBLE& format) {
    Running running;
    running.client = Client(flow);
    // Auto-reset and initially unset: each successful wait consumes the signal, which lets cases
    // count events.
    running.event.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!running.client) {
        return running;
    }
    EXPECT_EQ(InitEvent(running.client.Get(), duration, format), S_OK);
    // Belongs between the other two calls: an event-driven client takes its handle after
    // Initialize, and Start fails without one.
    EXPECT_EQ(running.client->SetEventHandle(running.event.Get()), S_OK);
    EXPECT_EQ(running.client->Start(), S_OK);
    return running;
}

} // namespace kv::vad::test
