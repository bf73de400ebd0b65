/*
 * Exported C functions through which a test steers and inspects the running virtual device. Each
 * one checks its arguments, if it has any to check, and then passes a lambda to OnDevice, which
 * finds the live SystemCore or returns KvVadNoDevice. Bad arguments are therefore reported even
 * when no device exists. The state lives in the core and the objects it hands out (faults, cable,
 * streams, notifications); nothing is kept here. Counts and statistics are zeroed before the
 * device is looked up, so a failed call leaves no stale numbers in them.
 */
#include "tests/virtual_device/server/server_control.h"

#include "tests/virtual_device/com_object.h"
#include "tests/virtual_device/server/server_core.h"
#include "tests/virtual_device/stream.h"

#include <cstring>
#include <optional>

namespace {

using kv::vad::Call;
using kv::vad::Flow;
using kv::vad::SystemCore;

// Leaves flow untouched for an unknown value, so callers must test the result before using it.
bool ToFlow(LONG value, Flow& flow) {
    if (value == KvVadRender) {
        flow = Flow::Render;
        return true;
    }
    if (value == KvVadCapture) {
        flow = Flow::Capture;
        return true;
    }
    return false;
}

// An empty optional stands for both flows, which is how the fault rules and counts receive it.
// KvVadBothFlows is accepted only here; the functions that call ToFlow directly refuse it.
bool ToOptionalFlow(LONG value, std::optional<Flow>& flow) {
    if (value == KvVadBothFlows) {
        flow.reset();
        return true;
    }
    Flow one = Flow::Render;
    if (!ToFlow(value, one)) {
        return false;
    }
    flow = one;
    return true;
}

// Finds the call by comparing with the name CallName gives each one, so the match is exact and
// case-sensitive. It relies on the Call values running from 0 to kCallCount - 1 without gaps.
bool ToCall(const char* name, Call& call) {
    if (!name) {
        return false;
    }
    for (std::size_t i = 0; i < kv::vad::kCallCount; ++i) {
        if (std::strcmp(name, kv::vad::CallName(static_cast<Call>(i))) == 0) {
            call = static_cast<Call>(i);
            return true;
        }
    }
    return false;
}

// Runs `body` on the live device, with no exception leaving the export.
template <typename F> HRESULT OnDevice(F&& body) noexcept {
    return kv::vad::Guarded([&]() -> HRESULT {
        // Holding the shared_ptr keeps the core alive until body returns, even if the server drops
        // its own reference meanwhile. Nothing passed as body should keep the reference beyond
        // that.
        const std::shared_ptr<SystemCore> core = kv::vad::LiveServerCore();
        if (!core) {
            return KvVadNoDevice;
        }
        return body(*core);
    });
}

} // namespace

extern "C" HRESULT STDAPICALLTYPE KvVadSetSignalling(LONG flow, BOOL on) {
    Flow which = Flow::Render;
    if (!ToFlow(flow, which)) {
        return E_INVALIDARG;
    }
    return OnDevice([&](SystemCore& core) {
        core.SetSignalling(which, on != FALSE);
        return S_OK;
    });
}

extern "C" HRESULT STDAPICALLTYPE KvVadInvalidate(LONG flow) {
    Flow which = Flow::Render;
    if (!ToFlow(flow, which)) {
        return E_INVALIDARG;
    }
    return OnDevice([&](SystemCore& core) {
        core.Invalidate(which);
        return S_OK;
    });
}

// Adds a rule with 0 where KvVadFailNext puts its number of times. The rule is added to those
// already there; KvVadClearFaults removes them.
extern "C" HRESULT STDAPICALLTYPE KvVadFailFromNowOn(const char* call, HRESULT result, LONG flow) {
    Call which = Call::Initialize;
    std::optional<Flow> flows;
    if (!ToCall(call, which) || !ToOptionalFlow(flow, flows)) {
        return E_INVALIDARG;
    }
    return OnDevice([&](SystemCore& core) {
        core.Faults().Add(kv::vad::FaultRule{which, result, flows, 0, 0});
        return S_OK;
    });
}

extern "C" HRESULT STDAPICALLTYPE KvVadFailNext(const char* call, HRESULT result, LONG flow,
                                                UINT32 times) {
    Call which = Call::Initialize;
    std::optional<Flow> flows;
    // Zero times is refused because it would build the very rule KvVadFailFromNowOn adds, one
    // without a count.
    if (times == 0 || !ToCall(call, which) || !ToOptionalFlow(flow, flows)) {
        return E_INVALIDARG;
    }
    return OnDevice([&](SystemCore& core) {
        core.Faults().Add(kv::vad::FaultRule{which, result, flows, 0, times});
        return S_OK;
    });
}

