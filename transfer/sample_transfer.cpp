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

// The kernels below are given at least one frame.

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

template <class Format>
void RenderWith(const BYTE* const* hostHalves, BYTE* device, UINT32 frames, UINT32 channels,
                UINT32 deviceChannels) {
    if (channels == deviceChannels) {
        switch (channels) {
        case 1:
            RenderFullFrames<Format, 1>(hostHalves, device, frames);
            return;
        case 2:
            RenderFullFrames<Format, 2>(hostHalves, device, frames);
            return;
        case 4:
            RenderFullFrames<Format, 4>(hostHalves, device, frames);
            return;
        case 8:
            RenderFullFrames<Format, 8>(hostHalves, device, frames);
            return;
        default:
            break;
        }
    }
    RenderStrided<Format>(hostHalves, device, frames, channels, deviceChannels);
}

// Any other width pair with the host sample no wider than the container: the
// padding goes below the host bytes, as for 24 in 32.
void RenderBytes(const BYTE* const* hostHalves, BYTE* device, UINT32 frames, UINT32 channels,
                 const TransferLayout& layout) {
    const std::size_t hostBytes = layout.hostSampleBytes;
    const std::size_t deviceBytes = layout.deviceSampleBytes;
    const std::size_t pad = deviceBytes - hostBytes;
    const std::size_t stride = std::size_t{layout.deviceChannels} * deviceBytes;
    for (std::size_t c = 0; c < channels; ++c) {
        const BYTE* source = hostHalves[c];
        BYTE* target = device + c * deviceBytes;
        for (std::size_t i = 0; i < frames; ++i) {
            std::memset(target + i * stride, 0, pad);
            std::memcpy(target + i * stride + pad, source + i * hostBytes, hostBytes);
        }
    }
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

template <class Format>
void CaptureWith(const BYTE* device, BYTE* const* hostHalves, UINT32 frames, UINT32 channels,
                 UINT32 deviceChannels) {
    if (channels == deviceChannels) {
        switch (channels) {
        case 1:
            CaptureFullFrames<Format, 1>(device, hostHalves, frames);
            return;
        case 2:
            CaptureFullFrames<Format, 2>(device, hostHalves, frames);
            return;
        case 4:
            CaptureFullFrames<Format, 4>(device, hostHalves, frames);
            return;
        case 8:
            CaptureFullFrames<Format, 8>(device, hostHalves, frames);
            return;
        default:
            break;
        }
    }
    CaptureStrided<Format>(device, hostHalves, frames, channels, deviceChannels);
}

// Any other width pair: the host takes the upper bytes of the container.
void CaptureBytes(const BYTE* device, BYTE* const* hostHalves, UINT32 frames, UINT32 channels,
                  const TransferLayout& layout) {
    const std::size_t hostBytes = layout.hostSampleBytes;
    const std::size_t deviceBytes = layout.deviceSampleBytes;
    const std::size_t stride = std::size_t{layout.deviceChannels} * deviceBytes;
    const BYTE* first = device + (deviceBytes - hostBytes);
    for (std::size_t c = 0; c < channels; ++c) {
        const BYTE* source = first + c * deviceBytes;
        BYTE* target = hostHalves[c];
        for (std::size_t i = 0; i < frames; ++i) {
            std::memcpy(target + i * hostBytes, source + i * stride, hostBytes);
        }
    }
}

// The widest frame the vector kernels interleave.
constexpr UINT32 kMaxVectorChannels = 8;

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

// The integer copies from device samples to the host's halves.
void CaptureIntegers(const BYTE* device, BYTE* const* hostHalves, UINT32 frames, UINT32 channels,
                     const TransferLayout& layout) {
    const UINT32 hostBytes = layout.hostSampleBytes;
    const UINT32 deviceBytes = layout.deviceSampleBytes;
    if (hostBytes == 2 && deviceBytes == 2) {
        CaptureWith<Keep16>(device, hostHalves, frames, channels, layout.deviceChannels);
    } else if (hostBytes == 4 && deviceBytes == 4) {
        CaptureWith<Keep32>(device, hostHalves, frames, channels, layout.deviceChannels);
    } else if (hostBytes == 3 && deviceBytes == 4) {
        CaptureWith<Upper24Of32>(device, hostHalves, frames, channels, layout.deviceChannels);
    } else {
        CaptureBytes(device, hostHalves, frames, channels, layout);
    }
}

// Float device samples: a run of frames at a time converted into integers
// at the top of 32 bits on the stack, then the integer copy from there.
constexpr std::size_t kConvertedSamples = 1024;
constexpr UINT32 kMaxFloatChannels = 32;

void CaptureFloats(const BYTE* device, BYTE* const* hostHalves, UINT32 frames, UINT32 channels,
                   const TransferLayout& layout) {
    std::int32_t converted[kConvertedSamples];
    BYTE* halves[kMaxFloatChannels];
    TransferLayout integers = layout;
    integers.deviceSampleBytes = 4;
    const UINT32 runFrames = static_cast<UINT32>(kConvertedSamples / layout.deviceChannels);
    const std::size_t frameBytes = std::size_t{layout.deviceChannels} * 4;
    for (UINT32 done = 0; done < frames;) {
        const UINT32 run = std::min(runFrames, frames - done);
        FloatsToInts(device + done * frameBytes, converted,
                     std::size_t{run} * layout.deviceChannels,
                     static_cast<int>(layout.hostSampleBytes * 8));
        for (UINT32 c = 0; c < channels; ++c) {
            halves[c] = hostHalves[c] + std::size_t{done} * layout.hostSampleBytes;
        }
        CaptureIntegers(reinterpret_cast<const BYTE*>(converted), halves, run, channels, integers);
        done += run;
    }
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

UINT32 CopyToDevice(const BYTE* const* hostHalves, BYTE* device, UINT32 deviceFrames,
                    const TransferLayout& layout) {
    if (!device) {
        return 0;
    }
    const UINT32 deviceBytes = layout.deviceSampleBytes;
    const std::size_t frameBytes = std::size_t{layout.deviceChannels} * deviceBytes;
    const bool dsd = layout.mode == CopyMode::Dsd;
    const UINT32 hostBytes = dsd ? 4 : layout.hostSampleBytes;
    // A DSD word needs the whole 32-bit container; PCM needs room for the
    // host sample. Anything else would write past the sample, so it plays
    // silence instead.
    // A float mix takes the integer copy into its 4-byte samples, converted
    // in place afterwards.
    const bool floatCopy = layout.deviceFloat && !dsd;
    const bool fits = floatCopy ? deviceBytes == 4 && hostBytes >= 2 && hostBytes <= 4
                      : dsd     ? deviceBytes == 4
                                : hostBytes <= deviceBytes;
    const bool copyable = hostBytes != 0 && fits && hostHalves;
    const UINT32 channels = std::min(layout.hostChannels, layout.deviceChannels);

    UINT32 frames = 0;
    if (copyable && channels != 0) {
        frames = std::min(deviceFrames, layout.halfBytes / hostBytes);
    }
    // Device channels the host has no buffer for would play whatever the
    // buffer held: silence them first.
    if (frames != 0 && channels < layout.deviceChannels) {
        std::memset(device, 0, std::size_t{frames} * frameBytes);
    }
    // Whole vectors first where the layout allows, the scalar kernels for
    // the rest.
    UINT32 done = 0;
    const BYTE* rest[kMaxVectorChannels];
    const BYTE* const* sources = hostHalves;
    if (frames != 0 && !dsd && deviceBytes == 4 && hostBytes == 4 &&
        channels == layout.deviceChannels && channels <= kMaxVectorChannels) {
        done = sse2::Interleave32(hostHalves, device, frames, channels);
        for (UINT32 c = 0; c < channels; ++c) {
            rest[c] = hostHalves[c] + std::size_t{done} * hostBytes;
        }
        sources = rest;
    }
    BYTE* const tail = device + std::size_t{done} * frameBytes;
    const UINT32 left = frames - done;
    if (left != 0) {
        if (dsd) {
            RenderWith<ReverseDsd>(sources, tail, left, channels, layout.deviceChannels);
        } else if (hostBytes == 2 && deviceBytes == 2) {
            RenderWith<Copy16>(sources, tail, left, channels, layout.deviceChannels);
        } else if (hostBytes == 4 && deviceBytes == 4) {
            RenderWith<Copy32>(sources, tail, left, channels, layout.deviceChannels);
        } else if (hostBytes == 3 && deviceBytes == 4) {
            RenderWith<Pad24In32>(sources, tail, left, channels, layout.deviceChannels);
        } else {
            RenderBytes(sources, tail, left, channels, layout);
        }
    }
    if (floatCopy && frames != 0) {
        IntsToFloats(device, std::size_t{frames} * layout.deviceChannels);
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
                      UINT32 periodFrames, const TransferLayout& layout) {
    const UINT32 hostBytes = layout.hostSampleBytes;
    const UINT32 deviceBytes = layout.deviceSampleBytes;
    if (hostBytes == 0 || layout.hostChannels == 0 || !hostHalves) {
        return 0;
    }
    // The period as far as the half holds it; what the packet does not
    // carry of it is silence, never what the half held two periods ago.
    const UINT32 span = std::min(periodFrames, layout.halfBytes / hostBytes);
    const UINT32 frames = std::min(span, device ? packetFrames : 0);
    // A silent packet's bytes are undefined, and a container narrower than
    // the host sample cannot be read without running into the next sample:
    // both give silence.
    const bool fits = layout.deviceFloat ? deviceBytes == 4 && hostBytes >= 2 && hostBytes <= 4 &&
                                               layout.deviceChannels <= kConvertedSamples &&
                                               layout.hostChannels <= kMaxFloatChannels
                                         : hostBytes <= deviceBytes;
    const bool readable = !silent && device && fits;
    const UINT32 channels = readable ? std::min(layout.hostChannels, layout.deviceChannels) : 0;
    if (channels != 0 && frames != 0) {
        if (layout.deviceFloat) {
            CaptureFloats(device, hostHalves, frames, channels, layout);
        } else {
            CaptureIntegers(device, hostHalves, frames, channels, layout);
        }
    }
    for (UINT32 c = 0; c < layout.hostChannels; ++c) {
        const std::size_t kept = c < channels ? std::size_t{frames} * hostBytes : 0;
        std::memset(hostHalves[c] + kept, 0, std::size_t{span} * hostBytes - kept);
    }
    return channels != 0 ? frames : 0;
}

} // namespace kv::transfer
