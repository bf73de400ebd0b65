/*
 * Puts the driver between a virtual audio system, which sends endpoint notices or invalidates
 * streams, and a scripted host, which counts buffer switches and reset requests. The fixture takes
 * a driver through init, getBufferSize and createBuffers; the tests then change an endpoint and
 * look at the reset count, the result of start() and which endpoint is held. Requests and switches
 * arrive on threads other than the test's, so the host keeps its counters in atomics and the tests
 * poll them with time limits. After each test the driver is released first, and only then must the
 * system's registrations and live objects be back at zero.
 */
#include <windows.h>

#include "driver/korvan_asio2.h"
#include "tests/support/driver_factory.h"
#include "tests/support/scripted_host.h"
#include "tests/support/case_label.h"
#include "tests/support/registry_sandbox.h"
#include "tests/support/wait_for.h"
#include "tests/virtual_device/virtual_audio_system.h"
#include "tests/virtual_device/virtual_endpoint_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

using kv::test::WaitFor;
using kv::vad::EndpointConfig;
using kv::vad::Flow;
using std::chrono::milliseconds;

// A host that counts what the driver tells it. By default it takes reset
// requests and carries them out later on its own thread, as hosts do; its
// handler can be made slow, so that a request sent from inside a
// notification callback would show as a callback that blocked.
struct ChangeHost {
    // Resync and latency messages are declined, which leaves the reset request as the message
    // these tests count. Both handlers capture this, so the host must stay in place for as long as
    // a driver can call it.
    ChangeHost() {
        scripted.Supports(kAsioResyncRequest, false);
        scripted.Supports(kAsioLatenciesChanged, false);
        scripted.onSwitch = [this](std::int32_t) {
            if (released) {
                // A late switch is counted here and in switches as well, so waiting on switches
                // alone would not reveal it.
                ++callsAfterRelease;
            }
            ++switches;
        };
        scripted.onMessage = [this](std::int32_t selector, std::int32_t) { Message(selector); };
    }
    void TakesReset(bool takes) { scripted.Supports(kAsioResetRequest, takes); }

    kv::test::ScriptedHost scripted;
    // Needed only by the handler that resets inside the request. Open sets it before init, so it
    // is valid before a request can arrive.
    KorvanASIO2* driver = nullptr;
    std::atomic<int> switches{0};
    std::atomic<int> resets{0};
    std::atomic<DWORD> resetThread{0};
    std::atomic<int> handlerMs{300};
    // Set once the host let the driver go: any call from then on is a fault.
    std::atomic<bool> released{false};
    std::atomic<int> callsAfterRelease{0};
    // A host that resets inside the request: stop, dispose, release.
    std::atomic<bool> resetsInside{false};
    std::atomic<bool> releasedInside{false};

    // Runs on whichever thread the driver sends from. A late message is counted before the
    // selector is looked at, so one of another kind counts too.
    void Message(std::int32_t selector) {
        if (released) {
            ++callsAfterRelease;
        }
        if (selector != kAsioResetRequest) {
            return;
        }
        resetThread = GetCurrentThreadId();
        // The exchange clears the flag as it reads it, so a further request cannot release the
        // driver a second time. Below this block only the host's own members are touched, because
        // the driver may be gone.
        if (resetsInside.exchange(false)) {
            driver->stop();
            driver->disposeBuffers();
            driver->NonDelegatingRelease();
            driver = nullptr;
            // Set last, so a test that sees it true knows that stop, dispose and release have all
            // returned.
            releasedInside = true;
        }
        if (const int ms = handlerMs.load()) {
            Sleep(static_cast<DWORD>(ms));
        }
        // Counted after the sleep: with the default 300 ms, WaitForResets returns only once the
        // slow handler has finished, not when the request arrives.
        ++resets;
    }
};

// The id is the same on each call, so the endpoint made the default, the id in the notice and the
// id probed by HeldByTheDriver all match.
EndpointConfig Headphones() {
    EndpointConfig config = EndpointConfig::DefaultRender();
    config.id = L"{0.0.0.00000000}.{6b3c2a10-7d1e-4f35-9c41-4b56a0e1d0f1}";
    config.friendlyName = L"Headphones (Korvan Virtual USB Audio)";
    return config;
}

