/*
 * Turns the wave format structures of a client into one StreamFormat and compares it with what an
 * endpoint offers. ReadWaveFormat comes first: it refuses anything malformed or inconsistent, so
 * that IsAccepted has nothing left to do but look the values up in the endpoint's lists. The
 * remaining functions go the other way, building a structure from plain values, and convert
 * durations to frames.
 */
#include "tests/virtual_device/format_rules.h"

#include <ks.h>
#include <ksmedia.h>

#include <cstring>

namespace kv::vad {
namespace {

unsigned BitCount(DWORD mask) {
    unsigned count = 0;
    // Each round clears the lowest set bit: 0x33, 0x32, 0x30, 0x20, 0 takes four rounds, so the
    // count is 4.
    for (; mask != 0; mask &= mask - 1) {
        ++count;
    }
    return count;
}

} // namespace

bool ReadWaveFormat(const WAVEFORMATEX* format, std::size_t size, StreamFormat& out) {
    if (!format || size < sizeof(WAVEFORMATEX)) {
        return false;
    }
    WAVEFORMATEX base;
    std::memcpy(&base, format, sizeof(base));
    // Filled in locally and copied to `out` at the very end, so a refused format leaves the
    // caller's value unchanged.
    StreamFormat result;
    result.channels = base.nChannels;
    result.rate = base.nSamplesPerSec;
    result.containerBits = base.wBitsPerSample;
    result.validBits = base.wBitsPerSample;
    result.blockAlign = base.nBlockAlign;
    if (base.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        // The caller's own claim in cbSize and the real size are both checked, since the copy
        // below reads the full extensible structure.
        if (base.cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX) ||
            size < sizeof(WAVEFORMATEXTENSIBLE)) {
            return false;
        }
        WAVEFORMATEXTENSIBLE extensible;
        std::memcpy(&extensible, format, sizeof(extensible));
        if (!IsEqualGUID(extensible.SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) {
            return false;
        }
        result.validBits = extensible.Samples.wValidBitsPerSample;
        result.channelMask = extensible.dwChannelMask;
    } else if (base.wFormatTag == WAVE_FORMAT_PCM) {
        // A plain format names no speakers; mono and stereo have an obvious
        // layout, wider streams need the extensible form.
        if (base.nChannels == 1) {
            result.channelMask = SPEAKER_FRONT_CENTER;
        } else if (base.nChannels == 2) {
            result.channelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
        } else {
            return false;
        }
    } else {
        return false;
    }
    // The derived fields must agree with the basic ones: 16-bit stereo at 48 kHz needs a block of
    // 4 bytes and 192000 bytes per second. The mask must name one speaker per channel.
    if (result.channels == 0 || result.rate == 0 || result.containerBits == 0 ||
        result.containerBits % 8 != 0 || result.validBits == 0 ||
        result.validBits > result.containerBits ||
        result.blockAlign != result.channels * result.containerBits / 8 ||
        base.nAvgBytesPerSec != static_cast<DWORD>(result.blockAlign) * result.rate ||
        BitCount(result.channelMask) != result.channels) {
        return false;
    }
    out = result;
    return true;
}

// The three lists are matched independently and exactly, so an empty list accepts nothing, and 24
// bits in a 32-bit container differ from packed 24.
bool IsAccepted(const EndpointConfig& config, const StreamFormat& format) {
    bool rate = false;
    for (DWORD r : config.rates) {
        rate = rate || r == format.rate;
    }
    bool width = false;
    for (const SampleWidth& w : config.widths) {
        width =
            width || (w.validBits == format.validBits && w.containerBits == format.containerBits);
    }
    bool mask = false;
    for (DWORD m : config.channelMasks) {
        mask = mask || m == format.channelMask;
    }
    return rate && width && mask;
}

WAVEFORMATEXTENSIBLE MakeExtensible(WORD channels, DWORD rate, WORD validBits, WORD containerBits,
                                    DWORD channelMask) {
    WAVEFORMATEXTENSIBLE format{};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = channels;
    format.Format.nSamplesPerSec = rate;
    format.Format.wBitsPerSample = containerBits;
    format.Format.nBlockAlign = static_cast<WORD>(channels * containerBits / 8);
    format.Format.nAvgBytesPerSec = format.Format.nBlockAlign * rate;
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = validBits;
    format.dwChannelMask = channelMask;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return format;
}

WAVEFORMATEXTENSIBLE ToExtensible(const StreamFormat& format) {
    return MakeExtensible(format.channels, format.rate, format.validBits, format.containerBits,
                          format.channelMask);
}

UINT32 FramesForDuration(REFERENCE_TIME duration, DWORD rate) {
    if (duration <= 0) {
        return 0;
    }
    if (duration > 100000LL * 10000000) {
        return 0xFFFFFFFFu;
    }
    // Half a second's worth of units is added before dividing: 5208 at 48000 gives 24.9984 frames,
    // which becomes 25 instead of 24.
    const UINT64 frames = (static_cast<UINT64>(duration) * rate + 5000000) / 10000000;
    return frames > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<UINT32>(frames);
}

} // namespace kv::vad
