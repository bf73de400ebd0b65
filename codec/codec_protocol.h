#pragma once

#include <windows.h>
#include <winioctl.h>

#include <cstdint>

// What travels between codec access and the kernel drivers that serve the
// codec: the private properties, the private control codes and the HD Audio
// verb word.

namespace kv::codec {

// The setup class of sound devices (GUID_DEVCLASS_MEDIA), the interface
// class of audio filters (KSCATEGORY_AUDIO), and the class of the private
// codec-I/O interface.
inline constexpr GUID kDevClassMedia = {
    0x4D36E96C, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
inline constexpr GUID kCategoryAudio = {
    0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID GUID_DEVINTERFACE_PrivateCodecIo = {
    0x405E0FE5, 0x7412, 0x42B0, {0xA2, 0x75, 0xCE, 0xC9, 0xFC, 0x57, 0xBA, 0xEC}};

// The non-PCM (DSD) mode of the codec: SET, a 4-byte mode.
inline constexpr GUID KSPROPSETID_PrivateNonPCM = {
    0x4FE4C73A, 0x0E7A, 0x4E77, {0x90, 0x88, 0x65, 0xC5, 0xC8, 0x7A, 0x78, 0x1F}};
inline constexpr ULONG KSPROPERTY_PRIVATE_NONPCM_MODE = 33;

// The maker's PCI vendor ID as its codecs report it, and the one codec model
// behind which a second codec may answer.
inline constexpr std::uint16_t KORVAN_VENDOR_ID = 0x4B56;
inline constexpr std::uint16_t BRIDGE_HOST_DEVICE_ID = 0x0B50;

// Parameter 0 of node 0 (Vendor ID) and the subsystem ID of node 1, codec
// address 0; the address goes into bits 31..28.
inline constexpr std::uint32_t kVerbVendorId = 0x000F0000;
inline constexpr std::uint32_t kVerbSubsystemId = 0x001F2000;

// Ids of KSPROPSETID_PrivateDriver (filter/private_properties.h) that carry
// codec traffic.
inline constexpr ULONG kPropertyCodecAddress = 23; // GET, 8 bytes, byte 0 the address
inline constexpr ULONG kPropertyCodecVerb = 24;    // SET a verb, GET its response
inline constexpr DWORD kCodecAddressBytes = 8;

// The HD Audio class driver's verb interface: {count = 1, verb} in,
// {unused, response, unused} out.
inline constexpr DWORD IOCTL_KVN_HDA_VERB = CTL_CODE(0x22, 0x001, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Verbs for a codec that sits behind another: 16-byte records in and out.
inline constexpr DWORD IOCTL_KVN_BRIDGE_VERB =
    CTL_CODE(0x22, 0x101, METHOD_BUFFERED, FILE_READ_ACCESS);
static_assert(IOCTL_KVN_HDA_VERB == 0x00220004, "the class driver's verb control code");
static_assert(IOCTL_KVN_BRIDGE_VERB == 0x00224404, "the bridge control code");

struct HdaVerbIn {
    std::uint32_t count;
    std::uint32_t verb;
};
struct HdaVerbOut {
    std::uint32_t unused0;
    std::uint32_t response;
    std::uint32_t unused1;
};
struct BridgeVerbRecord {
    std::uint32_t verb;
    std::uint32_t reserved0;
    std::uint32_t response; // written by the driver
    std::uint32_t reserved1;
};
static_assert(sizeof(HdaVerbIn) == 8 && sizeof(HdaVerbOut) == 12, "class driver verb layout");
static_assert(sizeof(BridgeVerbRecord) == 16, "bridge record layout");

// Verbs with bit 19 set read something back (the Get verbs).
inline constexpr std::uint32_t kVerbReads = 0x00080000;
// A bridged answer of all ones means nobody answered.
inline constexpr std::uint32_t kNoResponse = 0xFFFFFFFF;
// A bit position of 255 leaves that end of the response alone.
inline constexpr std::uint8_t kWholeWord = 255;

// Verb ids (the 4-bit ones carry a 16-bit payload).
inline constexpr std::uint8_t kVerbSetProcessingCoefficient = 0x4;
inline constexpr std::uint8_t kVerbSetCoefficientIndex = 0x5;
inline constexpr std::uint8_t kVerbGetConverterFormat = 0xA;
inline constexpr std::uint8_t kVerbGetProcessingCoefficient = 0xC;
inline constexpr std::uint16_t kVerbGetParameter = 0xF00;
inline constexpr std::uint16_t kVerbGetSubsystemId = 0xF20;

// Codec address 0, node 1 (the audio function group), Get Subsystem ID:
// sent after each coefficient access.
inline constexpr std::uint32_t kSubsystemIdOfFirstCodec = 0x001F2000;

// A verb with a 4-bit id and a 16-bit payload. Only the low 4 bits of the
// address and of the id count.
constexpr std::uint32_t MakeVerb4(std::uint8_t cad, std::uint8_t nid, std::uint8_t verbId,
                                  std::uint16_t payload) {
    return (static_cast<std::uint32_t>(cad & 0xF) << 28) | (static_cast<std::uint32_t>(nid) << 20) |
           (static_cast<std::uint32_t>(verbId & 0xF) << 16) | payload;
}

// A verb with a 12-bit id and an 8-bit payload.
constexpr std::uint32_t MakeVerb12(std::uint8_t cad, std::uint8_t nid, std::uint16_t verbId,
                                   std::uint8_t payload) {
    return (static_cast<std::uint32_t>(cad & 0xF) << 28) | (static_cast<std::uint32_t>(nid) << 20) |
           (static_cast<std::uint32_t>(verbId & 0xFFF) << 8) | payload;
}

// Bits loBit..hiBit of a response, moved down to bit 0. 255 at either end
// leaves that end alone; so does any position past the word (32 and up),
// which a shift could not express.
constexpr std::uint32_t VerbField(std::uint32_t response, std::uint8_t hiBit, std::uint8_t loBit) {
    if (hiBit < 31) {
        response &= (2u << hiBit) - 1u;
    }
    if (loBit < 32) {
        response >>= loBit;
    }
    return response;
}

} // namespace kv::codec