std::wstring RenderId(kv::vad::VirtualAudioSystem& system) {
    return system.Endpoint(Flow::Render).id;
}
std::wstring CaptureId(kv::vad::VirtualAudioSystem& system) {
    return system.Endpoint(Flow::Capture).id;
}

class DeviceChanges : public testing::Test {
protected:
    // Release does nothing to a driver that is already gone, so tests may release early. The
    // blocking count is what proves that the slow host handler never ran inside a notification
    // callback.
    void TearDown() override {
        Release();
        EXPECT_EQ(0u, m_system->NotificationClients());
        EXPECT_EQ(0u, m_system->NotificationRuleViolations().blockingCallbacks);
        EXPECT_EQ(0u, m_system->NotificationRuleViolations().unregisterInsideCallback);
        EXPECT_EQ(0, m_system->LiveObjects());
    }

    // A driver on the virtual device, initialised, with buffers for two
    // channels each way.
    void Open() {
        // The host's state is set before init because a driver may call back from then on.
        // Clearing switches makes StartStreaming count this driver's callbacks only; resets is not
        // cleared, so its count runs on when a test opens a second driver.
        m_driver = kv::test::MakeDriver(m_source);
        m_host.driver = m_driver;
        m_host.released = false;
        m_host.switches = 0;
        ASSERT_EQ(ASIOTrue, m_driver->init(nullptr));
        CreateBuffers();
    }

    void CreateBuffers() {
        std::int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
        ASSERT_EQ(ASE_OK, m_driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity));
        for (int c = 0; c < 2; ++c) {
            // Outputs take entries 0 and 1, inputs entries 2 and 3: for c = 1 these are entries 1
            // and 3, both for channel 1 of their direction.
            m_buffers[c] = ASIOBufferInfo{ASIOFalse, c, {nullptr, nullptr}};
            m_buffers[2 + c] = ASIOBufferInfo{ASIOTrue, c, {nullptr, nullptr}};
        }
        ASSERT_EQ(ASE_OK,
                  m_driver->createBuffers(m_buffers, 4, preferred, m_host.scripted.Callbacks()));
    }

    void Release() {
        if (m_driver) {
            m_driver->NonDelegatingRelease();
            m_driver = nullptr;
            m_host.driver = nullptr;
        }
        // Set only after the release has returned, since callbacks that arrive while the driver is
        // still shutting down are allowed. From here on each one counts as late.
        m_host.released = true;
    }

    bool WaitForResets(int count) {
        return WaitFor([&] { return m_host.resets >= count; }, milliseconds(5000));
    }
    // No request arrives for a while.
    void ExpectNoMoreResets(int count) {
        // The count is the total since the fixture was made, not the number of new requests, so a
        // test that has already seen one passes 1.
        Sleep(150);
        EXPECT_EQ(count, m_host.resets.load());
    }

    void StartStreaming() {
        ASSERT_EQ(ASE_OK, m_driver->start());
        ASSERT_TRUE(WaitFor([&] { return m_host.switches >= 4; }, milliseconds(5000)));
    }

    // The streaming thread has ended: no switch comes any more.
    bool SwitchesStopped() {
        // Compares the count across a 100 ms window and tries again until one window passes
        // without a switch. Callbacks already under way when the endpoint went therefore do not
        // fail the check.
        return WaitFor(
            [&] {
                const int before = m_host.switches;
                Sleep(100);
                return m_host.switches == before;
            },
            milliseconds(3000));
    }

    // Whether an exclusive client of the driver's render format is refused
    // on the endpoint `id`: the driver holds it.
    bool HeldByTheDriver(const std::wstring& id) {
        // Opens a second client on the endpoint and tries to initialise it. It needs a live,
        // initialised driver, because the format comes from its snapshot.
        kv::ComPtr<IMMDeviceEnumerator> enumerator;
        kv::ComPtr<IMMDevice> device;
        kv::ComPtr<IAudioClient> client;
        if (FAILED(m_system->CreateEnumerator(enumerator.Receive())) ||
            FAILED(enumerator->GetDevice(id.c_str(), device.Receive())) ||
            FAILED(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                    client.ReceiveVoid()))) {
            ADD_FAILURE() << "no client on the endpoint";
            return false;
        }
        const WAVEFORMATEXTENSIBLE format = m_driver->Snapshot().outputFormat;
        // In units of 100 ns, so 100000 is 10 ms. Only the in-use error counts as held: success or
        // another error, such as a refused format, gives false.
        const REFERENCE_TIME duration = 100000;
        return client->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, 0, duration, duration,
                                  &format.Format, nullptr) == AUDCLNT_E_DEVICE_IN_USE;
    }

    std::string ErrorMessage() {
        char text[128] = {};
        m_driver->getErrorMessage(text);
        return text;
    }

    kv::test::RegistrySandbox m_sandbox;
    // Declared before m_source, which keeps a reference to it, so it is destroyed after m_source.
    // The driver is a raw pointer that no destructor releases; TearDown has to do it.
    std::unique_ptr<kv::vad::VirtualAudioSystem> m_system =
        std::make_unique<kv::vad::VirtualAudioSystem>();
    kv::vad::VirtualEndpointSource m_source{*m_system};
    ChangeHost m_host;
    ASIOBufferInfo m_buffers[4] = {};
    KorvanASIO2* m_driver = nullptr;
};

