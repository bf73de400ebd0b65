#include "transfer/sample_transfer.h"

#include "transfer/float_conversion.h"
#include "transfer/sample_transfer_sse2.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kv::transfer {

namespace {

// Samples go through memcpy into integers: the buffers have no alignment
// promise and are byte arrays, and the compiler turns these into plain
// (vectorisable) loads and stores. Windows runs little-endian only, so an
// integer's memory image is the device's byte order.
template <typename T> T Load(const BYTE* p) {
    T value;
    std::memcpy(&value, p, sizeof(value));
    return value;
}

template <typename T> void Store(BYTE* p, T value) {
    std::memcpy(p, &value, sizeof(value));
}

// Render formats: how one host sample becomes one device sample. Take may
// read up to a sample beyond its own (never more than four bytes from its
// start); TakeLast, used for a channel's last sample, reads only its own.
struct Copy16 {
    using Sample = std::uint16_t;
    static constexpr std::size_t kHostBytes = 2;
    static Sample Take(const BYTE* host) { return Load<Sample>(host); }
    static Sample TakeLast(const BYTE* host) { return Take(host); }
};

struct Copy32 {
    using Sample = std::uint32_t;
    static constexpr std::size_t kHostBytes = 4;
    static Sample Take(const BYTE* host) { return Load<Sample>(host); }
    static Sample TakeLast(const BYTE* host) { return Take(host); }
};

// Three packed bytes into the upper 24 bits of the container, so that the
// device reads the same value at full scale. One 4-byte load whose extra byte
// the shift drops is much cheaper than three byte loads, but would run past
// the half on the last sample.
struct Pad24In32 {
    using Sample = std::uint32_t;
    static constexpr std::size_t kHostBytes = 3;
    static Sample Take(const BYTE* host) { return Load<Sample>(host) << 8; }
    static Sample TakeLast(const BYTE* host) {
        return (static_cast<Sample>(host[0]) << 8) | (static_cast<Sample>(host[1]) << 16) |
               (static_cast<Sample>(host[2]) << 24);
    }
};

// The host's first DSD byte holds the earliest bits; the device plays a
// 32-bit word from bit 31 down, so that byte must be the most significant.
// Written as shifts rather than a compiler builtin so that it stays portable
// and still vectorises.
struct ReverseDsd {
    using Sample = std::uint32_t;
    static constexpr std::size_t kHostBytes = 4;
    static Sample Take(const BYTE* host) {
        const Sample v = Load<Sample>(host);
        return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
    }
    static Sample TakeLast(const BYTE* host) { return Take(host); }
};

// Capture formats: how one device sample becomes one host sample. Put may
// write up to a sample beyond its own, which the next sample then
// overwrites; PutLast, used for a channel's last sample, writes only its own.
struct Keep16 {
    using Sample = std::uint16_t;
    static constexpr std::size_t kHostBytes = 2;
    static void Put(BYTE* host, const BYTE* device) { Store(host, Load<Sample>(device)); }
    static void PutLast(BYTE* host, const BYTE* device) { Put(host, device); }
};

struct Keep32 {
    using Sample = std::uint32_t;
    static constexpr std::size_t kHostBytes = 4;
    static void Put(BYTE* host, const BYTE* device) { Store(host, Load<Sample>(device)); }
    static void PutLast(BYTE* host, const BYTE* device) { Put(host, device); }
};

// The valid bits of a 24-in-32 sample are its upper three bytes.
struct Upper24Of32 {
    using Sample = std::uint32_t;
    static constexpr std::size_t kHostBytes = 3;
    static void Put(BYTE* host, const BYTE* device) { Store(host, Load<Sample>(device) >> 8); }
    static void PutLast(BYTE* host, const BYTE* device) {
        host[0] = device[1];
        host[1] = device[2];
        host[2] = device[3];
    }
};

// The loops below are given at least one frame.

// Every device channel comes from the host: a compile-time channel count lets
// the compiler turn the frame into one interleaving store group.
template <class Format, std::size_t kChannels>
void RenderFullFrames(const BYTE* const* hostHalves, BYTE* device, UINT32 frames) {
    using Sample = typename Format::Sample;
    const BYTE* source[kChannels];
    for (std::size_t c = 0; c < kChannels; ++c) {
        source[c] = hostHalves[c];
    }
    const std::size_t last = frames - 1;
    for (std::size_t i = 0; i < last; ++i) {
        BYTE* frame = device + i * kChannels * sizeof(Sample);
        for (std::size_t c = 0; c < kChannels; ++c) {
            Store(frame + c * sizeof(Sample), Format::Take(source[c] + i * Format::kHostBytes));
        }
    }
    BYTE* frame = device + last * kChannels * sizeof(Sample);
    for (std::size_t c = 0; c < kChannels; ++c) {
        Store(frame + c * sizeof(Sample), Format::TakeLast(source[c] + last * Format::kHostBytes));
    }
}

// Fewer host channels than device channels, or an unusual count: one channel
// at a time, leaving the device's other samples as they are.
template <class Format>
void RenderStrided(const BYTE* const* hostHalves, BYTE* device, UINT32 frames, UINT32 channels,
                   UINT32 deviceChannels) {
    using Sample = typename Format::Sample;
    const std::size_t stride = std::size_t{deviceChannels} * sizeof(Sample);
    for (std::size_t c = 0; c < channels; ++c) {
        const BYTE* source = hostHalves[c];
        BYTE* target = device + c * sizeof(Sample);
        const std::size_t last = frames - 1;
        for (std::size_t i = 0; i < last; ++i) {
            Store(target + i * stride, Format::Take(source + i * Format::kHostBytes));
        }
        Store(target + last * stride, Format::TakeLast(source + last * Format::kHostBytes));
    }
}

UINT32 CopiedChannels(const TransferLayout& layout) {
    return std::min(layout.hostChannels, layout.deviceChannels);
}

// The loops as kernels of one signature, so that a table can hold them.
template <class Format, std::size_t kChannels>
void RenderFull(const BYTE* const* hostHalves, BYTE* device, UINT32 frames, const TransferLayout&) {
    RenderFullFrames<Format, kChannels>(hostHalves, device, frames);
}

template <class Format>
void RenderAnyChannels(const BYTE* const* hostHalves, BYTE* device, UINT32 frames,
                       const TransferLayout& layout) {
    RenderStrided<Format>(hostHalves, device, frames, CopiedChannels(layout),
                          layout.deviceChannels);
}

// Any other width pair with the host sample no wider than the container: the
// padding goes below the host bytes, as for 24 in 32.
void RenderBytes(const BYTE* const* hostHalves, BYTE* device, UINT32 frames,
                 const TransferLayout& layout) {
    const std::size_t hostBytes = layout.hostSampleBytes;
    const std::size_t deviceBytes = layout.deviceSampleBytes;
    const std::size_t pad = deviceBytes - hostBytes;
    const std::size_t stride = std::size_t{layout.deviceChannels} * deviceBytes;
    const UINT32 channels = CopiedChannels(layout);
    for (std::size_t c = 0; c < channels; ++c) {
        const BYTE* source = hostHalves[c];
        BYTE* target = device + c * deviceBytes;
        for (std::size_t i = 0; i < frames; ++i) {
            std::memset(target + i * stride, 0, pad);
            std::memcpy(target + i * stride + pad, source + i * hostBytes, hostBytes);
        }
    }
}

// Whole vectors first, the scalar loop for the frames after them.
template <std::size_t kChannels, UINT32 (*kInterleave)(const BYTE* const*, BYTE*, UINT32)>
void RenderInterleaved32(const BYTE* const* hostHalves, BYTE* device, UINT32 frames,
                         const TransferLayout&) {
    const UINT32 done = kInterleave(hostHalves, device, frames);
    if (done == frames) {
        return;
    }
    const BYTE* rest[kChannels];
    for (std::size_t c = 0; c < kChannels; ++c) {
        rest[c] = hostHalves[c] + std::size_t{done} * 4;
    }
    RenderFullFrames<Copy32, kChannels>(rest, device + std::size_t{done} * kChannels * 4,
                                        frames - done);
}

// A float mix takes the integer copy into its 4-byte samples, converted in
// place afterwards; the device channels the host has none for are already
// zero, which is silence in floats too.
template <RenderKernel kIntegers, void (*kToFloats)(BYTE*, std::size_t)>
void RenderFloats(const BYTE* const* hostHalves, BYTE* device, UINT32 frames,
                  const TransferLayout& layout) {
    kIntegers(hostHalves, device, frames, layout);
    kToFloats(device, std::size_t{frames} * layout.deviceChannels);
}

template <class Format, std::size_t kChannels>
void CaptureFullFrames(const BYTE* device, BYTE* const* hostHalves, UINT32 frames) {
    using Sample = typename Format::Sample;
    BYTE* target[kChannels];
    for (std::size_t c = 0; c < kChannels; ++c) {
        target[c] = hostHalves[c];
    }
    const std::size_t last = frames - 1;
    for (std::size_t i = 0; i < last; ++i) {
        const BYTE* frame = device + i * kChannels * sizeof(Sample);
        for (std::size_t c = 0; c < kChannels; ++c) {
            Format::Put(target[c] + i * Format::kHostBytes, frame + c * sizeof(Sample));
        }
    }
    const BYTE* frame = device + last * kChannels * sizeof(Sample);
    for (std::size_t c = 0; c < kChannels; ++c) {
        Format::PutLast(target[c] + last * Format::kHostBytes, frame + c * sizeof(Sample));
    }
}

template <class Format>
void CaptureStrided(const BYTE* device, BYTE* const* hostHalves, UINT32 frames, UINT32 channels,
                    UINT32 deviceChannels) {
    using Sample = typename Format::Sample;
    const std::size_t stride = std::size_t{deviceChannels} * sizeof(Sample);
    for (std::size_t c = 0; c < channels; ++c) {
        const BYTE* source = device + c * sizeof(Sample);
        BYTE* target = hostHalves[c];
        const std::size_t last = frames - 1;
        for (std::size_t i = 0; i < last; ++i) {
            Format::Put(target + i * Format::kHostBytes, source + i * stride);
        }
        Format::PutLast(target + last * Format::kHostBytes, source + last * stride);
    }
}

template <class Format, std::size_t kChannels>
void CaptureFull(const BYTE* device, BYTE* const* hostHalves, UINT32 frames,
                 const TransferLayout&) {
    CaptureFullFrames<Format, kChannels>(device, hostHalves, frames);
}

template <class Format>
void CaptureAnyChannels(const BYTE* device, BYTE* const* hostHalves, UINT32 frames,
                        const TransferLayout& layout) {
    CaptureStrided<Format>(device, hostHalves, frames, CopiedChannels(layout),
                           layout.deviceChannels);
}

// Any other width pair: the host takes the upper bytes of the container.
void CaptureBytes(const BYTE* device, BYTE* const* hostHalves, UINT32 frames,
                  const TransferLayout& layout) {
    const std::size_t hostBytes = layout.hostSampleBytes;
    const std::size_t deviceBytes = layout.deviceSampleBytes;
    const std::size_t stride = std::size_t{layout.deviceChannels} * deviceBytes;
    const BYTE* first = device + (deviceBytes - hostBytes);
    const UINT32 channels = CopiedChannels(layout);
    for (std::size_t c = 0; c < channels; ++c) {
        const BYTE* source = first + c * deviceBytes;
        BYTE* target = hostHalves[c];
        for (std::size_t i = 0; i < frames; ++i) {
            std::memcpy(target + i * hostBytes, source + i * stride, hostBytes);
        }
    }
}

// Float device samples: a run of frames at a time converted into integers
// at the top of 32 bits on the stack, then the integer copy from there.
constexpr std::size_t kConvertedSamples = 1024;
constexpr UINT32 kMaxFloatChannels = 32;

template <CaptureKernel kIntegers,
          void (*kToIntegers)(const BYTE*, std::int32_t*, std::size_t, int)>
void CaptureFloats(const BYTE* device, BYTE* const* hostHalves, UINT32 frames,
                   const TransferLayout& layout) {
    std::int32_t converted[kConvertedSamples];
    BYTE* halves[kMaxFloatChannels];
    const UINT32 channels = CopiedChannels(layout);
    const UINT32 runFrames = static_cast<UINT32>(kConvertedSamples / layout.deviceChannels);
    const std::size_t frameBytes = std::size_t{layout.deviceChannels} * 4;
    for (UINT32 done = 0; done < frames;) {
        const UINT32 run = std::min(runFrames, frames - done);
        kToIntegers(device + done * frameBytes, converted, std::size_t{run} * layout.deviceChannels,
                    static_cast<int>(layout.hostSampleBytes * 8));
        for (UINT32 c = 0; c < channels; ++c) {
            halves[c] = hostHalves[c] + std::size_t{done} * layout.hostSampleBytes;
        }
        kIntegers(reinterpret_cast<const BYTE*>(converted), halves, run, layout);
        done += run;
    }
}

// ---------------------------------------------------------------------------
// The tables. An entry holds one kernel per channel shape: whole frames of
// 1, 2, 4 or 8 channels (host and device counts equal), and any other count.

enum Shape : std::size_t { kAnyChannels, kOne, kTwo, kFour, kEight, kShapes };

struct RenderEntry {
    RenderKernel shapes[kShapes];
};

struct CaptureEntry {
    CaptureKernel shapes[kShapes];
};

template <class Format> constexpr RenderEntry RenderLoops() {
    return {{&RenderAnyChannels<Format>, &RenderFull<Format, 1>, &RenderFull<Format, 2>,
             &RenderFull<Format, 4>, &RenderFull<Format, 8>}};
}

template <class Format, void (*kToFloats)(BYTE*, std::size_t)>
constexpr RenderEntry RenderFloatLoops() {
    return {{&RenderFloats<&RenderAnyChannels<Format>, kToFloats>,
             &RenderFloats<&RenderFull<Format, 1>, kToFloats>,
             &RenderFloats<&RenderFull<Format, 2>, kToFloats>,
             &RenderFloats<&RenderFull<Format, 4>, kToFloats>,
             &RenderFloats<&RenderFull<Format, 8>, kToFloats>}};
}

constexpr RenderEntry kRenderBytes = {
    {&RenderBytes, &RenderBytes, &RenderBytes, &RenderBytes, &RenderBytes}};

template <void (*kToFloats)(BYTE*, std::size_t)> constexpr RenderEntry RenderBytesToFloats() {
    constexpr RenderKernel kernel = &RenderFloats<&RenderBytes, kToFloats>;
    return {{kernel, kernel, kernel, kernel, kernel}};
}

// Four and eight channels of 32-bit samples through the SSE2 transpose.
constexpr RenderEntry Interleaved32() {
    RenderEntry entry = RenderLoops<Copy32>();
    if (sse2::kAvailable) {
        entry.shapes[kFour] = &RenderInterleaved32<4, &sse2::Interleave32x4>;
        entry.shapes[kEight] = &RenderInterleaved32<8, &sse2::Interleave32x8>;
    }
    return entry;
}

constexpr RenderEntry Interleaved32ToFloats() {
    RenderEntry entry = RenderFloatLoops<Copy32, &IntsToFloats>();
    if (sse2::kAvailable) {
        entry.shapes[kFour] =
            &RenderFloats<&RenderInterleaved32<4, &sse2::Interleave32x4>, &IntsToFloats>;
        entry.shapes[kEight] =
            &RenderFloats<&RenderInterleaved32<8, &sse2::Interleave32x8>, &IntsToFloats>;
    }
    return entry;
}

template <class Format> constexpr CaptureEntry CaptureLoops() {
    return {{&CaptureAnyChannels<Format>, &CaptureFull<Format, 1>, &CaptureFull<Format, 2>,
             &CaptureFull<Format, 4>, &CaptureFull<Format, 8>}};
}

template <class Format, void (*kToIntegers)(const BYTE*, std::int32_t*, std::size_t, int)>
constexpr CaptureEntry CaptureFloatLoops() {
    return {{&CaptureFloats<&CaptureAnyChannels<Format>, kToIntegers>,
             &CaptureFloats<&CaptureFull<Format, 1>, kToIntegers>,
             &CaptureFloats<&CaptureFull<Format, 2>, kToIntegers>,
             &CaptureFloats<&CaptureFull<Format, 4>, kToIntegers>,
             &CaptureFloats<&CaptureFull<Format, 8>, kToIntegers>}};
}

constexpr CaptureEntry kCaptureBytes = {
    {&CaptureBytes, &CaptureBytes, &CaptureBytes, &CaptureBytes, &CaptureBytes}};

template <void (*kToIntegers)(const BYTE*, std::int32_t*, std::size_t, int)>
constexpr CaptureEntry CaptureBytesFromFloats() {
    constexpr CaptureKernel kernel = &CaptureFloats<&CaptureBytes, kToIntegers>;
    return {{kernel, kernel, kernel, kernel, kernel}};
}

constexpr RenderEntry kNoRender = {};
constexpr CaptureEntry kNoCapture = {};

// Rows: the host sample. Columns: the device sample.
enum HostSample : std::size_t { kHost16, kHost24, kHost32, kHostDsd, kHostSamples };
enum DeviceSample : std::size_t { kDevice16, kDevice24, kDevice32, kDeviceFloat, kDeviceSamples };

constexpr std::size_t kPaths = 2;

// A 16 or 24-bit host sample in a 4-byte container, a 16-bit one in three:
// the padding goes below. DSD words play into any 4-byte container, a float
// one included, unconverted.
constexpr RenderEntry kRenderTable[kPaths][kHostSamples][kDeviceSamples] = {
    // Path::Fast
    {{RenderLoops<Copy16>(), kRenderBytes, kRenderBytes, RenderBytesToFloats<&IntsToFloats>()},
     {kNoRender, kRenderBytes, RenderLoops<Pad24In32>(),
      RenderFloatLoops<Pad24In32, &IntsToFloats>()},
     {kNoRender, kNoRender, Interleaved32(), Interleaved32ToFloats()},
     {kNoRender, kNoRender, RenderLoops<ReverseDsd>(), RenderLoops<ReverseDsd>()}},
    // Path::Reference
    {{RenderLoops<Copy16>(), kRenderBytes, kRenderBytes,
      RenderBytesToFloats<&IntsToFloatsScalar>()},
     {kNoRender, kRenderBytes, RenderLoops<Pad24In32>(),
      RenderFloatLoops<Pad24In32, &IntsToFloatsScalar>()},
     {kNoRender, kNoRender, RenderLoops<Copy32>(), RenderFloatLoops<Copy32, &IntsToFloatsScalar>()},
     {kNoRender, kNoRender, RenderLoops<ReverseDsd>(), RenderLoops<ReverseDsd>()}},
};

// Capture has no DSD.
constexpr CaptureEntry kCaptureTable[kPaths][kHostDsd][kDeviceSamples] = {
    // Path::Fast
    {{CaptureLoops<Keep16>(), kCaptureBytes, kCaptureBytes,
      CaptureBytesFromFloats<&FloatsToInts>()},
     {kNoCapture, kCaptureBytes, CaptureLoops<Upper24Of32>(),
      CaptureFloatLoops<Upper24Of32, &FloatsToInts>()},
     {kNoCapture, kNoCapture, CaptureLoops<Keep32>(), CaptureFloatLoops<Keep32, &FloatsToInts>()}},
    // Path::Reference
    {{CaptureLoops<Keep16>(), kCaptureBytes, kCaptureBytes,
      CaptureBytesFromFloats<&FloatsToIntsScalar>()},
     {kNoCapture, kCaptureBytes, CaptureLoops<Upper24Of32>(),
      CaptureFloatLoops<Upper24Of32, &FloatsToIntsScalar>()},
     {kNoCapture, kNoCapture, CaptureLoops<Keep32>(),
      CaptureFloatLoops<Keep32, &FloatsToIntsScalar>()}},
};

constexpr std::size_t kOffTable = ~std::size_t{0};

std::size_t HostIndex(UINT32 hostBytes, CopyMode mode) {
    if (mode == CopyMode::Dsd) {
        return kHostDsd;
    }
    switch (hostBytes) {
    case 2:
        return kHost16;
    case 3:
        return kHost24;
    case 4:
        return kHost32;
    default:
        return kOffTable;
    }
}

std::size_t DeviceIndex(UINT32 deviceBytes, bool deviceFloat) {
    if (deviceFloat) {
        return deviceBytes == 4 ? kDeviceFloat : kOffTable;
    }
    switch (deviceBytes) {
    case 2:
        return kDevice16;
    case 3:
        return kDevice24;
    case 4:
        return kDevice32;
    default:
        return kOffTable;
    }
}

// Whole frames whenever the host fills every device channel, also from the
// first of more host channels than the frame has.
Shape ShapeOf(const TransferLayout& layout) {
    if (layout.hostChannels < layout.deviceChannels) {
        return kAnyChannels;
    }
    switch (layout.deviceChannels) {
    case 1:
        return kOne;
    case 2:
        return kTwo;
    case 4:
        return kFour;
    case 8:
        return kEight;
    default:
        return kAnyChannels;
    }
}

std::size_t PathIndex(Path path) {
    return path == Path::Reference ? 1 : 0;
}

UINT32 BytesOf(WORD bits) {
    return (UINT32{bits} + 7) / 8;
}

// {00000003-0000-0010-8000-00AA00389B71}: the IEEE float subtype, spelled
// out so that the kernels need no GUID library.
bool IsFloatFormat(const WAVEFORMATEXTENSIBLE& format) {
    if (format.Format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
        return true;
    }
    if (format.Format.wFormatTag != WAVE_FORMAT_EXTENSIBLE ||
        format.Format.cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) {
        return false;
    }
    static constexpr BYTE kTail[8] = {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    const GUID& sub = format.SubFormat;
    return sub.Data1 == WAVE_FORMAT_IEEE_FLOAT && sub.Data2 == 0x0000 && sub.Data3 == 0x0010 &&
           std::memcmp(sub.Data4, kTail, sizeof(kTail)) == 0;
}

} // namespace

TransferLayout MakeRenderLayout(const WAVEFORMATEXTENSIBLE& format, UINT32 hostChannels,
                                UINT32 halfBytes, CopyMode mode) {
    TransferLayout layout;
    layout.hostChannels = hostChannels;
    layout.deviceChannels = format.Format.nChannels;
    layout.hostSampleBytes = BytesOf(format.Samples.wValidBitsPerSample);
    layout.deviceSampleBytes = BytesOf(format.Format.wBitsPerSample);
    layout.mode = mode;
    layout.deviceFloat = IsFloatFormat(format);
    layout.halfBytes = halfBytes;
    return layout;
}

TransferLayout MakeCaptureLayout(const WAVEFORMATEXTENSIBLE& format, UINT32 hostChannels,
                                 UINT32 halfBytes) {
    return MakeRenderLayout(format, hostChannels, halfBytes, CopyMode::Pcm);
}

RenderKernels ChooseRenderKernels(const TransferLayout& layout, Path path) {
    RenderKernels kernels;
    kernels.layout = layout;
    const bool dsd = layout.mode == CopyMode::Dsd;
    kernels.hostBytes = dsd ? 4 : layout.hostSampleBytes;
    const std::size_t host = HostIndex(layout.hostSampleBytes, layout.mode);
    const std::size_t device = DeviceIndex(layout.deviceSampleBytes, layout.deviceFloat);
    if (host != kOffTable && device != kOffTable) {
        kernels.copy = kRenderTable[PathIndex(path)][host][device].shapes[ShapeOf(layout)];
    } else if (!dsd && !layout.deviceFloat && kernels.hostBytes != 0 &&
               kernels.hostBytes <= layout.deviceSampleBytes) {
        kernels.copy = &RenderBytes;
    }
    return kernels;
}

CaptureKernels ChooseCaptureKernels(const TransferLayout& layout, Path path) {
    CaptureKernels kernels;
    kernels.layout = layout;
    const std::size_t host = HostIndex(layout.hostSampleBytes, CopyMode::Pcm);
    const std::size_t device = DeviceIndex(layout.deviceSampleBytes, layout.deviceFloat);
    // A float packet is converted a run of frames at a time on the stack.
    const bool floatFits =
        layout.deviceChannels <= kConvertedSamples && layout.hostChannels <= kMaxFloatChannels;
    if (host != kOffTable && device != kOffTable) {
        if (device != kDeviceFloat || floatFits) {
            kernels.copy = kCaptureTable[PathIndex(path)][host][device].shapes[ShapeOf(layout)];
        }
    } else if (!layout.deviceFloat && layout.hostSampleBytes != 0 &&
               layout.hostSampleBytes <= layout.deviceSampleBytes) {
        kernels.copy = &CaptureBytes;
    }
    return kernels;
}

UINT32 CopyToDevice(const BYTE* const* hostHalves, BYTE* device, UINT32 deviceFrames,
                    const RenderKernels& kernels) {
    if (!device) {
        return 0;
    }
    const TransferLayout& layout = kernels.layout;
    const std::size_t frameBytes = std::size_t{layout.deviceChannels} * layout.deviceSampleBytes;
    const UINT32 channels = std::min(layout.hostChannels, layout.deviceChannels);
    UINT32 frames = 0;
    if (kernels.copy && hostHalves && channels != 0) {
        frames = std::min(deviceFrames, layout.halfBytes / kernels.hostBytes);
    }
    if (frames != 0) {
        // Device channels the host has no buffer for would play whatever the
        // buffer held: silence them first.
        if (channels < layout.deviceChannels) {
            std::memset(device, 0, std::size_t{frames} * frameBytes);
        }
        kernels.copy(hostHalves, device, frames, layout);
    }
    // The device buffer's contents are undefined until written: frames the
    // host's half cannot fill must not play whatever was left in it (zero
    // bytes are silence in floats too).
    if (frames < deviceFrames) {
        std::memset(device + frames * frameBytes, 0, (deviceFrames - frames) * frameBytes);
    }
    return frames;
}

UINT32 CopyFromDevice(const BYTE* device, UINT32 packetFrames, bool silent, BYTE* const* hostHalves,
                      UINT32 periodFrames, const CaptureKernels& kernels) {
    const TransferLayout& layout = kernels.layout;
    const UINT32 hostBytes = layout.hostSampleBytes;
    if (hostBytes == 0 || layout.hostChannels == 0 || !hostHalves) {
        return 0;
    }
    // The period as far as the half holds it; what the packet does not
    // carry of it is silence, never what the half held two periods ago.
    const UINT32 span = std::min(periodFrames, layout.halfBytes / hostBytes);
    const UINT32 frames = std::min(span, device ? packetFrames : 0);
    // A silent packet's bytes are undefined, and a layout without a kernel
    // cannot be read: both give silence.
    const bool readable = !silent && device && kernels.copy;
    const UINT32 channels = readable ? std::min(layout.hostChannels, layout.deviceChannels) : 0;
    if (channels != 0 && frames != 0) {
        kernels.copy(device, hostHalves, frames, layout);
    }
    for (UINT32 c = 0; c < layout.hostChannels; ++c) {
        const std::size_t kept = c < channels ? std::size_t{frames} * hostBytes : 0;
        std::memset(hostHalves[c] + kept, 0, std::size_t{span} * hostBytes - kept);
    }
    return channels != 0 ? frames : 0;
}

} // namespace kv::transfer
