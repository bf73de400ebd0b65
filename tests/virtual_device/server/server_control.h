#pragma once

// What a test that runs inside the host can do to the server's device: the
// driver it tests holds the device's objects, so the test reaches the device
// through these exports, found with GetProcAddress on the loaded server. Only
// plain C types cross the module boundary.
//
// Every call acts on the one device of the process, the one the server's
// enumerators share, and answers KvVadNoDevice while no object of the server
// is alive (the device and what it recorded go with its last object).

#include <windows.h>
#include <mmreg.h>

// A flow argument: the render or the capture endpoint, or, where a call
// allows it, both.
constexpr LONG KvVadRender = 0;
constexpr LONG KvVadCapture = 1;
constexpr LONG KvVadBothFlows = -1;

// Capture sources other than the generated ramp.
constexpr LONG KvVadCaptureLoopback = 0;
constexpr LONG KvVadCaptureSilence = 1;

// HRESULT_FROM_WIN32(ERROR_NOT_READY).
constexpr HRESULT KvVadNoDevice = static_cast<HRESULT>(0x80070015L);
// HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER).
constexpr HRESULT KvVadBufferTooSmall = static_cast<HRESULT>(0x8007007AL);

// Fields are only ever appended.
struct KvVadStreamStats {
    UINT64 ticks;
    UINT64 frames;    // played (render) or delivered (capture)
    UINT64 underruns; // render periods the client had not filled
    UINT64 overruns;  // capture packets lost because nobody read them
    BOOL running;
    UINT64 refusedGetBuffers; // render GetBuffer calls answered AUDCLNT_E_BUFFER_TOO_LARGE
    UINT64 underrunSlots;     // ping-pong slots that started unfilled and played silence
    UINT64 lateEvents;        // render events the late-period model made late
};

extern "C" {

// While off, the flow's periods still pass but its event is not set.
HRESULT STDAPICALLTYPE KvVadSetSignalling(LONG flow, BOOL on);
// The endpoint stays enumerable but answers "invalidated" from now on.
HRESULT STDAPICALLTYPE KvVadInvalidate(LONG flow);
// Every call of the named kind (a name from the device's call list, such as
// "GetService") on `flow` fails with `result` from now on.
HRESULT STDAPICALLTYPE KvVadFailFromNowOn(const char* call, HRESULT result, LONG flow);
// The next `times` calls of the named kind on `flow` fail with `result`; the
// ones after them work again (a device that fails for a while).
HRESULT STDAPICALLTYPE KvVadFailNext(const char* call, HRESULT result, LONG flow, UINT32 times);
HRESULT STDAPICALLTYPE KvVadClearFaults();
HRESULT STDAPICALLTYPE KvVadCallCount(const char* call, LONG flow, UINT32* count);

HRESULT STDAPICALLTYPE KvVadSetCaptureSource(LONG source);
// The capture endpoint delivers sample `base + frame * step + channel`, its
// low valid bits left-justified in the container, frame counted from the
// stream's first.
HRESULT STDAPICALLTYPE KvVadSetCaptureRamp(UINT32 base, UINT32 step);

// What the render endpoint played since the last clear, interleaved in its
// format. `*size` receives the byte count; a buffer below it gets nothing and
// the call answers KvVadBufferTooSmall. `buffer` may be null to ask the size.
HRESULT STDAPICALLTYPE KvVadRecordedRender(BYTE* buffer, SIZE_T capacity, SIZE_T* size,
                                           WAVEFORMATEXTENSIBLE* format);
HRESULT STDAPICALLTYPE KvVadClearRecording();
// Frames the capture endpoint padded with silence because the render frame of
// the same index had not been played (or was no longer held).
HRESULT STDAPICALLTYPE KvVadLoopbackStarvedFrames(UINT64* frames);

// Endpoint notifications, for KvVadNotify.
constexpr LONG KvVadDefaultChanged = 0;
constexpr LONG KvVadStateChanged = 1;
constexpr LONG KvVadAdded = 2;
constexpr LONG KvVadRemoved = 3;

// A new endpoint `id` (named `friendlyName` when given) becomes the flow's
// default; the former one stays plugged in with its streams.
HRESULT STDAPICALLTYPE KvVadChangeDefault(LONG flow, const wchar_t* id,
                                          const wchar_t* friendlyName);
// Sends one notification to every registered client on the device's
// notifying thread and returns once they all returned: `flow` and `role` (an
// ERole) for KvVadDefaultChanged, whose `id` may be null (no default any
// more); `state` for KvVadStateChanged.
HRESULT STDAPICALLTYPE KvVadNotify(LONG kind, LONG flow, LONG role, const wchar_t* id, DWORD state);
// Clients registered for notifications now.
HRESULT STDAPICALLTYPE KvVadNotificationClients(UINT32* count);

// The stream holding the endpoint now; KvVadNoDevice also when there is none.
HRESULT STDAPICALLTYPE KvVadGetStreamStats(LONG flow, KvVadStreamStats* stats);

} // extern "C"
