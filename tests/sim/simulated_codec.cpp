/*
 * Answers HD Audio verbs as a bus of codecs would, behind three kinds of driver interface. A
 * request enters at SimCodecPort::Handle, which checks the code against the route; the chosen
 * handler checks the buffers, logs the request and sends the verb on, and SimCodec::Execute
 * answers it from the codec's maps. State lasts between calls: a coefficient access uses the index
 * selected earlier on the same node, and a property get returns whatever response was stored last.
 * Callers must therefore select before they access and keep a property set and its get together.
 */
#include "tests/sim/simulated_codec.h"

#include "tests/sim/korvan_protocol.h"

#include <algorithm>
#include <cstring>

namespace kv::sim {
namespace {

// Returns false so that a handler can set the error and leave in one return statement.
bool Fail(DWORD error) {
    SetLastError(error);
    return false;
}

// Copies instead of casting, because the offset into a caller's buffer need not be aligned. The
// caller must have checked that four bytes are there.
std::uint32_t Word(const void* bytes, std::size_t offset) {
    std::uint32_t value = 0;
    std::memcpy(&value, static_cast<const std::uint8_t*>(bytes) + offset, 4);
    return value;
}

void PutWord(void* bytes, std::size_t offset, std::uint32_t value) {
    std::memcpy(static_cast<std::uint8_t*>(bytes) + offset, &value, 4);
}

// The mailbox registers of node 0x20, as the bridge-host codec lays them out.
constexpr std::uint8_t kMailboxNode = 0x20;
// The mailbox runs only when kMode holds kPassThrough and kStart is written to kControl.
constexpr std::uint16_t kMode = 0x22;
constexpr std::uint16_t kVerbLow = 0x23;
constexpr std::uint16_t kControl = 0x26;
constexpr std::uint16_t kResponseHigh = 0x27;
constexpr std::uint16_t kResponseLow = 0x28;
constexpr std::uint16_t kVerbHigh = 0x89;
constexpr std::uint16_t kPassThrough = 0x001C;
constexpr std::uint16_t kStart = 0xA03F;
// This bit is clear in kStart, so a busy control register reads 0xE03F and an idle one 0xA03F.
constexpr std::uint16_t kBusy = 0x4000;

} // namespace

// Looks up with find, so reading a register that was never written gives 0 and adds no entry to
// the map.
std::uint16_t SimCodec::Coefficient(std::uint8_t nid, std::uint16_t index) const {
    const auto node = coefficients.find(nid);
    if (node == coefficients.end()) {
        return 0;
    }
    const auto value = node->second.find(index);
    return value == node->second.end() ? 0 : value->second;
}

// The mailbox control register is answered from the busy counter, not from its stored value. With
// mailboxBusyReads at 2, two reads after a start give 0xE03F and the third gives 0xA03F.
std::uint16_t SimCodec::ReadCoefficient(std::uint8_t nid) {
    const std::uint16_t index = m_coefIndex[nid];
    if (nid == kMailboxNode && index == kControl) {
        if (m_mailboxBusy != 0) {
            // A negative count is never decremented, which is what keeps the mailbox busy for
            // ever.
            if (m_mailboxBusy > 0) {
                --m_mailboxBusy;
            }
            return static_cast<std::uint16_t>(kStart | kBusy);
        }
        return static_cast<std::uint16_t>(kStart & ~kBusy);
    }
    return Coefficient(nid, index);
}

// Stores the value first and then decides whether it starts the mailbox. The mode and both verb
// halves must already be written, since the start uses them as they stand.
void SimCodec::WriteCoefficient(std::uint8_t nid, std::uint16_t value) {
    const std::uint16_t index = m_coefIndex[nid];
    coefficients[nid][index] = value;
    if (nid != kMailboxNode || index != kControl || value != kStart ||
        Coefficient(nid, kMode) != kPassThrough) {
        return;
    }
    const std::uint32_t verb = (static_cast<std::uint32_t>(Coefficient(nid, kVerbHigh)) << 16) |
                               Coefficient(nid, kVerbLow);
    // All ones stands for no answer, whether there is no codec behind or it stays silent.
    std::uint32_t response = 0xFFFFFFFF;
    if (behind) {
        response = behind->Execute(verb).value_or(0xFFFFFFFF);
    }
    // The response is in place at once; the counter delays only what the control register shows.
    coefficients[nid][kResponseHigh] = static_cast<std::uint16_t>(response >> 16);
    coefficients[nid][kResponseLow] = static_cast<std::uint16_t>(response & 0xFFFF);
    m_mailboxBusy = mailboxBusyReads;
}

// Logs the verb before anything else, so silent and garbage answers are still counted. A verb
// listed as silent stays silent even when garbage is set.
std::optional<std::uint32_t> SimCodec::Execute(std::uint32_t verb) {
    m_verbs.push_back(verb);
    if (silentVerbs.count(verb)) {
        return std::nullopt;
    }
    if (garbage) {
        return *garbage;
    }
    // The address in the top four bits is ignored here. For example 0x02050026 gives node 0x20, id
    // 5 and payload 0x0026, which selects coefficient 0x26.
    const auto nid = static_cast<std::uint8_t>((verb >> 20) & 0xFF);
    const unsigned id4 = (verb >> 16) & 0xF;
    // These two ids begin a 12-bit id with an 8-bit payload: 0x000F0002 splits into node 0, id
    // 0xF00 and payload 0x02. Other ids are 4 bits wide with a 16-bit payload.
    if (id4 == 0x7 || id4 == 0xF) {
        const unsigned id12 = (verb >> 8) & 0xFFF;
        const unsigned payload = verb & 0xFF;
        if (id12 == 0xF00) {
            switch (payload) {
            case 0x00:
                return nid == 0 ? vendorDevice : 0;
            case 0x02:
                return nid == 0 ? 0x00100100u : 0;
            default:
                return 0;
            }
        }
        if (id12 == 0xF20) {
            return nid == 1 ? subsystem : 0;
        }
        return 0;
    }
    const auto payload = static_cast<std::uint16_t>(verb & 0xFFFF);
    switch (id4) {
    case 0x2:
        converterFormat[nid] = payload;
        return 0;
    case 0xA: {
        // The outside source wins over a format set by verb; when it returns none, the stored
        // format answers.
        if (converterSource) {
            if (const std::optional<std::uint16_t> programmed = converterSource(nid)) {
                return *programmed;
            }
        }
        const auto format = converterFormat.find(nid);
        return format == converterFormat.end() ? 0u : format->second;
    }
    case 0x5:
        // The index stays until the next select and does not advance, so a read after a write
        // reaches the same register.
        m_coefIndex[nid] = payload;
        return 0;
    case 0xD:
        return m_coefIndex[nid];
    case 0x4:
        WriteCoefficient(nid, payload);
        return 0;
    case 0xC:
        return ReadCoefficient(nid);
    default:
        return 0;
    }
}

// Packs the base, multiplier, divisor, sample size and channels into one word. 96000 Hz, 24 bits
// and 2 channels match at multiplier 2 and divisor 1, giving 0x0800 + 0x0030 + 0x0001 = 0x0831.
std::optional<std::uint16_t> HdaStreamFormat(DWORD rate, WORD bits, WORD channels) {
    std::uint16_t size = 0;
    switch (bits) {
    case 8:
        size = 0;
        break;
    case 16:
        size = 1;
        break;
    case 20:
        size = 2;
        break;
    case 24:
        size = 3;
        break;
    case 32:
        size = 4;
        break;
    default:
        return std::nullopt;
    }
    // The field holds the count minus one in four bits, hence 1 to 16.
    if (channels < 1 || channels > 16) {
        return std::nullopt;
    }
    for (const DWORD base : {48000u, 44100u}) {
        for (DWORD div = 1; div <= 8; ++div) {
            for (DWORD mult = 1; mult <= 4; ++mult) {
                // Comparing products avoids a rounded division: 11025 Hz matches as 44100 * 1 ==
                // 11025 * 4. The smallest divisor is tried first, so 48000 Hz becomes 1/1 and not
                // 2/2.
                if (base * mult != rate * div) {
                    continue;
                }
                return static_cast<std::uint16_t>((base == 44100 ? 0x4000 : 0) |
                                                  ((mult - 1) << 11) | ((div - 1) << 8) |
                                                  (size << 4) | (channels - 1));
            }
        }
    }
    return std::nullopt;
}

// Throws for an address of 16 or more. Adding an address again replaces the codec there, so a
// reference from the earlier call must no longer be used.
SimCodec& SimCodecBus::Add(unsigned address) {
    m_codecs.at(address) = std::make_shared<SimCodec>();
    return *m_codecs[address];
}

SimCodec* SimCodecBus::At(unsigned address) {
    return address < m_codecs.size() ? m_codecs[address].get() : nullptr;
}

// The top four bits give 0 to 15, which always fits the array. An empty address and a silent codec
// both come back as none.
std::optional<std::uint32_t> SimCodecBus::Send(std::uint32_t verb) {
    SimCodec* codec = At(verb >> 28);
    if (!codec) {
        return std::nullopt;
    }
    return codec->Execute(verb);
}

// Overwrites the stored response without logging a request, so a property get that follows reads
// the neighbour's answer.
void SimCodecPort::NeighbourSetVerb(std::uint32_t verb) {
    m_lastResponse = m_bus->Send(verb).value_or(0xFFFFFFFF);
}

// Requests are logged before they are sent, so verbs that got no response are listed too.
std::vector<std::uint32_t> SimCodecPort::Verbs() const {
    std::vector<std::uint32_t> verbs;
    for (const SimPortRequest& request : m_requests) {
        const bool carriesVerb = request.code == kIoctlHdaVerb ||
                                 request.code == kIoctlBridgeVerb ||
                                 (request.id == kIdCodecVerb && request.flags == kFlagSet);
        if (carriesVerb) {
            verbs.push_back(request.verb);
        }
    }
    return verbs;
}

int SimCodecPort::RequestsWithoutMutex() const {
    return static_cast<int>(
        std::count_if(m_requests.begin(), m_requests.end(), [](const SimPortRequest& request) {
            // The address query alone is meant to go without it.
            return !request.locked && request.id != kIdCodecAddress;
        }));
}

// Requests refused here for their route or code are not logged.
BOOL SimCodecPort::Handle(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                          DWORD* returned, bool locked) {
    switch (code) {
    case kIoctlKsProperty:
        if (route == SimRoute::ClassDriver) {
            return Fail(ERROR_INVALID_FUNCTION);
        }
        return Property(in, inSize, out, outSize, returned, locked);
    case kIoctlHdaVerb:
        if (route != SimRoute::ClassDriver) {
            return Fail(ERROR_INVALID_FUNCTION);
        }
        return ClassVerb(in, inSize, out, outSize, returned, locked);
    case kIoctlBridgeVerb:
        if (route != SimRoute::MakerDriver) {
            return Fail(ERROR_INVALID_FUNCTION);
        }
        return Bridge(in, inSize, out, outSize, returned, locked);
    default:
        return Fail(ERROR_INVALID_FUNCTION);
    }
}

// The input holds the set GUID in bytes 0 to 15, the id at 16 and the flags at 20. The request is
// logged before the set is checked, so unknown sets show up in Requests.
BOOL SimCodecPort::Property(const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                            bool locked) {
    if (!in || inSize < 24 || !out) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    GUID set;
    std::memcpy(&set, in, sizeof(set));
    const std::uint32_t id = Word(in, 16);
    const std::uint32_t flags = Word(in, 20);
    SimPortRequest request = {kIoctlKsProperty, id, flags, 0, locked};
    // On a set, the output buffer carries the value in.
    if (flags == kFlagSet && outSize >= 4) {
        request.verb = Word(out, 0);
    }
    m_requests.push_back(request);
    if (IsEqualGUID(set, kSetPrivateNonPcm) && id == kIdNonPcmMode) {
        if (flags != kFlagSet || outSize < 4) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        if (nonPcmFails) {
            return Fail(ERROR_GEN_FAILURE);
        }
        nonPcmModes.push_back(request.verb);
        return TRUE;
    }
    if (!IsEqualGUID(set, kSetPrivateDriver)) {
        return Fail(ERROR_SET_NOT_FOUND);
    }
    if (id == kIdCodecAddress && flags == kFlagGet && route == SimRoute::MakerDriver) {
        if (addressFails) {
            return Fail(ERROR_GEN_FAILURE);
        }
        if (outSize < 8) {
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        auto* bytes = static_cast<std::uint8_t*>(out);
        // The address takes byte 0 and the tail the other seven. All eight are written even when a
        // short answer is reported.
        bytes[0] = codecAddress;
        std::copy(addressTail.begin(), addressTail.end(), bytes + 1);
        *returned = shortAnswers ? 0 : 8;
        return TRUE;
    }
    if (id != kIdCodecVerb || outSize < 4) {
        return Fail(id == kIdCodecVerb ? ERROR_INSUFFICIENT_BUFFER : ERROR_NOT_FOUND);
    }
    if (flags == kFlagSet) {
        const std::optional<std::uint32_t> response = m_bus->Send(request.verb);
        // A failed send leaves the previous response stored, and a later get would return it.
        if (!response) {
            return Fail(ERROR_IO_DEVICE);
        }
        m_lastResponse = *response;
        return TRUE;
    }
    if (flags == kFlagGet) {
        if (responseReadFails) {
            return Fail(ERROR_IO_DEVICE);
        }
        PutWord(out, 0, m_lastResponse);
        *returned = shortAnswers ? 2 : 4;
        return TRUE;
    }
    return Fail(ERROR_NOT_SUPPORTED);
}

// Takes two words, a leading 1 and the verb, and returns three with the response in the middle.
BOOL SimCodecPort::ClassVerb(const void* in, DWORD inSize, void* out, DWORD outSize,
                             DWORD* returned, bool locked) {
    if (!in || inSize < 8 || !out || outSize < 12 || Word(in, 0) != 1) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const std::uint32_t verb = Word(in, 4);
    m_requests.push_back(SimPortRequest{kIoctlHdaVerb, 0, 0, verb, locked});
    const std::optional<std::uint32_t> response = m_bus->Send(verb);
    if (!response) {
        return Fail(ERROR_IO_DEVICE);
    }
    PutWord(out, 0, 0);
    PutWord(out, 4, *response);
    PutWord(out, 8, 0);
    *returned = shortAnswers ? 4 : 12;
    return TRUE;
}

// Handles a batch of 16-byte records, the verb at offset 0 and the response at offset 8, so 32
// bytes carry two verbs. No write touches a later verb, so input and output may share a buffer.
BOOL SimCodecPort::Bridge(const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                          bool locked) {
    if (!in || !out || inSize == 0 || inSize % 16 != 0 || outSize < inSize) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    for (DWORD offset = 0; offset < inSize; offset += 16) {
        const std::uint32_t verb = Word(in, offset);
        m_requests.push_back(SimPortRequest{kIoctlBridgeVerb, 0, 0, verb, locked});
        SimCodec* host = m_bus->At(verb >> 28);
        std::uint32_t response = 0xFFFFFFFF;
        // The address names the host, but the verb runs on the codec behind it and does not enter
        // the host's log. A missing answer fills in all ones and the batch goes on.
        if (host && host->behind) {
            response = host->behind->Execute(verb).value_or(0xFFFFFFFF);
        }
        PutWord(out, offset + 8, response);
    }
    *returned = shortAnswers ? inSize - 8 : inSize;
    return TRUE;
}

} // namespace kv::sim
