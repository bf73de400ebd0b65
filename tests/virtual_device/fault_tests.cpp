/*
 * Checks that scripted faults come out of the COM calls as the chosen result and stop when they
 * should. Prepare builds a stopped render stream and a started capture stream; the parameterised
 * test then arms one fault and makes the same call twice. The other tests cover skipped calls and
 * lasting faults, an endpoint unplugged from inside the call hook, and a device invalidated while
 * in use. A fault meant for a later call is armed after Prepare, because the calls made there are
 * counted too.
 */
#include "tests/virtual_device/device_test_support.h"

#include "tests/support/case_label.h"

#include <functiondiscoverykeys_devpkey.h>

#include <functional>

namespace kv::vad::test {
namespace {

const IID kClientIid = __uuidof(IAudioClient);
const IID kTopologyIid = __uuidof(IDeviceTopology);
// HRESULT is signed and the literal is too large for its positive range, so the cast makes the
// conversion explicit.
constexpr HRESULT kInjected = static_cast<HRESULT>(0x8889FFFFL);

// Holds the two streams the tests act on. A test that needs no stream leaves Prepare out, and
// TearDown then resets empty pointers.
class Faults : public DeviceTest {
protected:
    // An initialised, stopped render stream and a capture stream with one
    // packet, on a manual clock: every call below has something to act on.
    void Prepare() {
        m_system->SetClockMode(ClockMode::Manual);
        m_render = Client(Flow::Render);
        // 100000 units of 100 ns are 10 ms, which is 480 frames at 48 kHz; RenderGet later asks
        // for exactly that many.
        ASSERT_EQ(InitEvent(m_render.Get(), 100000, Stereo()), S_OK);
        ASSERT_EQ(m_render->GetService(__uuidof(IAudioRenderClient), m_renderService.ReceiveVoid()),
                  S_OK);
        m_capture = Start(Flow::Capture, 100000, Stereo());
        ASSERT_EQ(m_capture.client->GetService(__uuidof(IAudioCaptureClient),
                                               m_captureService.ReceiveVoid()),
                  S_OK);
        m_system->Step(Flow::Capture);
    }
    // Members of the fixture live until its destructor, which runs after TearDown. Releasing them
    // here, services before their clients, makes sure that no stream is still referenced when the
    // base class tears down.
    void TearDown() override {
        m_renderService.Reset();
        m_captureService.Reset();
        m_render.Reset();
        m_capture.client.Reset();
        DeviceTest::TearDown();
    }

