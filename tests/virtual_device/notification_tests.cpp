/*
 * Checks how the virtual device registers notification clients and calls them, and what a change
 * of default endpoint leaves in place. A client records what reaches it; the test has the system
 * send a notice, which returns after the callback has run on a thread of the device, and compares
 * the record. Settings on the client make a callback slow or let it unregister itself, to exercise
 * the waiting and the rule counters. Clients live on the test's stack, so they must be
 * unregistered before the test returns.
 */
#include "tests/virtual_device/device_test_support.h"

#include "tests/support/case_label.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace kv::vad::test {
namespace {

// A client that records the last call it got and the thread it came on. Its
// reference count is only looked at: the device must neither add nor drop
// references.
class RecordingClient final : public IMMNotificationClient {
public:
    // Only counts and never deletes, because the object belongs to the test's stack frame; the
    // count starts at 1 for that owner.
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) {
            return E_POINTER;
        }
        *ppv = nullptr;
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IMMNotificationClient)) {
            *ppv = static_cast<IMMNotificationClient*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }

    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role,
                                                     LPCWSTR id) override {
        lastFlow = flow;
        lastRole = role;
        return Record("default", id);
    }
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR id, DWORD state) override {
        lastState = state;
        return Record("state", id);
    }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR id) override { return Record("added", id); }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR id) override { return Record("removed", id); }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR id, const PROPERTYKEY) override {
        return Record("property", id);
    }

    std::atomic<long> refs{1};
    std::atomic<int> calls{0};
    // These plain fields are written on the device's thread and read only after the notifying call
    // has returned; what is read while a callback may still run is atomic.
    std::string last;
    std::wstring lastId;
    bool lastIdNull = false;
    EDataFlow lastFlow = eAll;
    ERole lastRole = eCommunications;
    DWORD lastState = 0;
    // 0 means no callback yet; a test polls it to learn that one has begun.
    std::atomic<DWORD> lastThread{0};
    // What a callback does besides recording.
    std::atomic<int> sleepMs{0};
    IMMDeviceEnumerator* unregisterFrom = nullptr;

private:
    // The order matters: the thread id is stored before the sleep, to show that the callback has
    // been entered, and `calls` is raised last, to show that it has finished.
    HRESULT Record(const char* what, LPCWSTR id) {
        last = what;
        lastIdNull = id == nullptr;
        // A std::wstring cannot be built from a null pointer, so null becomes empty and lastIdNull
        // keeps the two apart.
        lastId = id ? id : L"";
        lastThread = GetCurrentThreadId();
        if (unregisterFrom) {
            unregisterFrom->UnregisterEndpointNotificationCallback(this);
        }
        if (const int ms = sleepMs.load()) {
            Sleep(static_cast<DWORD>(ms));
        }
        ++calls;
        return S_OK;
    }
};

class Notifications : public DeviceTest {};

// Null gives E_POINTER; a client never registered or already removed gives kNotFound. A reference
// taken by the registration would show as a count of 2.
TEST_F(Notifications, RegistrationTakesNoReferenceAndRefusesWhatItDoesNotKnow) {
    RecordingClient client;
    EXPECT_EQ(E_POINTER, m_enumerator->RegisterEndpointNotificationCallback(nullptr));
    EXPECT_EQ(E_POINTER, m_enumerator->UnregisterEndpointNotificationCallback(nullptr));
    EXPECT_EQ(kNotFound, m_enumerator->UnregisterEndpointNotificationCallback(&client));

    ASSERT_EQ(S_OK, m_enumerator->RegisterEndpointNotificationCallback(&client));
    EXPECT_EQ(1, client.refs.load());
    EXPECT_EQ(1u, m_system->NotificationClients());
    EXPECT_EQ(S_OK, m_enumerator->UnregisterEndpointNotificationCallback(&client));
    EXPECT_EQ(1, client.refs.load());
    EXPECT_EQ(0u, m_system->NotificationClients());
    EXPECT_EQ(kNotFound, m_enumerator->UnregisterEndpointNotificationCallback(&client));

    // Unregistered, it hears nothing more.
    m_system->NotifyAdded(L"x");
    EXPECT_EQ(0, client.calls.load());
}

struct NoticeCase {
    const char* label;
    void (*send)(VirtualAudioSystem&);
    const char* method;
    const wchar_t* id; // null: the call gets a null id
};

// `method` must equal the word the client passes to Record for that callback. The lambdas capture
// nothing, which lets them convert to the plain function pointer in `send`.
const NoticeCase kNotices[] = {
    {"DefaultRender",
     [](VirtualAudioSystem& s) { s.NotifyDefaultChanged(Flow::Render, eConsole, L"r2"); },
     "default", L"r2"},
    {"NoDefaultCapture",
     [](VirtualAudioSystem& s) { s.NotifyDefaultChanged(Flow::Capture, eMultimedia, nullptr); },
     "default", nullptr},
    {"StateChanged",
     [](VirtualAudioSystem& s) { s.NotifyStateChanged(L"r1", DEVICE_STATE_DISABLED); }, "state",
     L"r1"},
    {"Added", [](VirtualAudioSystem& s) { s.NotifyAdded(L"r3"); }, "added", L"r3"},
    {"Removed", [](VirtualAudioSystem& s) { s.NotifyRemoved(L"r1"); }, "removed", L"r1"},
};

class EachNotice : public Notifications, public testing::WithParamInterface<NoticeCase> {};

