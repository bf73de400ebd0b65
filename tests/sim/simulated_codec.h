#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

// A simulated HD Audio codec bus and the driver interfaces in front of it,
// modelled on the HD Audio verb set and on the maker's private requests,
// not on the driver's code.

namespace kv::sim {

inline constexpr ULONG kIdCodecAddress = 23;
inline constexpr ULONG kIdCodecVerb = 24;
inline constexpr DWORD kIoctlHdaVerb = 0x00220004;
inline constexpr DWORD kIoctlBridgeVerb = 0x00224404;

// One codec: parameters, converter formats, processing coefficients, and a
// coefficient mailbox on node 0x20 that passes verbs to a codec behind it.
class SimCodec {
public:
    std::uint32_t vendorDevice = 0x10EC0299;
    std::uint32_t subsystem = 0x10280A2E;
    // Answers this word to every verb.
    std::optional<std::uint32_t> garbage;
    // Verbs (exact words) that get no response at all.
    std::set<std::uint32_t> silentVerbs;
    std::map<std::uint8_t, std::uint16_t> converterFormat;
    // Where a converter's format comes from when something outside the codec
    // programs it (an audio driver opening a stream); none falls back to
    // converterFormat.
    std::function<std::optional<std::uint16_t>(std::uint8_t nid)> converterSource;
    std::map<std::uint8_t, std::map<std::uint16_t, std::uint16_t>> coefficients;
    // The second codec reached through the bridge and the mailbox.
    std::shared_ptr<SimCodec> behind;
    // Reads of the mailbox control that still show it busy after a start;
    // -1 keeps it busy for ever.
    int mailboxBusyReads = 2;

    // The response, or none when the codec stays silent.
    std::optional<std::uint32_t> Execute(std::uint32_t verb);
    const std::vector<std::uint32_t>& Verbs() const { return m_verbs; }
    std::uint16_t Coefficient(std::uint8_t nid, std::uint16_t index) const;

private:
    std::uint16_t ReadCoefficient(std::uint8_t nid);
    void WriteCoefficient(std::uint8_t nid, std::uint16_t value);

    std::map<std::uint8_t, std::uint16_t> m_coefIndex;
    int m_mailboxBusy = 0;
    std::vector<std::uint32_t> m_verbs;
};

// The converter format word an HD Audio driver programs for a stream:
// 48000 or 44100 Hz base, multiplier 1 to 4, divisor 1 to 8, sample size and
// channels. None for a stream the layout cannot express.
std::optional<std::uint16_t> HdaStreamFormat(DWORD rate, WORD bits, WORD channels);

// The codecs of one HD Audio link, by address 0 to 14.
class SimCodecBus {
public:
    SimCodec& Add(unsigned address);
    SimCodec* At(unsigned address);
    // Routes by the verb's codec address; none when nobody answers.
    std::optional<std::uint32_t> Send(std::uint32_t verb);

private:
    std::array<std::shared_ptr<SimCodec>, 16> m_codecs;
};

enum class SimRoute {
    MakerDriver, // property 23 and 24, and the bridge records
    UsbDriver,   // property 24
    ClassDriver, // IOCTL_KVN_HDA_VERB
};

struct SimPortRequest {
    DWORD code;
    ULONG id;    // property id, 0 for the private codes
    ULONG flags; // property flags, 0 for the private codes
    std::uint32_t verb;
    // Whether the caller held the codec mutex at the time.
    bool locked;
};

// A driver interface that carries verbs to a codec bus.
class SimCodecPort {
public:
    SimCodecPort(SimCodecBus& bus, SimRoute kind, std::uint8_t address = 0)
        : m_bus(&bus), route(kind), codecAddress(address) {}

    // Requests from another process through the same driver (no seam).
    void NeighbourSetVerb(std::uint32_t verb);

    // Handles one DeviceIoControl; sets the last error on failure.
    BOOL Handle(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                bool locked);

    const std::vector<SimPortRequest>& Requests() const { return m_requests; }
    // Every verb this port carried to the codecs for this process.
    std::vector<std::uint32_t> Verbs() const;
    int RequestsWithoutMutex() const;

private:
    BOOL Property(const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                  bool locked);
    BOOL ClassVerb(const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                   bool locked);
    BOOL Bridge(const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                bool locked);

    SimCodecBus* m_bus;
    std::vector<SimPortRequest> m_requests;
    std::uint32_t m_lastResponse = 0;

public:
    SimRoute route;
    // What property 23 reports.
    std::uint8_t codecAddress;
    std::array<std::uint8_t, 7> addressTail = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    bool addressFails = false;
    // Answers carry fewer bytes than their layout.
    bool shortAnswers = false;
    // A verb goes out, but reading its response back fails.
    bool responseReadFails = false;
    // Every non-PCM mode set on this interface, in order.
    std::vector<std::uint32_t> nonPcmModes;
    bool nonPcmFails = false;
};

} // namespace kv::sim
