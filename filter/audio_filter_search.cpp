// The two passes that find the maker's device among the system's audio
// devices and list its render filters.

#include "filter/device_io.h"

#include "platform/device_handles.h"
#include "filter/private_properties.h"
#include "log/log_macro.h"

#include <ksmedia.h>

#include <cstring>

namespace {

// Used twice, and the two uses must agree: RunPass opens the device set with this class, and
// CollectFilters enumerates interfaces of the same class within that set.
constexpr GUID kCategoryAudio = {STATIC_KSCATEGORY_AUDIO};
// GUID_DEVCLASS_MEDIA, the setup class of sound devices.
constexpr GUID kDevClassMedia = {
    0x4D36E96C, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// Upper-cased like a real name, this contains none of the parts that UsbDevice and HdDevice look
// for, so a device without a readable name is passed over by both passes.
constexpr char kUnknownDevice[] = "<Unknown Device>";
// Ends in a backslash because ParametersKeyPath appends the class GUID text directly.
constexpr char kParametersRoot[] = "System\\CurrentControlSet\\Control\\DeviceClasses\\";
constexpr char kFriendlyNameValue[] = "FriendlyName";
// The name buffer of a record: 127 characters and the terminator.
constexpr DWORD kFriendlyNameBytes = 128;
// A device answers the size of a name it has; one that keeps asking for
// more is broken, and gets a few rounds rather than a loop for ever.
constexpr int kNameGrowthRounds = 4;

bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// Works in place. The parts searched for are upper-case literals, so a text must come through here
// first for Contains to match whatever case the system reports.
void UpperCase(std::string& text) {
    if (!text.empty()) {
        CharUpperBuffA(&text[0], static_cast<DWORD>(text.size()));
    }
}

bool UsbDevice(const std::string& name) {
    return Contains(name, "KORVAN USB AUDIO");
}
bool UsbMainFilter(const std::string& path) {
    return Contains(path, "WAVEOUT");
}
// A name with "KORVAN USB AUDIO" in it matches here as well, so only the order of the passes gives
// the USB rule first choice.
bool HdDevice(const std::string& name) {
    return Contains(name, "ORADEL") || Contains(name, "KORVAN");
}
// Both halves are required: the bus part alone would accept every filter of an HD audio device,
// not just the rear line output.
bool HdMainFilter(const std::string& path) {
    return (Contains(path, "HDAUDIO") || Contains(path, "INTELAUDIO")) &&
           Contains(path, "REARLINEOUTWAVE");
}

} // namespace

// How a pass recognises its device (upper-cased display name) and its main
// filter (upper-cased device path).
struct CDeviceIO::PassRule {
    const char* name;
    // Plain function pointers, so RunPass stays one routine for both passes. The predicates do not
    // fold case themselves: ChooseDevice and ChooseMainFilter upper-case the text before calling
    // them.
    bool (*isDevice)(const std::string& upperName);
    bool (*isMainFilter)(const std::string& upperPath);
};

// The HD pass runs only when AsioDrvinfo is still empty after the USB pass. A USB device that was
// found but yielded no usable filter therefore does not stop the search.
int CDeviceIO::FindAudioFilters() {
    if (FindUsbAudioFilters()) {
        return 1;
    }
    return FindHdAudioFilters();
}

int CDeviceIO::FindUsbAudioFilters() {
    static const PassRule usb = {"usb", &UsbDevice, &UsbMainFilter};
    return RunPass(usb);
}

int CDeviceIO::FindHdAudioFilters() {
    static const PassRule hd = {"hdaudio", &HdDevice, &HdMainFilter};
    return RunPass(hd);
}

int CDeviceIO::RunPass(const PassRule& rule) {
    {
        kv::DeviceInfoList set(
            m_devices, m_devices.SetupDiGetClassDevsA(&kCategoryAudio, nullptr, nullptr,
                                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
        if (!set) {
            KV_LOG("CDeviceIO::FindAudioFilters", "%s pass: no device list, error=%lu", rule.name,
                   static_cast<unsigned long>(GetLastError()));
            return AsioDrvinfo.empty() ? 0 : 1;
        }
        SP_DEVINFO_DATA device = {};
        device.cbSize = sizeof(device);
        if (!ChooseDevice(set.Get(), rule, device)) {
            KV_LOG("CDeviceIO::FindAudioFilters", "%s pass: no device of the maker", rule.name);
            return AsioDrvinfo.empty() ? 0 : 1;
        }
        CollectFilters(set.Get(), device);
    }
    ChooseMainFilter(rule);
    KV_LOG("CDeviceIO::FindAudioFilters", "%s pass: %d filters, MainDeviceIdx=%d", rule.name,
           static_cast<int>(AsioDrvinfo.size()), static_cast<int>(MainDeviceIdx));
    return AsioDrvinfo.empty() ? 0 : 1;
}

bool CDeviceIO::ChooseDevice(HDEVINFO set, const PassRule& rule, SP_DEVINFO_DATA& device) {
    for (DWORD index = 0;; ++index) {
        device = {};
        device.cbSize = sizeof(device);
        if (!m_devices.SetupDiEnumDeviceInfo(set, index, &device)) {
            return false;
        }

        // Nothing uses the ID, but a device that cannot give it ends the walk.
        DWORD idSize = 0;
        m_devices.SetupDiGetDeviceInstanceIdA(set, &device, nullptr, 0, &idSize);
        kv::LocalBuffer id;
        // One spare zero byte: the ID is terminated whatever the answer.
        if (!id.Allocate(static_cast<SIZE_T>(idSize) + 1) ||
            !m_devices.SetupDiGetDeviceInstanceIdA(set, &device, id.As<char>(), idSize, nullptr)) {
            KV_LOG("CDeviceIO::FindAudioFilters", "device %lu: no instance id, error=%lu",
                   static_cast<unsigned long>(index), static_cast<unsigned long>(GetLastError()));
            return false;
        }

        if (!IsEqualGUID(device.ClassGuid, kDevClassMedia)) {
            continue;
        }

        std::string name;
        const NameRead read = ReadDisplayName(set, device, name);
        if (read == NameRead::Failed) {
            continue;
        }
        if (read == NameRead::Unreadable) {
            name = kUnknownDevice;
        }
        UpperCase(name);
        if (rule.isDevice(name)) {
            KV_LOG("CDeviceIO::FindAudioFilters", "%s pass: device %s (%s)", rule.name,
                   id.As<char>(), name.c_str());
            return true;
        }
    }
}

CDeviceIO::NameRead CDeviceIO::ReadDisplayName(HDEVINFO set, SP_DEVINFO_DATA& device,
                                               std::string& name) {
    static const DWORD properties[] = {SPDRP_FRIENDLYNAME, SPDRP_DEVICEDESC, SPDRP_CLASS,
                                       SPDRP_CLASSGUID};
    for (const DWORD property : properties) {
        kv::LocalBuffer buffer;
        DWORD bufferSize = 0;
        bool next = false;
        for (int round = 0; !next; ++round) {
            DWORD type = 0;
            DWORD required = 0;
            if (m_devices.SetupDiGetDeviceRegistryPropertyA(
                    set, &device, property, &type, buffer.As<BYTE>(), bufferSize, &required)) {
                // The buffer has one zero byte more than the device was
                // offered, so even an unterminated name ends inside it.
                name = buffer.As<char>() ? buffer.As<char>() : "";
                return NameRead::Read;
            }
            const DWORD error = GetLastError();
            if (error == ERROR_INVALID_DATA) {
                next = true;
            } else if (error == ERROR_INSUFFICIENT_BUFFER && required > bufferSize &&
                       round < kNameGrowthRounds &&
                       buffer.Allocate(static_cast<SIZE_T>(required) + 1)) {
                bufferSize = required;
            } else {
                KV_LOG("CDeviceIO::FindAudioFilters",
                       "property %lu failed error=%lu size=%lu, next device",
                       static_cast<unsigned long>(property), static_cast<unsigned long>(error),
                       static_cast<unsigned long>(required));
                return NameRead::Failed;
            }
        }
    }
    return NameRead::Unreadable;
}

void CDeviceIO::CollectFilters(HDEVINFO set, SP_DEVINFO_DATA& device) {
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA filterInterface = {};
        filterInterface.cbSize = sizeof(filterInterface);
        if (!m_devices.SetupDiEnumDeviceInterfaces(set, &device, &kCategoryAudio, index,
                                                   &filterInterface)) {
            return;
        }

        DWORD required = 0;
        m_devices.SetupDiGetDeviceInterfaceDetailA(set, &filterInterface, nullptr, 0, &required,
                                                   nullptr);
        // Never smaller than the header, plus a zero byte the device is not
        // offered, so that the path is terminated whatever the answer.
        SIZE_T bytes = required;
        if (bytes < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
            bytes = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        }
        kv::LocalBuffer detail;
        if (!detail.Allocate(bytes + 1)) {
            KV_LOG("CDeviceIO::FindAudioFilters", "interface %lu: no detail buffer of %lu bytes",
                   static_cast<unsigned long>(index), static_cast<unsigned long>(bytes));
            continue;
        }
        auto* data = detail.As<SP_DEVICE_INTERFACE_DETAIL_DATA_A>();
        data->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (!m_devices.SetupDiGetDeviceInterfaceDetailA(
                set, &filterInterface, data, static_cast<DWORD>(bytes), nullptr, nullptr)) {
            KV_LOG("CDeviceIO::FindAudioFilters", "interface %lu: no detail, error=%lu",
                   static_cast<unsigned long>(index), static_cast<unsigned long>(GetLastError()));
            return;
        }
        const std::string path = data->DevicePath;

        std::string keyPath;
        if (!kv::filter::ParametersKeyPath(filterInterface.InterfaceClassGuid, path, keyPath)) {
            KV_LOG("CDeviceIO::FindAudioFilters", "%s: not a three-part path, left out",
                   path.c_str());
            continue;
        }
        std::string friendlyName;
        if (!ReadFriendlyName(keyPath, friendlyName)) {
            KV_LOG("CDeviceIO::FindAudioFilters", "%s: no usable FriendlyName, left out",
                   path.c_str());
            continue;
        }

        FilterInfo info;
        if (!GetFilterCaps(path.c_str(), info) || (info.Caps & kv::filter::kFilterCapsCapture)) {
            KV_LOG("CDeviceIO::FindAudioFilters", "%s: no render filter information, left out",
                   path.c_str());
            continue;
        }
        info.DevicePath = path;
        info.FriendlyName = friendlyName;
        AsioDrvinfo.push_back(std::move(info));
    }
}

// On false the caller's name is left untouched. An empty string in the registry is accepted and
// gives an empty name.
bool CDeviceIO::ReadFriendlyName(const std::string& keyPath, std::string& name) {
    // Read-only: the key belongs to the system's device-class tree, and a
    // missing one means the interface is left out, not that it is created.
    kv::DeviceRegKey key(m_devices);
    if (m_devices.RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_QUERY_VALUE,
                                key.Receive()) != ERROR_SUCCESS) {
        return false;
    }
    char value[kFriendlyNameBytes] = {};
    DWORD type = 0;
    DWORD size = sizeof(value);
    // A value larger than the buffer makes the query return ERROR_MORE_DATA, so a name that is too
    // long is refused and not cut short.
    if (m_devices.RegQueryValueExA(key.Get(), kFriendlyNameValue, nullptr, &type,
                                   reinterpret_cast<BYTE*>(value), &size) != ERROR_SUCCESS ||
        type != REG_SZ || size > sizeof(value)) {
        return false;
    }
    // A stored string need not carry its terminator; one that fills all 128
    // bytes without one is longer than a record holds.
    const void* end = std::memchr(value, '\0', size);
    // Reduces size to the characters before the first zero. "Speakers" stored with its terminator
    // has size 9 and becomes 8; stored without one, it has size 8, no zero is found, and 8 is
    // kept.
    if (end) {
        size = static_cast<DWORD>(static_cast<const char*>(end) - value);
    } else if (size == sizeof(value)) {
        return false;
    }
    name.assign(value, size);
    return true;
}

// Upper-cases the path inside each record, so DevicePath stays upper-case from here on.
// MainDeviceIdx is an index into AsioDrvinfo and keeps its earlier value when no path matches.
void CDeviceIO::ChooseMainFilter(const PassRule& rule) {
    for (std::size_t index = 0; index < AsioDrvinfo.size(); ++index) {
        std::string& path = AsioDrvinfo[index].DevicePath;
        UpperCase(path);
        // The last match wins.
        if (rule.isMainFilter(path)) {
            MainDeviceIdx = static_cast<std::int32_t>(index);
        }
    }
}

namespace kv::filter {

// Splits the path at backslashes and drops empty pieces. "\\?\hdaudio#a#b#{g}\ref" gives "?",
// "hdaudio#a#b#{g}" and "ref". Any count other than three is refused, and keyPath is written only
// on success.
bool ParametersKeyPath(const GUID& interfaceClass, const std::string& devicePath,
                       std::string& keyPath) {
    std::string parts[3];
    std::size_t count = 0;
    std::size_t begin = 0;
    // When begin equals the size, the remaining piece is empty and is skipped, and begin then
    // moves past the end. A trailing backslash thus adds no part, and an empty path ends with
    // count 0.
    while (begin <= devicePath.size()) {
        std::size_t end = devicePath.find('\\', begin);
        if (end == std::string::npos) {
            end = devicePath.size();
        }
        if (end > begin) {
            // Checked before the store, so a fourth piece is refused instead of being written past
            // the array.
            if (count == 3) {
                return false;
            }
            parts[count++] = devicePath.substr(begin, end - begin);
        }
        begin = end + 1;
    }
    if (count != 3) {
        return false;
    }
    char classText[kGuidTextBytes];
    FormatGuid(interfaceClass, classText);
    // "\\?\<instance>#{class}\<reference>" keeps its parameters under
    // "##?#<instance>#{class}\#<reference>".
    keyPath = kParametersRoot;
    keyPath += classText;
    keyPath += "\\##?#";
    // The first part is not used: its place is taken by the literal "##?#". For the example path
    // the key ends in "\##?#hdaudio#a#b#{g}\#ref\Device Parameters\".
    keyPath += parts[1];
    keyPath += "\\#";
    keyPath += parts[2];
    keyPath += "\\Device Parameters\\";
    return true;
}

} // namespace kv::filter