TEST_F(DeviceChanges, InitRegistersOnceAndReleaseUnregistersBeforeTheStreamsGo) {
    Open();
    EXPECT_TRUE(m_driver->Snapshot().watchingEndpoints);
    EXPECT_EQ(1u, m_system->NotificationClients());
    // A second init of a driver whose endpoints did not change keeps what it has.
    EXPECT_EQ(ASIOTrue, m_driver->init(nullptr));
    EXPECT_EQ(1u, m_system->NotificationClients());
    // Starts at -1 so that a hook that never ran cannot be mistaken for a count. The expected 2
    // are the render and capture clients, still alive when the driver unregisters.
    std::atomic<long> clientsAtUnregister{-1};
    m_system->Core()->Notifications().SetUnregisterHook(
        [&] { clientsAtUnregister = m_system->LiveObjects(kv::vad::ObjectKind::AudioClient); });
    Release();
    EXPECT_EQ(0u, m_system->NotificationClients());
    EXPECT_EQ(2, clientsAtUnregister.load());
    // The hook refers to a local of this test, so it is removed before that local goes.
    m_system->Core()->Notifications().SetUnregisterHook(nullptr);
}

// What the system says while the host has buffers but does not stream, and
// what the driver does with it.
struct NoticeCase {
    const char* label;
    // A plain function pointer, so the lambdas in the table capture nothing and get the system as
    // their argument.
    void (*send)(kv::vad::VirtualAudioSystem&);
    // The two results are separate: a changed default asks for a reset but leaves the open
    // endpoint usable, so start still works. Losing an endpoint in use does both.
    bool resetAsked;
    bool startRefused;
};

