#include "wasapi/endpoint_name.h"

#include "platform/com_ptr.h"

#include <propidl.h>
#include <propsys.h>

namespace {

// PKEY_Device_FriendlyName, spelled out here: the system headers only
// declare it, and its definition would otherwise be one more import library.
constexpr PROPERTYKEY kFriendlyName = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};

// Clears the value however the read ends.
class PropVariantGuard {
public:
    PropVariantGuard() { PropVariantInit(&m_value); }
    ~PropVariantGuard() { PropVariantClear(&m_value); }
    PropVariantGuard(const PropVariantGuard&) = delete;
    PropVariantGuard& operator=(const PropVariantGuard&) = delete;
    PROPVARIANT* Get() { return &m_value; }

private:
    PROPVARIANT m_value;
};

} // namespace

int GetEndpointFriendlyName(IMMDevice* device, char (&name)[kEndpointNameBytes]) {
    name[0] = '\0';
    if (!device) {
        return 0;
    }
    kv::ComPtr<IPropertyStore> store;
    if (FAILED(device->OpenPropertyStore(STGM_READ, store.Receive())) || !store) {
        return 0;
    }
    PropVariantGuard value;
    if (FAILED(store->GetValue(kFriendlyName, value.Get())) || value.Get()->vt != VT_LPWSTR ||
        !value.Get()->pwszVal) {
        return 0;
    }
    // One byte of the buffer stays for the terminator whatever the
    // conversion leaves behind.
    const int written =
        WideCharToMultiByte(CP_OEMCP, 0, value.Get()->pwszVal, -1, name,
                            static_cast<int>(kEndpointNameBytes - 1), nullptr, nullptr);
    name[kEndpointNameBytes - 1] = '\0';
    if (written <= 0) {
        name[0] = '\0';
        return 0;
    }
    return 1;
}
