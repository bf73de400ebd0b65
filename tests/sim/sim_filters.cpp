// The filters of the simulated machine: kernel-streaming property requests
// on device paths, answered the way a KS filter answers them.

#include "tests/sim/sim_filters.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace kv::sim {
using namespace detail;
namespace {

// The published layout of the request header: set, id, flags.
constexpr DWORD kHeaderBytes = 24;

} // namespace

SimFilter& SimFilter::Answer(const GUID& set, ULONG id, Bytes bytes) {
    m_replies.push_back(Reply{set, id, std::move(bytes), 0});
    return *this;
}

SimFilter& SimFilter::AnswerDword(const GUID& set, ULONG id, std::uint32_t value) {
    Bytes bytes(4);
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return Answer(set, id, std::move(bytes));
}

SimFilter& SimFilter::Fail(const GUID& set, ULONG id, DWORD error) {
    m_replies.push_back(Reply{set, id, {}, error});
    return *this;
}

SimFilter& SimFilter::VanishAfter(int opens) {
    m_opensLeft = opens;
    return *this;
}

SimFilter& SimFilter::ServeCodec(std::shared_ptr<SimCodecPort> port) {
    m_codecPort = std::move(port);
    return *this;
}

const SimFilter::Reply* SimFilter::Find(const GUID& set, ULONG id) const {
    // The latest word on a property wins, so a test can override a default.
    for (auto reply = m_replies.rbegin(); reply != m_replies.rend(); ++reply) {
        if (IsEqualGUID(reply->set, set) && reply->id == id) {
            return &*reply;
        }
    }
    return nullptr;
}

std::vector<std::uint32_t> SimFilter::SetValues(const GUID& set, ULONG id) const {
    std::vector<std::uint32_t> values;
    for (const SimRequest& request : m_requests) {
        if (IsEqualGUID(request.set, set) && request.id == id && request.flags == kFlagSet) {
            std::uint32_t value = 0;
            std::memcpy(&value, request.value.data(),
                        std::min<std::size_t>(4, request.value.size()));
            values.push_back(value);
        }
    }
    return values;
}

int SimFilter::Gets(const GUID& set, ULONG id) const {
    return static_cast<int>(
        std::count_if(m_requests.begin(), m_requests.end(), [&](const SimRequest& request) {
            return IsEqualGUID(request.set, set) && request.id == id && request.flags == kFlagGet;
        }));
}

namespace {

bool AnswersItself(const SimFilter& filter, DWORD code, LPVOID in, DWORD inSize) {
    if (code != kIoctlKsProperty || !in || inSize < kHeaderBytes) {
        return false;
    }
    GUID set = {};
    ULONG id = 0;
    const auto* header = static_cast<const std::uint8_t*>(in);
    std::memcpy(&set, header, sizeof(GUID));
    std::memcpy(&id, header + 16, 4);
    return filter.Answers(set, id);
}

} // namespace

void AnswerAsMakerFilter(SimFilter& filter, std::int32_t channels, std::uint32_t caps,
                         Bytes record) {
    filter
        .AnswerDword(kSetPrivateFilterInfo, kIdFilterChannels, static_cast<std::uint32_t>(channels))
        .AnswerDword(kSetPrivateFilterInfo, kIdFilterCaps, caps)
        .Answer(kSetPrivateDriver, kIdCapabilityRecord, std::move(record))
        .Answer(kSetPrivateAsio, kIdAsioActive, {});
}

SimFilter& SimFilters::Filter(const std::string& path) {
    std::unique_ptr<SimFilter>& filter = m_filters[Lower(path)];
    if (!filter) {
        filter = std::make_unique<SimFilter>();
    }
    return *filter;
}

HANDLE SimFilters::Open(const std::string& path, DWORD disposition) {
    const auto found = m_filters.find(Lower(path));
    if (found == m_filters.end() || found->second->m_opensLeft == 0 ||
        disposition != OPEN_EXISTING) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    SimFilter& filter = *found->second;
    if (filter.m_opensLeft > 0) {
        --filter.m_opensLeft;
    }
    const std::uintptr_t token = m_handles.Next();
    m_filterHandles[token] = &filter;
    return reinterpret_cast<HANDLE>(token);
}

BOOL SimFilters::DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                                 DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped,
                                 bool monitorMutexHeld) {
    const auto open = m_filterHandles.find(reinterpret_cast<std::uintptr_t>(device));
    if (open == m_filterHandles.end()) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    // Without an OVERLAPPED the caller needs the count back.
    if (!overlapped && !returned) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (returned) {
        *returned = 0;
    }
    // A filter that also reaches a codec answers its own properties, as the
    // maker's wave filter does, and hands everything else to the codec.
    if (open->second->m_codecPort && !AnswersItself(*open->second, code, in, inSize)) {
        DWORD ignored = 0;
        return open->second->m_codecPort->Handle(code, in, inSize, out, outSize,
                                                 returned ? returned : &ignored, monitorMutexHeld);
    }
    if (code != kIoctlKsProperty) {
        return Fail(ERROR_INVALID_FUNCTION);
    }
    if (!in || inSize < kHeaderBytes || (outSize != 0 && !out)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    SimRequest request = {};
    const auto* header = static_cast<const std::uint8_t*>(in);
    std::memcpy(&request.set, header, sizeof(GUID));
    std::memcpy(&request.id, header + 16, 4);
    std::memcpy(&request.flags, header + 20, 4);
    request.outSize = outSize;
    if (request.flags == kFlagSet && out) {
        const auto* value = static_cast<const std::uint8_t*>(out);
        request.value.assign(value, value + outSize);
    }
    SimFilter& filter = *open->second;
    filter.m_requests.push_back(request);

    const SimFilter::Reply* reply = filter.Find(request.set, request.id);
    if (!reply) {
        return Fail(ERROR_SET_NOT_FOUND);
    }
    if (reply->error != 0) {
        return Fail(reply->error);
    }
    if (request.flags == kFlagSet) {
        return TRUE;
    }
    if (request.flags != kFlagGet) {
        return Fail(ERROR_NOT_SUPPORTED);
    }
    // A filter refuses a buffer too small for its value; a value shorter
    // than the buffer is the short answer, with the count telling so.
    if (outSize < reply->bytes.size()) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    if (!reply->bytes.empty()) {
        std::memcpy(out, reply->bytes.data(), reply->bytes.size());
    }
    if (returned) {
        *returned = static_cast<DWORD>(reply->bytes.size());
    }
    return TRUE;
}

int SimFilters::OpenHandles() const {
    return static_cast<int>(m_filterHandles.size());
}

bool SimFilters::Close(HANDLE handle) {
    return m_filterHandles.erase(Token(handle)) != 0;
}

} // namespace kv::sim