const NoticeCase kNotices[] = {
    {"DefaultRenderChanged",
     [](kv::vad::VirtualAudioSystem& s) {
         s.ChangeDefault(Flow::Render, Headphones());
         s.NotifyDefaultChanged(Flow::Render, eConsole, Headphones().id.c_str());
     },
     true, false},
    {"DefaultCaptureChanged",
     [](kv::vad::VirtualAudioSystem& s) {
         // Only the notice is sent and the default itself stays as it was, so the driver has to
         // act on the id it is told.
         s.NotifyDefaultChanged(Flow::Capture, eConsole, L"{0.0.1.00000000}.{other}");
     },
     true, false},
    {"NoDefaultRenderAnyMore",
     [](kv::vad::VirtualAudioSystem& s) {
         // A null id is how Windows reports that no default endpoint is left. The endpoint already
         // open is still there, so start is expected to work.
         s.NotifyDefaultChanged(Flow::Render, eConsole, nullptr);
     },
     true, false},
    // The system tells each role; the driver opens the console role's.
    {"OtherRolesDefaultChanged",
     [](kv::vad::VirtualAudioSystem& s) {
         s.NotifyDefaultChanged(Flow::Render, eMultimedia, L"{0.0.0.00000000}.{other}");
         s.NotifyDefaultChanged(Flow::Render, eCommunications, L"{0.0.0.00000000}.{other}");
     },
     false, false},
    {"SameDefaultAgain",
     [](kv::vad::VirtualAudioSystem& s) {
         s.NotifyDefaultChanged(Flow::Render, eConsole, RenderId(s).c_str());
     },
     false, false},
    {"RenderDisabled",
     [](kv::vad::VirtualAudioSystem& s) {
         s.NotifyStateChanged(RenderId(s), DEVICE_STATE_DISABLED);
     },
     true, true},
    {"CaptureUnplugged",
     [](kv::vad::VirtualAudioSystem& s) {
         s.NotifyStateChanged(CaptureId(s), DEVICE_STATE_UNPLUGGED);
     },
     true, true},
    {"RenderRemoved", [](kv::vad::VirtualAudioSystem& s) { s.NotifyRemoved(RenderId(s)); }, true,
     true},
    {"AnotherEndpointRemoved",
     [](kv::vad::VirtualAudioSystem& s) { s.NotifyRemoved(L"{0.0.0.00000000}.{other}"); }, false,
     false},
    {"AnotherEndpointDisabled",
     [](kv::vad::VirtualAudioSystem& s) {
         s.NotifyStateChanged(L"{0.0.0.00000000}.{other}", DEVICE_STATE_DISABLED);
     },
     false, false},
    {"EndpointAdded",
     [](kv::vad::VirtualAudioSystem& s) { s.NotifyAdded(L"{0.0.0.00000000}.{other}"); }, false,
     false},
};

class WhileStopped : public DeviceChanges, public testing::WithParamInterface<NoticeCase> {};

TEST_P(WhileStopped, TheHostIsAskedToResetFromAThreadOfTheDriversOwn) {
    const NoticeCase& c = GetParam();
    Open();
    c.send(*m_system);
    if (c.resetAsked) {
        ASSERT_TRUE(WaitForResets(1));
        // This thread sent the notice, so an equal id would mean that the request was made on the
        // notifying thread.
        EXPECT_NE(GetCurrentThreadId(), m_host.resetThread.load());
    }
    ExpectNoMoreResets(c.resetAsked ? 1 : 0);
    // The host's slow handler never held the notifying thread (TearDown).

    const ASIOError started = m_driver->start();
    if (c.startRefused) {
        EXPECT_EQ(ASE_NotPresent, started);
        EXPECT_FALSE(ErrorMessage().empty());
        // A host that starts instead of resetting is asked again.
        EXPECT_TRUE(WaitForResets(2));
    } else {
        EXPECT_EQ(ASE_OK, started);
        EXPECT_TRUE(WaitFor([&] { return m_host.switches >= 4; }, milliseconds(5000)));
    }
    m_driver->stop();
}

INSTANTIATE_TEST_SUITE_P(Notices, WhileStopped, testing::ValuesIn(kNotices), kv::test::ByLabel());

TEST_F(DeviceChanges, AHostWithoutTheSelectorIsNeverAskedAndStartStillRefuses) {
    // Set before Open, so that the driver meets a host that declines resets from createBuffers on.
    m_host.TakesReset(false);
    Open();
    m_system->NotifyDefaultChanged(Flow::Render, eConsole, L"{0.0.0.00000000}.{other}");
    // This notice is the one that makes start refuse; the changed default before it would only
    // have asked for a reset.
    m_system->NotifyRemoved(RenderId(*m_system));
    ExpectNoMoreResets(0);
    EXPECT_EQ(ASE_NotPresent, m_driver->start());
    ExpectNoMoreResets(0);
}