extern "C" HRESULT STDAPICALLTYPE KvVadClearFaults() {
    return OnDevice([](SystemCore& core) {
        core.Faults().Clear();
        return S_OK;
    });
}

// With KvVadBothFlows the count is asked for without a flow. Unknown names and a missing device
// return an error and leave 0 in count.
extern "C" HRESULT STDAPICALLTYPE KvVadCallCount(const char* call, LONG flow, UINT32* count) {
    if (!count) {
        return E_POINTER;
    }
    *count = 0;
    Call which = Call::Initialize;
    std::optional<Flow> flows;
    if (!ToCall(call, which) || !ToOptionalFlow(flow, flows)) {
        return E_INVALIDARG;
    }
    return OnDevice([&](SystemCore& core) {
        *count = core.Faults().Count(which, flows);
        return S_OK;
    });
}

extern "C" HRESULT STDAPICALLTYPE KvVadSetCaptureSource(LONG source) {
    if (source != KvVadCaptureLoopback && source != KvVadCaptureSilence) {
        return E_INVALIDARG;
    }
    return OnDevice([&](SystemCore& core) {
        // Neither of these sources needs a generator, so null is passed in its place. Ramps are
        // set through KvVadSetCaptureRamp.
        core.SetCaptureSource(source == KvVadCaptureLoopback ? kv::vad::CaptureSource::Loopback
                                                             : kv::vad::CaptureSource::Silence,
                              nullptr);
        return S_OK;
    });
}

// Makes capture deliver numbers a test can predict: the sample of frame n, channel c is base + n *
// step + c. With base 100 and step 10, frame 3 holds 130 in channel 0 and 131 in channel 1. The
// generator copies base and step because it runs after this call has returned.
extern "C" HRESULT STDAPICALLTYPE KvVadSetCaptureRamp(UINT32 base, UINT32 step) {
    return OnDevice([&](SystemCore& core) {
        core.SetCaptureSource(
            kv::vad::CaptureSource::Generator,
            [base, step](BYTE* data, UINT32 frames, const kv::vad::StreamFormat& format,
                         UINT64 firstFrame) {
                const unsigned bytes = format.containerBits / 8u;
                // Keeps the shifts below under 32 bits, beyond which they are undefined, and the
                // copy within the 4-byte container. For other formats the buffer is left as it
                // came.
                if (bytes == 0 || bytes > 4 || format.validBits == 0 || format.validBits > 32) {
                    return;
                }
                for (UINT32 f = 0; f < frames; ++f) {
                    // Counting from firstFrame continues the ramp from one buffer to the next. The
                    // arithmetic is unsigned 32-bit, so long runs wrap instead of overflowing.
                    const auto frame = static_cast<UINT32>(firstFrame + f);
                    for (WORD c = 0; c < format.channels; ++c) {
                        // Left-justified in 32 bits, then the container's
                        // upper bytes in little-endian order.
                        const UINT32 value = (base + frame * step + c) << (32u - format.validBits);
                        // For 131 in 16/16 bits, value is 0x00830000 and container 0x83, stored as
                        // 83 00. In 24/32 bits both are 0x00008300, stored as 00 83 00 00.
                        const UINT32 container = value >> (32u - 8u * bytes);
                        std::memcpy(data + static_cast<std::size_t>(f) * format.blockAlign +
                                        static_cast<std::size_t>(c) * bytes,
                                    &container, bytes);
                    }
                }
            });
        return S_OK;
    });
}

// Meant to be called twice: first with a null buffer for the size in bytes, then with a buffer of
// that capacity. The size and, if asked for, the format are also filled in when the buffer is too
// small, so the caller can allocate again and retry.
extern "C" HRESULT STDAPICALLTYPE KvVadRecordedRender(BYTE* buffer, SIZE_T capacity, SIZE_T* size,
                                                      WAVEFORMATEXTENSIBLE* format) {
    if (!size) {
        return E_POINTER;
    }
    *size = 0;
    return OnDevice([&](SystemCore& core) {
        // One local Recording serves the size, the format and the bytes, so the three belong
        // together within a call. A recording that has grown since the size was asked for gives
        // KvVadBufferTooSmall.
        const kv::vad::Recording recording = core.Cable().Recorded();
        *size = recording.bytes.size();
        if (format) {
            *format = recording.format;
        }
        if (!buffer) {
            return S_OK;
        }
        if (capacity < recording.bytes.size()) {
            return KvVadBufferTooSmall;
        }
        // An empty vector may have a null data(), which memcpy must not be given even for zero
        // bytes.
        if (!recording.bytes.empty()) {
            std::memcpy(buffer, recording.bytes.data(), recording.bytes.size());
        }
        return S_OK;
    });
}

