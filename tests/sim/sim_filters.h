#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/sim/korvan_protocol.h"
#include "tests/sim/sim_handles.h"
#include "tests/sim/simulated_codec.h"

// Kernel-streaming filters behind device paths, and the opens and property
// requests that reach them.

namespace kv::sim {

// A request as the filter received it.
struct SimRequest {
    GUID set;
    ULONG id;
    ULONG flags;
    DWORD outSize;
    Bytes value; // what a set carried
};

// A kernel-streaming filter behind a device path.
class SimFilter {
public:
    // A get of (set, id) answers these bytes (fewer than asked: a short
    // answer); a set of (set, id) is accepted.
    SimFilter& Answer(const GUID& set, ULONG id, Bytes bytes);
    SimFilter& AnswerDword(const GUID& set, ULONG id, std::uint32_t value);
    // Requests of (set, id) fail with `error`.
    SimFilter& Fail(const GUID& set, ULONG id, DWORD error);
    // Opens succeed `opens` more times, then the filter is gone.
    SimFilter& VanishAfter(int opens);
    // Every request on this path goes to a codec driver interface instead.
    SimFilter& ServeCodec(std::shared_ptr<SimCodecPort> port);

    const std::vector<SimRequest>& Requests() const { return m_requests; }
    // The values of every set of (set, id), in order, as 32-bit words.
    std::vector<std::uint32_t> SetValues(const GUID& set, ULONG id) const;
    int Gets(const GUID& set, ULONG id) const;
    // Whether the filter itself has an answer for (set, id).
    bool Answers(const GUID& set, ULONG id) const { return Find(set, id) != nullptr; }

private:
    friend class SimFilters;
    struct Reply {
        GUID set;
        ULONG id;
        Bytes bytes;
        DWORD error;
    };
    const Reply* Find(const GUID& set, ULONG id) const;

    std::vector<Reply> m_replies;
    std::vector<SimRequest> m_requests;
    int m_opensLeft = -1;
    std::shared_ptr<SimCodecPort> m_codecPort;
};

// The maker's filter as the driver expects it: filter information, a
// capability record (all zero unless given) and the ASIO-active flag.
void AnswerAsMakerFilter(SimFilter& filter, std::int32_t channels, std::uint32_t caps,
                         Bytes record = Bytes(kCapabilityRecordBytes, 0));

// The filters of the machine, by path.
class SimFilters {
public:
    explicit SimFilters(SimHandles& handles) : m_handles(handles) {}
    SimFilters(const SimFilters&) = delete;
    SimFilters& operator=(const SimFilters&) = delete;

    // The filter behind `path` (compared without regard to case, as the
    // object manager does); made on first use.
    SimFilter& Filter(const std::string& path);
    // CreateFileA of a path that is no file and no port device.
    HANDLE Open(const std::string& path, DWORD disposition);
    // `monitorMutexHeld`: whether this process holds the codec's monitor
    // mutex, which a codec behind the filter checks.
    BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                         DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped,
                         bool monitorMutexHeld);
    int OpenHandles() const;
    // Releases a filter handle; false if it is none.
    bool Close(HANDLE handle);

private:
    SimHandles& m_handles;
    std::map<std::string, std::unique_ptr<SimFilter>> m_filters; // by lower-case path
    std::map<std::uintptr_t, SimFilter*> m_filterHandles;
};

} // namespace kv::sim