TEST_F(DeviceChanges, ChangesBeforeTheBuffersAreToldOnceTheHostHasThem) {
    // Open is not used because it also creates the buffers. The host's callbacks reach the driver
    // through createBuffers, so until then a change can only be remembered.
    m_driver = kv::test::MakeDriver(m_source);
    m_host.driver = m_driver;
    ASSERT_EQ(ASIOTrue, m_driver->init(nullptr));
    m_system->NotifyDefaultChanged(Flow::Render, eConsole, L"{0.0.0.00000000}.{other}");
    ExpectNoMoreResets(0);
    CreateBuffers();
    EXPECT_TRUE(WaitForResets(1));
}

TEST_F(DeviceChanges, ANewDefaultWhileStreamingAsksForAResetAndTheStreamRunsOn) {
    Open();
    StartStreaming();
    m_system->ChangeDefault(Flow::Render, Headphones());
    m_system->NotifyDefaultChanged(Flow::Render, eConsole, Headphones().id.c_str());
    ASSERT_TRUE(WaitForResets(1));
    // The former default still plays until the host resets.
    const int before = m_host.switches;
    EXPECT_TRUE(WaitFor([&] { return m_host.switches >= before + 10; }, milliseconds(5000)));
    EXPECT_EQ(ASE_OK, m_driver->stop());
    EXPECT_EQ(1, m_host.resets.load());
}

// An endpoint in use goes while the host streams: the system may say so,
// the stream may say so, or both.
struct LossCase {
    const char* label;
    Flow flow;
    bool invalidate;
    bool notify;
};

class LostWhileStreaming : public DeviceChanges, public testing::WithParamInterface<LossCase> {};

TEST_P(LostWhileStreaming, TheThreadEndsTheHostIsAskedAndStartRefuses) {
    const LossCase& c = GetParam();
    Open();
    StartStreaming();
    // Taken before the loss, so the notice names the endpoint the stream was opened on.
    const std::wstring id = c.flow == Flow::Render ? RenderId(*m_system) : CaptureId(*m_system);
    if (c.invalidate) {
        m_system->Invalidate(c.flow);
    }
    if (c.notify) {
        m_system->NotifyStateChanged(id, DEVICE_STATE_NOTPRESENT);
    }
    EXPECT_TRUE(SwitchesStopped());
    EXPECT_TRUE(WaitForResets(1));
    // The snapshot's flag is required only when the stream alone reported the loss. In
    // CaptureSaidRemoved nothing is invalidated, and the notice is enough to satisfy this line.
    EXPECT_TRUE(m_driver->Snapshot().endpointLost || c.notify);
    // Not ASE_OK with no callback ever after.
    EXPECT_EQ(ASE_NotPresent, m_driver->start());
    EXPECT_FALSE(ErrorMessage().empty());
    const int after = m_host.switches;
    Sleep(100);
    EXPECT_EQ(after, m_host.switches.load());
    // The usual teardown must still succeed after a loss and a refused start, or a host could not
    // get as far as its reset.
    EXPECT_EQ(ASE_OK, m_driver->stop());
    EXPECT_EQ(ASE_OK, m_driver->disposeBuffers());
}

INSTANTIATE_TEST_SUITE_P(Losses, LostWhileStreaming,
                         testing::Values(LossCase{"RenderInvalidated", Flow::Render, true, false},
                                         LossCase{"CaptureInvalidated", Flow::Capture, true, false},
                                         LossCase{"RenderRemovedAndSaid", Flow::Render, true, true},
                                         LossCase{"CaptureSaidRemoved", Flow::Capture, false,
                                                  true}),
                         kv::test::ByLabel());