extern "C" HRESULT STDAPICALLTYPE KvVadClearRecording() {
    return OnDevice([](SystemCore& core) {
        core.Cable().ClearRecording();
        return S_OK;
    });
}

extern "C" HRESULT STDAPICALLTYPE KvVadLoopbackStarvedFrames(UINT64* frames) {
    if (!frames) {
        return E_POINTER;
    }
    *frames = 0;
    return OnDevice([&](SystemCore& core) {
        *frames = core.Cable().StarvedFrames();
        return S_OK;
    });
}

extern "C" HRESULT STDAPICALLTYPE KvVadGetStreamStats(LONG flow, KvVadStreamStats* stats) {
    if (!stats) {
        return E_POINTER;
    }
    *stats = KvVadStreamStats{};
    Flow which = Flow::Render;
    if (!ToFlow(flow, which)) {
        return E_INVALIDARG;
    }
    return OnDevice([&](SystemCore& core) {
        const std::shared_ptr<kv::vad::Stream> stream = core.ActiveStream(which);
        if (!stream) {
            // The same code as for a missing device: the caller cannot tell the two apart, and
            // stats stays zeroed in both cases.
            return KvVadNoDevice;
        }
        // The fields are copied by position below, so their order must follow the declaration of
        // KvVadStreamStats.
        const kv::vad::StreamStats s = stream->Stats();
        *stats = KvVadStreamStats{s.ticks,         s.frames,    s.underruns,
                                  s.overruns,      s.running,   s.refusedGetBuffers,
                                  s.underrunSlots, s.lateEvents};
        return S_OK;
    });
}

extern "C" HRESULT STDAPICALLTYPE KvVadChangeDefault(LONG flow, const wchar_t* id,
                                                     const wchar_t* friendlyName) {
    Flow which = Flow::Render;
    if (!ToFlow(flow, which) || !id) {
        return E_INVALIDARG;
    }
    return OnDevice([&](SystemCore& core) {
        // Starts from a copy of the current endpoint, so the new default keeps its formats and
        // periods and differs only in the id and, if one is given, the friendly name.
        kv::vad::EndpointConfig config = core.Endpoint(which);
        config.id = id;
        if (friendlyName) {
            config.friendlyName = friendlyName;
        }
        core.ChangeDefault(which, config);
        return S_OK;
    });
}

// Delivers a made-up endpoint notice to the registered clients without changing any endpoint. Flow
// and role are checked and used only for a changed default, state only for a changed state; other
// kinds ignore them.
extern "C" HRESULT STDAPICALLTYPE KvVadNotify(LONG kind, LONG flow, LONG role, const wchar_t* id,
                                              DWORD state) {
    using Kind = kv::vad::EndpointNotice::Kind;
    kv::vad::EndpointNotice notice;
    switch (kind) {
    case KvVadDefaultChanged: {
        Flow which = Flow::Render;
        if (!ToFlow(flow, which) || role < eConsole || role > eCommunications) {
            return E_INVALIDARG;
        }
        notice.kind = Kind::DefaultChanged;
        // The notice carries the Windows data flow (eRender or eCapture), not the device's own
        // Flow.
        notice.flow = which == Flow::Render ? eRender : eCapture;
        notice.role = static_cast<ERole>(role);
        break;
    }
    case KvVadStateChanged:
        notice.kind = Kind::StateChanged;
        notice.state = state;
        break;
    case KvVadAdded:
        notice.kind = Kind::Added;
        break;
    case KvVadRemoved:
        notice.kind = Kind::Removed;
        break;
    default:
        return E_INVALIDARG;
    }
    // Only a changed default may come without an id, which is how Windows reports that no default
    // device is left.
    if (!id && kind != KvVadDefaultChanged) {
        return E_INVALIDARG;
    }
    return OnDevice([&](SystemCore& core) {
        // Records whether there was an id at all, since a null one is stored as empty text and
        // would otherwise look like an empty id.
        notice.hasId = id != nullptr;
        notice.id = id ? id : L"";
        core.Notifications().Deliver(notice);
        return S_OK;
    });
}

extern "C" HRESULT STDAPICALLTYPE KvVadNotificationClients(UINT32* count) {
    if (!count) {
        return E_POINTER;
    }
    *count = 0;
    return OnDevice([&](SystemCore& core) {
        *count = static_cast<UINT32>(core.Notifications().Registered());
        return S_OK;
    });
}