TEST_P(EachNotice, ReachesTheClientOnAThreadOfTheDevicesOwn) {
    RecordingClient client;
    ASSERT_EQ(S_OK, m_enumerator->RegisterEndpointNotificationCallback(&client));
    GetParam().send(*m_system);
    // Read without waiting, so the notice must not return before its callback is done.
    EXPECT_EQ(1, client.calls.load());
    EXPECT_EQ(GetParam().method, client.last);
    EXPECT_EQ(GetParam().id == nullptr, client.lastIdNull);
    EXPECT_EQ(GetParam().id ? GetParam().id : L"", client.lastId);
    EXPECT_NE(GetCurrentThreadId(), client.lastThread);
    EXPECT_EQ(S_OK, m_enumerator->UnregisterEndpointNotificationCallback(&client));
}

INSTANTIATE_TEST_SUITE_P(Notices, EachNotice, testing::ValuesIn(kNotices), kv::test::ByLabel());

// The values sent differ from the client's initial eAll, eCommunications and 0, so an argument
// that is not delivered shows.
TEST_F(Notifications, TheArgumentsOfADefaultChangeAndAStateChangeArrive) {
    RecordingClient client;
    ASSERT_EQ(S_OK, m_enumerator->RegisterEndpointNotificationCallback(&client));
    m_system->NotifyDefaultChanged(Flow::Capture, eMultimedia, L"c2");
    EXPECT_EQ(eCapture, client.lastFlow);
    EXPECT_EQ(eMultimedia, client.lastRole);
    m_system->NotifyStateChanged(L"c2", DEVICE_STATE_NOTPRESENT);
    EXPECT_EQ(static_cast<DWORD>(DEVICE_STATE_NOTPRESENT), client.lastState);
    EXPECT_EQ(S_OK, m_enumerator->UnregisterEndpointNotificationCallback(&client));
}

TEST_F(Notifications, UnregisteringWaitsForACallbackStillRunning) {
    RecordingClient client;
    client.sleepMs = 150;
    ASSERT_EQ(S_OK, m_enumerator->RegisterEndpointNotificationCallback(&client));
    // A notice holds its sender until the callback is done, so it needs a thread of its own while
    // this one unregisters.
    std::thread sender([&] { m_system->NotifyAdded(L"r3"); });
    // Waits until the callback has been entered; unregistering earlier could remove the client
    // before it was called, and `calls` would stay 0.
    while (client.lastThread == 0) {
        Sleep(1);
    }
    // Once unregistering has returned the client may be freed: no callback
    // may still be inside it.
    EXPECT_EQ(S_OK, m_enumerator->UnregisterEndpointNotificationCallback(&client));
    // The count goes up only after the 150 ms sleep; 0 here would mean that unregistering returned
    // too early.
    EXPECT_EQ(1, client.calls.load());
    sender.join();
    EXPECT_EQ(0u, m_system->NotificationRuleViolations().unregisterInsideCallback);
    // 150 ms is not counted as blocking, while the 400 ms of the next test is.
    EXPECT_EQ(0u, m_system->NotificationRuleViolations().blockingCallbacks);
}

TEST_F(Notifications, ABlockingCallbackAndUnregisteringInsideOneAreCounted) {
    RecordingClient client;
    ASSERT_EQ(S_OK, m_enumerator->RegisterEndpointNotificationCallback(&client));
    client.sleepMs = 400;
    m_system->NotifyAdded(L"r3");
    EXPECT_EQ(1u, m_system->NotificationRuleViolations().blockingCallbacks);

    client.sleepMs = 0;
    client.unregisterFrom = m_enumerator.Get();
    m_system->NotifyAdded(L"r3");
    EXPECT_EQ(1u, m_system->NotificationRuleViolations().unregisterInsideCallback);
    // Unregistering from inside the callback is counted and still takes effect, so the client
    // needs no further call before it goes out of scope.
    EXPECT_EQ(0u, m_system->NotificationClients());
}

TEST_F(Notifications, ANewDefaultHasItsOwnIdAndTheFormerOneStaysPlugged) {
    kv::ComPtr<IMMDevice> former = Endpoint(Flow::Render);
    const std::wstring formerId = m_system->Endpoint(Flow::Render).id;
    Running running = Start(Flow::Render, 10 * kHnsPerMs, Stereo());

    EndpointConfig headphones = EndpointConfig::DefaultRender();
    headphones.id = L"{0.0.0.00000000}.{headphones}";
    headphones.friendlyName = L"Headphones (Korvan Virtual USB Audio)";
    m_system->ChangeDefault(Flow::Render, headphones);

    kv::ComPtr<IMMDevice> now = Endpoint(Flow::Render);
    LPWSTR id = nullptr;
    ASSERT_EQ(S_OK, now->GetId(&id));
    EXPECT_EQ(headphones.id, id);
    CoTaskMemFree(id);
    ASSERT_EQ(S_OK, former->GetId(&id));
    EXPECT_EQ(formerId, id);
    CoTaskMemFree(id);

    kv::ComPtr<IMMDeviceCollection> endpoints;
    ASSERT_EQ(S_OK,
              m_enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, endpoints.Receive()));
    UINT count = 0;
    ASSERT_EQ(S_OK, endpoints->GetCount(&count));
    // The former default and the headphones are both active: a change of default unplugs nothing.
    EXPECT_EQ(2u, count);
    kv::ComPtr<IMMDevice> again;
    EXPECT_EQ(S_OK, m_enumerator->GetDevice(formerId.c_str(), again.Receive()));

    // The stream on the former default runs on, and the new default is free.
    UINT32 padding = 0;
    EXPECT_EQ(S_OK, running.client->GetCurrentPadding(&padding));
    kv::ComPtr<IAudioClient> other = Client(Flow::Render);
    EXPECT_EQ(S_OK, InitEvent(other.Get(), 10 * kHnsPerMs, Stereo()));
    running.client->Stop();
}

} // namespace
} // namespace kv::vad::test
