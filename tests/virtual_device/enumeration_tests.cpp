/*
 * Checks what the enumerator reports: which endpoints exist, how they identify themselves, which
 * arguments are refused and which objects are still alive. The presence cases take their rows from
 * a table and switch endpoints on or off after SetUp has created the enumerator, so its answers
 * have to follow the current state. The other cases use the stock configuration, whose names they
 * compare literally.
 */
#include "tests/virtual_device/device_test_support.h"

#include "tests/support/case_label.h"

#include <functiondiscoverykeys_devpkey.h>

#include <string>

namespace kv::vad::test {
namespace {

// Gives an empty string when the store cannot be opened, the value cannot be read or it is not a
// wide string.
std::wstring FriendlyName(IMMDevice* device) {
    kv::ComPtr<IPropertyStore> store;
    if (FAILED(device->OpenPropertyStore(STGM_READ, store.Receive()))) {
        return L"";
    }
    PROPVARIANT value;
    std::wstring name;
    if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR) {
        // Copied here because PropVariantClear frees the string.
        name = value.pwszVal;
    }
    PropVariantClear(&value);
    return name;
}

struct PresenceCase {
    const char* label;
    bool render;
    bool capture;
    // Narrows only the collection that `count` describes. The default lookups ignore it, so
    // NoCaptureCapture expects no devices and yet S_OK for the render default.
    EDataFlow flow;
    UINT count;
    HRESULT defaultRender;
    HRESULT defaultCapture;
};

// DeviceTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class Presence : public DeviceTest, public testing::WithParamInterface<PresenceCase> {};

TEST_P(Presence, EnumeratesTheEndpointsThatExist) {
    const PresenceCase& c = GetParam();
    m_system->SetPresent(Flow::Render, c.render);
    m_system->SetPresent(Flow::Capture, c.capture);
    kv::ComPtr<IMMDeviceCollection> devices;
    ASSERT_EQ(m_enumerator->EnumAudioEndpoints(c.flow, DEVICE_STATE_ACTIVE, devices.Receive()),
              S_OK);
    // No row expects 99, so a GetCount that succeeds without writing its result is noticed.
    UINT count = 99;
    ASSERT_EQ(devices->GetCount(&count), S_OK);
    EXPECT_EQ(count, c.count);
    kv::ComPtr<IMMDevice> render;
    kv::ComPtr<IMMDevice> capture;
    EXPECT_EQ(m_enumerator->GetDefaultAudioEndpoint(eRender, eConsole, render.Receive()),
              c.defaultRender);
    EXPECT_EQ(m_enumerator->GetDefaultAudioEndpoint(eCapture, eMultimedia, capture.Receive()),
              c.defaultCapture);
    // The out pointer must be filled exactly when the lookup succeeds.
    EXPECT_EQ(static_cast<bool>(render), c.defaultRender == S_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Presence,
    testing::Values(PresenceCase{"BothAll", true, true, eAll, 2, S_OK, S_OK},
                    PresenceCase{"BothRender", true, true, eRender, 1, S_OK, S_OK},
                    PresenceCase{"NoCaptureAll", true, false, eAll, 1, S_OK, kNotFound},
                    PresenceCase{"NoCaptureCapture", true, false, eCapture, 0, S_OK, kNotFound},
                    PresenceCase{"NoRender", false, true, eAll, 1, kNotFound, S_OK},
                    PresenceCase{"None", false, false, eAll, 0, kNotFound, kNotFound}),
    kv::test::ByLabel());

TEST_F(DeviceTest, EndpointsIdentifyThemselves) {
    kv::ComPtr<IMMDevice> render = Endpoint(Flow::Render);
    kv::ComPtr<IMMDevice> capture = Endpoint(Flow::Capture);
    EXPECT_EQ(FriendlyName(render.Get()), L"Speakers (Korvan Virtual HD Audio)");
    EXPECT_EQ(FriendlyName(capture.Get()), L"Microphone (Korvan Virtual HD Audio)");

    kv::CoTaskMemPtr<wchar_t> id;
    ASSERT_EQ(capture->GetId(id.Receive()), S_OK);
    kv::ComPtr<IMMDevice> again;
    // Looks the endpoint up again by its own id; the data flow read from the result shows that it
    // is the capture endpoint.
    ASSERT_EQ(m_enumerator->GetDevice(id.Get(), again.Receive()), S_OK);
    kv::ComPtr<IMMEndpoint> endpoint;
    ASSERT_EQ(again.As(endpoint), S_OK);
    // Starts as the wrong answer, so a call that leaves it untouched fails the check.
    EDataFlow flow = eRender;
    ASSERT_EQ(endpoint->GetDataFlow(&flow), S_OK);
    EXPECT_EQ(flow, eCapture);
    kv::ComPtr<IMMDevice> missing;
    EXPECT_EQ(m_enumerator->GetDevice(L"{0.0.0.00000000}.{nothing}", missing.Receive()), kNotFound);
}

TEST_F(DeviceTest, BadArgumentsAreRefused) {
    kv::ComPtr<IMMDevice> device;
    // A default endpoint belongs to one direction, so eAll is valid for enumerating but not here.
    EXPECT_EQ(m_enumerator->GetDefaultAudioEndpoint(eAll, eConsole, device.Receive()),
              E_INVALIDARG);
    EXPECT_EQ(m_enumerator->GetDefaultAudioEndpoint(eRender, eConsole, nullptr), E_POINTER);
    kv::ComPtr<IMMDeviceCollection> devices;
    // 0x100 lies outside the four device state bits, which together make 0xF.
    EXPECT_EQ(m_enumerator->EnumAudioEndpoints(eRender, 0x100, devices.Receive()), E_INVALIDARG);
    kv::ComPtr<IMMDevice> render = Endpoint(Flow::Render);
    kv::ComPtr<IPropertyStore> store;
    EXPECT_EQ(render->OpenPropertyStore(STGM_WRITE, store.Receive()), E_ACCESSDENIED);
    ASSERT_EQ(render->OpenPropertyStore(STGM_READ, store.Receive()), S_OK);
    PROPVARIANT value;
    EXPECT_EQ(store->GetValue(PKEY_Device_FriendlyName, &value), S_OK);
    PropVariantClear(&value);
    // The same property set with an id the store does not know: the call succeeds with VT_EMPTY.
    // Callers therefore have to look at the type as well as the HRESULT, as FriendlyName does.
    PROPERTYKEY unknown = PKEY_Device_FriendlyName;
    unknown.pid = 9999;
    EXPECT_EQ(store->GetValue(unknown, &value), S_OK);
    EXPECT_EQ(value.vt, VT_EMPTY);
    kv::ComPtr<IUnknown> volume;
    EXPECT_EQ(
        render->Activate(__uuidof(IMMDeviceEnumerator), CLSCTX_ALL, nullptr, volume.ReceiveVoid()),
        E_NOINTERFACE);
}

TEST_F(DeviceTest, LiveObjectsAreCountedByKindUntilReleased) {
    kv::ComPtr<IMMDevice> device = Endpoint(Flow::Render);
    // Client obtains a device of its own and drops that reference on return, so the Device count
    // below is still 1.
    kv::ComPtr<IAudioClient> client = Client(Flow::Render);
    ASSERT_EQ(InitEvent(client.Get(), 100000, Stereo()), S_OK);
    kv::ComPtr<IAudioRenderClient> service;
    ASSERT_EQ(client->GetService(__uuidof(IAudioRenderClient), service.ReceiveVoid()), S_OK);
    EXPECT_EQ(m_system->LiveObjects(ObjectKind::Enumerator), 1);
    EXPECT_EQ(m_system->LiveObjects(ObjectKind::Device), 1);
    EXPECT_EQ(m_system->LiveObjects(ObjectKind::AudioClient), 1);
    EXPECT_EQ(m_system->LiveObjects(ObjectKind::RenderClient), 1);
    // Without a kind the count covers all of them: enumerator, device, client and service.
    EXPECT_EQ(m_system->LiveObjects(), 4);
    client.Reset();
    // The service still holds its client.
    EXPECT_EQ(m_system->LiveObjects(ObjectKind::AudioClient), 1);
    service.Reset();
    device.Reset();
    // What remains is the fixture's enumerator, which TearDown releases before its own check.
    EXPECT_EQ(m_system->LiveObjects(), 1);
}

} // namespace
} // namespace kv::vad::test