    kv::ComPtr<IAudioClient> m_render;
    kv::ComPtr<IAudioRenderClient> m_renderService;
    Running m_capture;
    kv::ComPtr<IAudioCaptureClient> m_captureService;
};

// Declared early because FaultCase names the class in a signature, while the class itself takes
// FaultCase as its parameter type.
class FaultedCall;

struct FaultCase {
    const char* label;
    Call call;
    std::function<HRESULT(FaultedCall&)> invoke;
};

// One static function for each way of reaching a faultable call. They are static and public so
// that the table below can name them as plain functions, and they get at the fixture's protected
// members through the reference they are given. Each returns the HRESULT of the call under test
// and gives back what it acquired, so that it can be run twice in a row.
class FaultedCall : public Faults, public testing::WithParamInterface<FaultCase> {
public:
    static HRESULT Enumerate(FaultedCall& t) {
        kv::ComPtr<IMMDeviceCollection> devices;
        return t.m_enumerator->EnumAudioEndpoints(eAll, DEVICE_STATE_ACTIVE, devices.Receive());
    }
    static HRESULT DefaultEndpoint(FaultedCall& t) {
        kv::ComPtr<IMMDevice> device;
        return t.m_enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.Receive());
    }
    static HRESULT Activate(FaultedCall& t, REFIID iid) {
        kv::ComPtr<IMMDevice> device = t.Endpoint(Flow::Render);
        kv::ComPtr<IUnknown> object;
        return device->Activate(iid, CLSCTX_ALL, nullptr, object.ReceiveVoid());
    }
    static HRESULT ActivateClient(FaultedCall& t) { return Activate(t, kClientIid); }
    static HRESULT ActivateTopology(FaultedCall& t) { return Activate(t, kTopologyIid); }
    // Serves two rows of the table: a fault on OpenPropertyStore is returned without touching the
    // store, one on PropertyGetValue comes out of the second call.
    static HRESULT FriendlyName(FaultedCall& t) {
        kv::ComPtr<IMMDevice> device = t.Endpoint(Flow::Render);
        kv::ComPtr<IPropertyStore> store;
        HRESULT hr = device->OpenPropertyStore(STGM_READ, store.Receive());
        if (hr == S_OK) {
            PROPVARIANT value;
            hr = store->GetValue(PKEY_Device_FriendlyName, &value);
            PropVariantClear(&value);
        }
        return hr;
    }
    static HRESULT Period(FaultedCall& t) {
        REFERENCE_TIME period = 0;
        return t.m_render->GetDevicePeriod(nullptr, &period);
    }
    // An endpoint takes one exclusive client at a time, so the one from Prepare has to go first.
    // The new client is local and released on return, which leaves the endpoint free for the
    // second run.
    static HRESULT Init(FaultedCall& t) {
        t.m_captureService.Reset();
        t.m_capture.client.Reset();
        kv::ComPtr<IAudioClient> client = t.Client(Flow::Capture);
        return t.InitEvent(client.Get(), 100000, Stereo());
    }
    static HRESULT Size(FaultedCall& t) {
        UINT32 frames = 0;
        return t.m_render->GetBufferSize(&frames);
    }
    static HRESULT RenderGet(FaultedCall& t) {
        BYTE* data = nullptr;
        const HRESULT hr = t.m_renderService->GetBuffer(480, &data);
        if (hr == S_OK) {
            // Ends the GetBuffer and GetBuffer pairing without queuing a frame; a buffer left open
            // would make a later GetBuffer fail as out of order.
            t.m_renderService->ReleaseBuffer(0, 0);
        }
        return hr;
    }
    static HRESULT CaptureGet(FaultedCall& t) {
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        const HRESULT hr = t.m_captureService->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
        if (hr == S_OK) {
            // Releasing 0 frames gives the packet back unread, so it is still there for another
            // call.
            t.m_captureService->ReleaseBuffer(0);
        }
        return hr;
    }
    // Fetches the clock service and hands it to `ask`. A lambda without captures converts to the
    // plain function pointer, and a failing GetService is passed on in place of the clock's
    // answer.
    static HRESULT Clock(FaultedCall& t, HRESULT (*ask)(IAudioClock*)) {
        kv::ComPtr<IAudioClock> clock;
        const HRESULT hr = t.m_render->GetService(__uuidof(IAudioClock), clock.ReceiveVoid());
        return hr == S_OK ? ask(clock.Get()) : hr;
    }
    static HRESULT ClockPosition(FaultedCall& t) {
        return Clock(t, [](IAudioClock* clock) {
            UINT64 position = 0;
            return clock->GetPosition(&position, nullptr);
        });
    }
    static HRESULT ClockFrequency(FaultedCall& t) {
        return Clock(t, [](IAudioClock* clock) {
            UINT64 frequency = 0;
            return clock->GetFrequency(&frequency);
        });
    }
    static HRESULT Service(FaultedCall& t) {
        kv::ComPtr<IAudioRenderClient> service;
        return t.m_render->GetService(__uuidof(IAudioRenderClient), service.ReceiveVoid());
    }
};

// Each call answers the injected HRESULT once, then works again.
TEST_P(FaultedCall, FailsOnceWithTheChosenResult) {
    Prepare();
    const FaultCase& c = GetParam();
    // Armed after Prepare, so that the set-up calls cannot use up the single failure.
    m_system->Fail(c.call, kInjected);
    EXPECT_EQ(c.invoke(*this), kInjected);
    EXPECT_EQ(c.invoke(*this), S_OK);
}

// A row pairs the call to fail with a function that reaches it. The fault must hit the call named
// in the row and no earlier one on the way, or the second run would not be the first to succeed.
INSTANTIATE_TEST_SUITE_P(
    Cases, FaultedCall,
    testing::Values(
        FaultCase{"EnumAudioEndpoints", Call::EnumAudioEndpoints, FaultedCall::Enumerate},
        FaultCase{"GetDefaultAudioEndpoint", Call::GetDefaultAudioEndpoint,
                  FaultedCall::DefaultEndpoint},
        FaultCase{"ActivateAudioClient", Call::ActivateAudioClient, FaultedCall::ActivateClient},
        FaultCase{"ActivateTopology", Call::ActivateTopology, FaultedCall::ActivateTopology},
        FaultCase{"OpenPropertyStore", Call::OpenPropertyStore, FaultedCall::FriendlyName},
        FaultCase{"PropertyGetValue", Call::PropertyGetValue, FaultedCall::FriendlyName},
        FaultCase{"GetDevicePeriod", Call::GetDevicePeriod, FaultedCall::Period},
        FaultCase{"Initialize", Call::Initialize, FaultedCall::Init},
        FaultCase{"GetBufferSize", Call::GetBufferSize, FaultedCall::Size},
        FaultCase{"GetService", Call::GetService, FaultedCall::Service},
        FaultCase{"RenderGetBuffer", Call::RenderGetBuffer, FaultedCall::RenderGet},
        FaultCase{"CaptureGetBuffer", Call::CaptureGetBuffer, FaultedCall::CaptureGet},
        FaultCase{"ClockGetPosition", Call::ClockGetPosition, FaultedCall::ClockPosition},
        FaultCase{"ClockGetFrequency", Call::ClockGetFrequency, FaultedCall::ClockFrequency}),
    kv::test::ByLabel());

TEST_F(Faults, CanFailTheNthCallOrEveryCallFromNowOn) {
    Prepare();
    // The third Initialize on the capture side only.
    m_system->Fail(Call::Initialize, AUDCLNT_E_BUFFER_SIZE_ERROR, Flow::Capture, 2, 1);
    // The capture client from Prepare still occupies the endpoint and would make the attempts
    // below fail for that reason instead.
    m_capture.client.Reset();
    m_captureService.Reset();
    // The rule was added after Prepare, so it starts counting here: attempts 0 and 1 are skipped,
    // 2 fails, and 3 passes because the one failure is spent. The client of each round is released
    // at its end, which frees the endpoint for the next.
    for (int attempt = 0; attempt < 4; ++attempt) {
        kv::ComPtr<IAudioClient> client = Client(Flow::Capture);
        EXPECT_EQ(InitEvent(client.Get(), 100000, Stereo()),
                  attempt == 2 ? AUDCLNT_E_BUFFER_SIZE_ERROR : S_OK)
            << attempt;
    }
    m_system->FailFromNowOn(Call::GetDevicePeriod, E_OUTOFMEMORY, Flow::Render);
    REFERENCE_TIME period = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_EQ(m_render->GetDevicePeriod(&period, nullptr), E_OUTOFMEMORY);
    }
    kv::ComPtr<IAudioClient> capture = Client(Flow::Capture);
    // The lasting fault names the render endpoint, so the same call on the capture side still
    // works.
    EXPECT_EQ(capture->GetDevicePeriod(&period, nullptr), S_OK);
    m_system->ClearFaults();
    EXPECT_EQ(m_render->GetDevicePeriod(&period, nullptr), S_OK);
    // Refused calls count as well: three that failed and one after ClearFaults.
    EXPECT_GE(m_system->CallCount(Call::GetDevicePeriod, Flow::Render), 4u);
    // One Initialize in Prepare and four in the loop, the failed one included; clearing the faults
    // leaves the counts alone.
    EXPECT_EQ(m_system->CallCount(Call::Initialize, Flow::Capture), 5u);
}

