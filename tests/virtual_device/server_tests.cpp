// The COM server replaces the system's endpoint enumerator in the test prefix:
// after registration, CoCreateInstance(CLSID_MMDeviceEnumerator) gives the
// virtual device, configured from the registry.

#include "tests/virtual_device/format_rules.h"
#include "tests/virtual_device/registry_config.h"
#include "tests/virtual_device/server/server_control.h"

#include "tests/support/case_label.h"

#include "platform/com_ptr.h"
#include "platform/reg_key.h"
#include "platform/unique_handle.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <audioclient.h>
#include <functiondiscoverykeys_devpkey.h>
#include <mmdeviceapi.h>

#include <string>

namespace kv::vad::test {
namespace {

// The machine-wide side of HKEY_CLASSES_ROOT, where a class key lands when it is created through
// the merged view and the user has none of their own.
constexpr const wchar_t* kServerKey =
    L"Software\\Classes\\CLSID\\{BCDE0395-E52F-467C-8E3D-C4579291692E}\\InprocServer32";
constexpr const wchar_t* kFriendlyName = L"Server test speakers";

// The path COM would load now, unexpanded so that it compares exactly with an earlier reading. An
// absent value reads as an empty string, which makes "nothing registered" comparable too.
std::wstring RegisteredServer() {
    wchar_t buffer[MAX_PATH + 1] = {};
    DWORD size = sizeof(buffer) - sizeof(wchar_t);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kServerKey, nullptr,
                     RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, buffer,
                     &size) != ERROR_SUCCESS) {
        return L"";
    }
    return buffer;
}

void SetText(HKEY key, const wchar_t* name, const wchar_t* text) {
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                   static_cast<DWORD>((wcslen(text) + 1) * sizeof(wchar_t)));
}

void SetDword(HKEY key, const wchar_t* name, DWORD value) {
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

// Each test runs against a freshly configured and registered server. SetUp writes the
// configuration, loads and registers the module and then enters COM; TearDown goes back in the
// reverse order and checks that the former registration has returned.
class Server : public testing::Test {
protected:
    void SetUp() override {
        // Read before anything is registered, since TearDown compares the restored registration
        // with it.
        m_before = RegisteredServer();
        kv::RegKey render;
        kv::RegKey capture;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER,
                                  (std::wstring(kConfigKey) + L"\\Render").c_str(), 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, render.Receive(), nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER,
                                  (std::wstring(kConfigKey) + L"\\Capture").c_str(), 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, capture.Receive(), nullptr),
                  ERROR_SUCCESS);
        // The configuration must be complete before a test creates its first enumerator, because
        // the registry is read when the device is made. The tests depend on these values: a single
        // rate, buffers in multiples of 64 frames, and a minimum period of 20000 units of 100 ns,
        // which is 2 ms.
        SetText(render.Get(), L"FriendlyName", kFriendlyName);
        SetText(render.Get(), L"Rates", L"48000");
        SetText(render.Get(), L"Widths", L"24/32");
        SetText(render.Get(), L"Alignment", L"frames:64");
        SetDword(render.Get(), L"MinimumPeriod", 20000);
        // Leaves the device without a capture endpoint, so that asking for the default one has to
        // fail.
        SetDword(capture.Get(), L"Present", 0);

        // The empty wide literal joins with the macro's string and makes the whole path wide.
        m_module = LoadLibraryW(L"" KV_VIRTUAL_AUDIO_DLL);
        ASSERT_NE(m_module, nullptr);
        auto registerServer = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
            reinterpret_cast<void*>(GetProcAddress(m_module, "DllRegisterServer")));
        ASSERT_NE(registerServer, nullptr);
        ASSERT_EQ(registerServer(), S_OK);
        // S_OK exactly: S_FALSE would mean that this thread had already entered COM, and the test
        // would then not own the initialization that it ends.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        m_comInitialized = true;
    }

    void TearDown() override {
        // A fatal failure in SetUp skips the test body but not TearDown, so each step here is
        // undone if it was reached. COM is left first, while the module it may still refer to is
        // loaded.
        if (m_comInitialized) {
            CoUninitialize();
        }
        if (m_module) {
            auto unregisterServer = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
                reinterpret_cast<void*>(GetProcAddress(m_module, "DllUnregisterServer")));
            // Runs while the module is still loaded, as the code being called lives in it.
            EXPECT_EQ(unregisterServer(), S_OK);
            FreeLibrary(m_module);
        }
        // Takes the Render and Capture subkeys along, and the Timing value that a derived fixture
        // may have written, so no setting reaches the next test.
        RegDeleteTreeW(HKEY_CURRENT_USER, kConfigKey);
        // The prefix's own enumerator is back for every other test.
        EXPECT_EQ(RegisteredServer(), m_before);
    }

    // Without the export the answer is -1, which fails the check for some live objects as well as
    // the check for none.
    LONG LiveObjects() {
        auto live = reinterpret_cast<LONG(STDAPICALLTYPE*)()>(
            reinterpret_cast<void*>(GetProcAddress(m_module, "KvVirtualAudioLiveObjects")));
        return live ? live() : -1;
    }

    std::wstring m_before;
    HMODULE m_module = nullptr;
    bool m_comInitialized = false;
};