TEST_F(DeviceChanges, TheNextInitOpensTheNewDefault) {
    // Read before ChangeDefault, because RenderId asks the system for its current render endpoint.
    const std::wstring former = RenderId(*m_system);
    Open();
    StartStreaming();
    m_system->ChangeDefault(Flow::Render, Headphones());
    m_system->NotifyDefaultChanged(Flow::Render, eConsole, Headphones().id.c_str());
    ASSERT_TRUE(WaitForResets(1));

    // The host resets as ASIO hosts do: a new driver object.
    m_driver->stop();
    m_driver->disposeBuffers();
    Release();
    Open();
    StartStreaming();
    EXPECT_TRUE(HeldByTheDriver(Headphones().id));
    EXPECT_FALSE(HeldByTheDriver(former));
    // One registration, not two: the first driver's went with it.
    EXPECT_EQ(1u, m_system->NotificationClients());
    m_driver->stop();
}

TEST_F(DeviceChanges, InitAgainOnTheSameObjectOpensTheNewDefault) {
    Open();
    m_system->NotifyRemoved(RenderId(*m_system));
    m_system->SetPresent(Flow::Render, false);
    ASSERT_TRUE(WaitForResets(1));
    m_system->ChangeDefault(Flow::Render, Headphones());

    // The buffers go first, then init runs on the same object. Unlike a new driver, this one has
    // to drop its lost state and move to the new endpoint while keeping its single registration.
    EXPECT_EQ(ASE_OK, m_driver->disposeBuffers());
    ASSERT_EQ(ASIOTrue, m_driver->init(nullptr));
    EXPECT_TRUE(m_driver->Snapshot().hasOutputStream);
    EXPECT_FALSE(m_driver->Snapshot().endpointLost);
    EXPECT_TRUE(HeldByTheDriver(Headphones().id));
    EXPECT_EQ(1u, m_system->NotificationClients());
    CreateBuffers();
    StartStreaming();
    EXPECT_GT(m_system->ActiveStreamStats(Flow::Render)->frames, 0u);
    m_driver->stop();
}

TEST_F(DeviceChanges, NotificationsDuringDestructionReachNothingReleased) {
    for (int round = 0; round < 5; ++round) {
        m_host.handlerMs = 0;
        Open();
        // Rounds 1 and 3 release a streaming driver, rounds 0, 2 and 4 an idle one. The sender
        // starts afterwards, as its disabled notices would make start refuse.
        if (round % 2 == 1) {
            StartStreaming();
        }
        std::atomic<bool> sending{true};
        std::thread sender([&] {
            int n = 0;
            while (sending) {
                // The counter gives each notice a new id, so none can be dropped as the same
                // default again.
                const std::wstring id = L"{0.0.0.00000000}.{storm-" + std::to_wstring(n++) + L"}";
                m_system->NotifyDefaultChanged(Flow::Render, eConsole, id.c_str());
                m_system->NotifyStateChanged(RenderId(*m_system), DEVICE_STATE_DISABLED);
            }
        });
        // The storm runs for 30 ms before the release, so notices are likely to be in flight when
        // it begins, and for 50 ms after it, when a late call would be counted.
        Sleep(30);
        Release();
        Sleep(50);
        sending = false;
        sender.join();
        EXPECT_EQ(0, m_host.callsAfterRelease.load()) << "round " << round;
        EXPECT_EQ(0u, m_system->NotificationClients());
        // Cleared so that a failure is reported for its own round only.
        m_host.callsAfterRelease = 0;
    }
}

TEST_F(DeviceChanges, AHostThatReleasesTheDriverInsideTheRequestIsSafe) {
    m_host.handlerMs = 0;
    Open();
    StartStreaming();
    // Armed only once the stream runs, so the release happens on the requesting thread with the
    // driver still streaming and its own call into the host not yet returned.
    m_host.resetsInside = true;
    m_system->NotifyRemoved(RenderId(*m_system));
    ASSERT_TRUE(WaitFor([&] { return m_host.releasedInside.load(); }, milliseconds(10000)));
    // The handler has already given up the reference. Without this, TearDown would release the
    // driver a second time.
    m_driver = nullptr;
    m_host.released = true;
    // The messenger ends by itself once it is back from the host.
    EXPECT_TRUE(WaitFor([&] { return CBaseObject::ObjectCount() == 0; }, milliseconds(5000)));
    Sleep(100);
    EXPECT_EQ(0, m_host.callsAfterRelease.load());
}

} // namespace