TEST_F(Faults, AnEndpointUnpluggedBetweenLookupAndActivationIsInvalidated) {
    // The hook runs before the call does its work, so Activate finds the endpoint already gone
    // although the lookup succeeded.
    m_system->SetCallHook([this](Call call, Flow flow) {
        if (call == Call::ActivateAudioClient && flow == Flow::Render) {
            m_system->SetPresent(Flow::Render, false);
        }
    });
    kv::ComPtr<IMMDevice> device = Endpoint(Flow::Render);
    kv::ComPtr<IAudioClient> client;
    EXPECT_EQ(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.ReceiveVoid()),
              AUDCLNT_E_DEVICE_INVALIDATED);
    // Left in place, the hook would unplug the endpoint again during the Client call further down.
    m_system->SetCallHook(nullptr);
    kv::ComPtr<IMMDevice> none;
    EXPECT_EQ(m_enumerator->GetDefaultAudioEndpoint(eRender, eConsole, none.Receive()), kNotFound);
    // Plugged back in, it is a new endpoint; the old reference stays dead.
    m_system->SetPresent(Flow::Render, true);
    EXPECT_TRUE(Client(Flow::Render));
    DWORD state = 0;
    EXPECT_EQ(device->GetState(&state), S_OK);
    EXPECT_EQ(state, static_cast<DWORD>(DEVICE_STATE_UNPLUGGED));
}

TEST_F(Faults, AnInvalidatedDeviceAnswersInvalidatedFromThenOn) {
    Prepare();
    m_system->Invalidate(Flow::Capture);
    m_system->Step(Flow::Capture);
    // The one tick is the step made in Prepare; the step after Invalidate adds none.
    EXPECT_EQ(m_system->ActiveStreamStats(Flow::Capture)->ticks, 1u);

    UINT32 frames = 0;
    REFERENCE_TIME period = 0;
    BYTE* data = nullptr;
    DWORD flags = 0;
    IAudioClient* client = m_capture.client.Get();
    EXPECT_EQ(client->GetBufferSize(&frames), AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_EQ(client->GetDevicePeriod(&period, &period), AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_EQ(client->Stop(), AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_EQ(client->Start(), AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_EQ(m_captureService->GetBuffer(&data, &frames, &flags, nullptr, nullptr),
              AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_EQ(m_captureService->GetNextPacketSize(&frames), AUDCLNT_E_DEVICE_INVALIDATED);
    kv::ComPtr<IMMDeviceCollection> devices;
    ASSERT_EQ(m_enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, devices.Receive()),
              S_OK);
    // Starts at a value other than 0, so that the check below shows GetCount has written its
    // answer.
    UINT count = 9;
    EXPECT_EQ(devices->GetCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    // The render endpoint is untouched.
    EXPECT_EQ(m_render->GetBufferSize(&frames), S_OK);
}

} // namespace
} // namespace kv::vad::test