// Follows a client's usual path through COM: enumerator, endpoint, properties, format check,
// aligned initialization and a first event. Each answer is compared with what SetUp configured,
// and at the end nothing of the server may be left alive.
TEST_F(Server, ReplacesTheSystemEnumeratorWithTheConfiguredDevice) {
    EXPECT_NE(RegisteredServer(), m_before);
    {
        // The inner block releases every interface pointer at its end, which the count of zero
        // after it depends on.
        kv::ComPtr<IMMDeviceEnumerator> enumerator;
        ASSERT_EQ(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                   __uuidof(IMMDeviceEnumerator), enumerator.ReceiveVoid()),
                  S_OK);
        kv::ComPtr<IMMDevice> render;
        ASSERT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, render.Receive()), S_OK);
        kv::ComPtr<IPropertyStore> store;
        ASSERT_EQ(render->OpenPropertyStore(STGM_READ, store.Receive()), S_OK);
        PROPVARIANT name;
        ASSERT_EQ(store->GetValue(PKEY_Device_FriendlyName, &name), S_OK);
        ASSERT_EQ(name.vt, VT_LPWSTR);
        EXPECT_EQ(std::wstring(name.pwszVal), kFriendlyName);
        PropVariantClear(&name);

        kv::ComPtr<IMMDevice> capture;
        // The expected value is HRESULT_FROM_WIN32(ERROR_NOT_FOUND), the answer for a flow that
        // has no endpoint.
        EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, capture.Receive()),
                  static_cast<HRESULT>(0x80070490L));

        // What the prefix's own audio stack refuses: an exclusive,
        // event-driven 24-in-32 stream, under the configured rules.
        kv::ComPtr<IAudioClient> client;
        ASSERT_EQ(
            render->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.ReceiveVoid()),
            S_OK);
        REFERENCE_TIME defaultPeriod = 0;
        REFERENCE_TIME minimumPeriod = 0;
        ASSERT_EQ(client->GetDevicePeriod(&defaultPeriod, &minimumPeriod), S_OK);
        EXPECT_EQ(minimumPeriod, 20000);
        // Differs from the accepted format below in its rate alone, so the refusal comes from the
        // configured list of rates.
        const WAVEFORMATEXTENSIBLE at44 = MakeExtensible(2, 44100, 24, 32, 0x3);
        EXPECT_EQ(client->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, &at44.Format, nullptr),
                  AUDCLNT_E_UNSUPPORTED_FORMAT);
        const WAVEFORMATEXTENSIBLE at48 = MakeExtensible(2, 48000, 24, 32, 0x3);
        // 110000 units are 11 ms, or 528 frames at 48000 Hz. That is 8.25 times 64, so the request
        // is refused as unaligned, and the client then reports the next aligned size, 9 * 64 = 576
        // frames.
        EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                     110000, 110000, &at48.Format, nullptr),
                  AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED);
        UINT32 frames = 0;
        ASSERT_EQ(client->GetBufferSize(&frames), S_OK);
        EXPECT_EQ(frames, 576u);
        // A client whose Initialize was refused for alignment is given up and a new one activated.
        // The new one asks for 120000 units: 576 frames at 48000 Hz last 12 ms.
        client.Reset();
        ASSERT_EQ(
            render->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.ReceiveVoid()),
            S_OK);
        ASSERT_EQ(client->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                     120000, 120000, &at48.Format, nullptr),
                  S_OK);
        kv::UniqueHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
        ASSERT_EQ(client->SetEventHandle(event.Get()), S_OK);
        ASSERT_EQ(client->Start(), S_OK);
        // The wait is far longer than the 12 ms period, so it runs out only if no event comes at
        // all.
        EXPECT_EQ(WaitForSingleObject(event.Get(), 2000), WAIT_OBJECT_0);
        EXPECT_EQ(client->Stop(), S_OK);
        EXPECT_GT(LiveObjects(), 0);
    }
    EXPECT_EQ(LiveObjects(), 0);
    // Asks for more than the count above: the server's lock count must be zero as well, so a class
    // factory reference still held would show here.
    auto canUnload = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
        reinterpret_cast<void*>(GetProcAddress(m_module, "DllCanUnloadNow")));
    EXPECT_EQ(canUnload(), S_OK);
}

struct ServerTimingCase {
    const char* label;
    const wchar_t* timing; // null: no value
    HRESULT secondWrite;   // a second buffer before the first event
    // Refusals expected over the three writes of the test. Strict timing refuses the second and
    // the third, which makes 2; lenient timing takes the second and refuses the third, which makes
    // 1.
    UINT64 refused;
};

class ServerTiming : public Server, public testing::WithParamInterface<ServerTimingCase> {
protected:
    // The timing is written before the base SetUp and before any enumerator exists, so the device
    // finds it when it is made. A null timing writes nothing and leaves the server to its default.
    void SetUp() override {
        if (const wchar_t* timing = GetParam().timing) {
            kv::RegKey key;
            ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kConfigKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                      nullptr, key.Receive(), nullptr),
                      ERROR_SUCCESS);
            SetText(key.Get(), L"Timing", timing);
        }
        Server::SetUp();
    }
};

// The server paces its streams as its registry key says, strictest by
// default, and its stream statistics export counts what it refused.
TEST_P(ServerTiming, RunsTheConfiguredTimingAndReportsRefusedBuffers) {
    const ServerTimingCase& c = GetParam();
    auto streamStats = reinterpret_cast<HRESULT(STDAPICALLTYPE*)(LONG, KvVadStreamStats*)>(
        reinterpret_cast<void*>(GetProcAddress(m_module, "KvVadGetStreamStats")));
    ASSERT_NE(streamStats, nullptr);
    kv::ComPtr<IMMDeviceEnumerator> enumerator;
    ASSERT_EQ(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                               __uuidof(IMMDeviceEnumerator), enumerator.ReceiveVoid()),
              S_OK);
    kv::ComPtr<IMMDevice> render;
    ASSERT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, render.Receive()), S_OK);
    kv::ComPtr<IAudioClient> client;
    ASSERT_EQ(render->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.ReceiveVoid()),
              S_OK);
    const WAVEFORMATEXTENSIBLE format = MakeExtensible(2, 48000, 24, 32, 0x3);
    ASSERT_EQ(client->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                 120000, 120000, &format.Format, nullptr),
              S_OK);
    kv::ComPtr<IAudioRenderClient> service;
    ASSERT_EQ(client->GetService(__uuidof(IAudioRenderClient), service.ReceiveVoid()), S_OK);
    // Claims and releases one full buffer of 576 frames as silence. A refused GetBuffer passes its
    // result on unchanged, with no packet left to release.
    const auto write = [&]() {
        BYTE* data = nullptr;
        const HRESULT hr = service->GetBuffer(576, &data);
        return hr == S_OK ? service->ReleaseBuffer(576, AUDCLNT_BUFFERFLAGS_SILENT) : hr;
    };
    EXPECT_EQ(write(), S_OK);
    EXPECT_EQ(write(), c.secondWrite);
    // The stream is not started, so nothing drains the buffer and a third write is too much under
    // either timing.
    EXPECT_EQ(write(), AUDCLNT_E_BUFFER_TOO_LARGE);
    KvVadStreamStats stats{};
    // Asked while `client` is still held, because the export reports on the stream that has the
    // endpoint now.
    ASSERT_EQ(streamStats(KvVadRender, &stats), S_OK);
    EXPECT_EQ(stats.refusedGetBuffers, c.refused);
    // Slots and events come from a running clock, and this stream never ran, so the refusals are
    // all that was counted.
    EXPECT_EQ(stats.underrunSlots, 0u);
    EXPECT_EQ(stats.lateEvents, 0u);
    EXPECT_FALSE(stats.running);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerTiming,
                         testing::Values(ServerTimingCase{"Default", nullptr,
                                                          AUDCLNT_E_BUFFER_TOO_LARGE, 2},
                                         ServerTimingCase{"Lenient", L"lenient", S_OK, 1}),
                         kv::test::ByLabel());

} // namespace
} // namespace kv::vad::test
