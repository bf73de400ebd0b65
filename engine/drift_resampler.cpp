#include "engine/drift_resampler.h"

#include <samplerate.h>

#include <cmath>
#include <cstring>
#include <new>

namespace kv::engine {
namespace {

// Chosen by measurement (tests/unit/drift_resampler_tests.cpp prints the
// THD+N, bench/resampler_bench.cpp the cost): through a 500 ppm correction
// of a 1 kHz tone at -6 dBFS the fastest sinc converter keeps THD+N at
// -120 dB in 24-bit frames, 20 dB under the analog noise of an on-board
// line input, with a delay of 20 frames. The medium one reaches -136 dB at
// twice the processor time and 47 frames of delay, the best -137 dB at
// eight times and 144 frames: neither is heard, the added latency is.
constexpr int kConverter = SRC_SINC_FASTEST;

// More channels than any capture endpoint the driver opens.
constexpr std::uint32_t kMaxChannels = 32;
// Far more than one period of the largest buffer at the highest rate.
constexpr std::uint32_t kMaxFramesLimit = 1u << 20;

enum class SampleKind { Int16, Int24Packed, Int24In32, Int32, Float32, None };

SampleKind KindOf(const ResamplerFormat& format) {
    if (format.isFloat) {
        return format.bytesPerSample == 4 && format.validBits == 32 ? SampleKind::Float32
                                                                    : SampleKind::None;
    }
    switch (format.bytesPerSample) {
    case 2:
        return format.validBits == 16 ? SampleKind::Int16 : SampleKind::None;
    case 3:
        return format.validBits == 24 ? SampleKind::Int24Packed : SampleKind::None;
    case 4:
        return format.validBits == 24   ? SampleKind::Int24In32
               : format.validBits == 32 ? SampleKind::Int32
                                        : SampleKind::None;
    default:
        return SampleKind::None;
    }
}

// Scaled to the integer's range, rounded to nearest (ties to even, the
// default rounding mode), clipped at both ends; a NaN is silence.
inline std::int32_t ToInt(float sample, float range) {
    const float scaled = sample * range;
    if (scaled >= range - 1.0f) {
        return static_cast<std::int32_t>(range - 1.0f);
    }
    if (!(scaled > -range)) {
        return scaled == scaled ? static_cast<std::int32_t>(-range) : 0;
    }
    return static_cast<std::int32_t>(std::lrint(scaled));
}

// 32-bit integers round in double, where both ends of the range are exact.
inline std::int32_t ToInt32(float sample) {
    const double scaled = static_cast<double>(sample) * 2147483648.0;
    if (scaled >= 2147483647.0) {
        return 2147483647;
    }
    if (!(scaled > -2147483648.0)) {
        return scaled == scaled ? -2147483647 - 1 : 0;
    }
    return static_cast<std::int32_t>(std::lrint(scaled));
}

inline std::int32_t Load32(const std::uint8_t* p) {
    std::int32_t value;
    std::memcpy(&value, p, sizeof(value));
    return value;
}

inline void Store32(std::uint8_t* p, std::int32_t value) {
    std::memcpy(p, &value, sizeof(value));
}

} // namespace

DriftResampler::~DriftResampler() {
    Release();
}

bool DriftResampler::Prepare(const ResamplerFormat& format, std::uint32_t maxFrames) {
    Release();
    if (KindOf(format) == SampleKind::None || format.channels == 0 ||
        format.channels > kMaxChannels || maxFrames == 0 || maxFrames > kMaxFramesLimit) {
        return false;
    }
    // The most a call makes: every input frame at the highest ratio, the
    // frames the converter's phase carries over, and up to a period more
    // that an earlier call had no room for.
    const std::uint32_t maxOut =
        static_cast<std::uint32_t>(std::ceil(maxFrames * (2.0 + kMaxRatioDeviation))) + 4;
    try {
        m_in.assign(static_cast<std::size_t>(maxFrames) * format.channels, 0.0f);
        m_out.assign(static_cast<std::size_t>(maxOut) * format.channels, 0.0f);
    } catch (const std::bad_alloc&) {
        m_in = std::vector<float>();
        m_out = std::vector<float>();
        return false;
    }
    int error = 0;
    SRC_STATE* state = src_new(kConverter, static_cast<int>(format.channels), &error);
    if (state == nullptr) {
        m_in = std::vector<float>();
        m_out = std::vector<float>();
        return false;
    }

    // The delay, measured rather than taken from the converter's internals:
    // at a ratio of exactly 1 the converter's phase stays on whole frames, so
    // once it has its look-ahead it hands back one frame per frame, and what
    // it holds back is the delay.
    long consumed = 0;
    long produced = 0;
    for (int extra = 2; extra > 0 && consumed < (1L << 20);) {
        SRC_DATA data{};
        data.data_in = m_in.data();
        data.data_out = m_out.data();
        data.input_frames = static_cast<long>(maxFrames);
        data.output_frames = static_cast<long>(maxOut);
        data.src_ratio = 1.0;
        if (src_process(state, &data) != 0) {
            src_delete(state);
            m_in = std::vector<float>();
            m_out = std::vector<float>();
            return false;
        }
        consumed += data.input_frames_used;
        produced += data.output_frames_gen;
        if (produced > 0) {
            --extra;
        }
    }
    src_reset(state);

    m_state = state;
    m_format = format;
    m_maxFrames = maxFrames;
    m_maxOutFrames = maxOut;
    m_delayFrames = static_cast<double>(consumed - produced);
    return true;
}

void DriftResampler::Release() {
    if (m_state != nullptr) {
        src_delete(m_state);
        m_state = nullptr;
    }
    m_in = std::vector<float>();
    m_out = std::vector<float>();
    m_format = ResamplerFormat{};
    m_maxFrames = 0;
    m_maxOutFrames = 0;
    m_delayFrames = 0.0;
    m_owed = 0.0;
}

void DriftResampler::Reset() {
    if (m_state != nullptr) {
        src_reset(m_state);
    }
    m_owed = 0.0;
}

DriftResampler::Result DriftResampler::Process(const std::uint8_t* in, std::uint32_t inFrames,
                                               std::uint8_t* out, std::uint32_t outCapacity,
                                               double ratio) {
    Result result;
    if (m_state == nullptr || (in == nullptr && inFrames > 0) ||
        (out == nullptr && outCapacity > 0) || !(std::fabs(ratio - 1.0) <= kMaxRatioDeviation)) {
        return result;
    }
    const std::uint32_t frames = inFrames < m_maxFrames ? inFrames : m_maxFrames;
    ToFloat(in, frames);

    // The converter glides from the last ratio to the new one over the
    // output room it is given, so the room is what this call can make (and
    // a frame or two more for the phase it carries): the glide then ends with
    // the call instead of trailing off over calls to come. What a call with
    // too little room left behind counts in too, so that it comes out as
    // soon as there is room for it.
    const double owed = m_owed + frames * ratio - m_delayFrames;
    std::uint32_t room = static_cast<std::uint32_t>(frames * ratio) + 3;
    if (owed + 3.0 > room) {
        room =
            owed + 3.0 < m_maxOutFrames ? static_cast<std::uint32_t>(owed + 3.0) : m_maxOutFrames;
    }
    room = room < m_maxOutFrames ? room : m_maxOutFrames;
    room = room < outCapacity ? room : outCapacity;

    SRC_DATA data{};
    data.data_in = m_in.data();
    data.data_out = m_out.data();
    data.input_frames = static_cast<long>(frames);
    data.output_frames = static_cast<long>(room);
    data.src_ratio = ratio;
    if (src_process(m_state, &data) != 0) {
        return result;
    }
    result.consumed = static_cast<std::uint32_t>(data.input_frames_used);
    result.produced = static_cast<std::uint32_t>(data.output_frames_gen);
    m_owed += result.consumed * ratio - result.produced;
    FromFloat(out, result.produced);
    result.ok = true;
    return result;
}

void DriftResampler::ToFloat(const std::uint8_t* in, std::uint32_t frames) {
    const std::size_t count = static_cast<std::size_t>(frames) * m_format.channels;
    float* dst = m_in.data();
    switch (KindOf(m_format)) {
    case SampleKind::Int16:
        for (std::size_t i = 0; i < count; ++i) {
            const std::int16_t value =
                static_cast<std::int16_t>(in[2 * i] | (static_cast<unsigned>(in[2 * i + 1]) << 8));
            dst[i] = static_cast<float>(value) * (1.0f / 32768.0f);
        }
        break;
    case SampleKind::Int24Packed:
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t bits = (static_cast<std::uint32_t>(in[3 * i]) << 8) |
                                       (static_cast<std::uint32_t>(in[3 * i + 1]) << 16) |
                                       (static_cast<std::uint32_t>(in[3 * i + 2]) << 24);
            std::int32_t value;
            std::memcpy(&value, &bits, sizeof(value));
            dst[i] = static_cast<float>(value / 256) * (1.0f / 8388608.0f);
        }
        break;
    case SampleKind::Int24In32:
        // The valid bits are the upper three bytes; the lowest is padding.
        for (std::size_t i = 0; i < count; ++i) {
            dst[i] = static_cast<float>(Load32(in + 4 * i) / 256) * (1.0f / 8388608.0f);
        }
        break;
    case SampleKind::Int32:
        for (std::size_t i = 0; i < count; ++i) {
            dst[i] = static_cast<float>(Load32(in + 4 * i) * (1.0 / 2147483648.0));
        }
        break;
    case SampleKind::Float32:
        std::memcpy(dst, in, count * sizeof(float));
        break;
    case SampleKind::None:
        break;
    }
}

void DriftResampler::FromFloat(std::uint8_t* out, std::uint32_t frames) const {
    const std::size_t count = static_cast<std::size_t>(frames) * m_format.channels;
    const float* src = m_out.data();
    switch (KindOf(m_format)) {
    case SampleKind::Int16:
        for (std::size_t i = 0; i < count; ++i) {
            const std::int32_t value = ToInt(src[i], 32768.0f);
            out[2 * i] = static_cast<std::uint8_t>(value);
            out[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
        }
        break;
    case SampleKind::Int24Packed:
        for (std::size_t i = 0; i < count; ++i) {
            const std::int32_t value = ToInt(src[i], 8388608.0f);
            out[3 * i] = static_cast<std::uint8_t>(value);
            out[3 * i + 1] = static_cast<std::uint8_t>(value >> 8);
            out[3 * i + 2] = static_cast<std::uint8_t>(value >> 16);
        }
        break;
    case SampleKind::Int24In32:
        for (std::size_t i = 0; i < count; ++i) {
            Store32(out + 4 * i, ToInt(src[i], 8388608.0f) * 256);
        }
        break;
    case SampleKind::Int32:
        for (std::size_t i = 0; i < count; ++i) {
            Store32(out + 4 * i, ToInt32(src[i]));
        }
        break;
    case SampleKind::Float32:
        // Clipped too: the host's integers end at full scale anyway, and the
        // converter's gain of a hair over 1 would otherwise lift a full-scale
        // sample past it.
        for (std::size_t i = 0; i < count; ++i) {
            const float value = src[i];
            const float clipped = value > 1.0f     ? 1.0f
                                  : value >= -1.0f ? value
                                  : value < 0.0f   ? -1.0f
                                                   : 0.0f;
            std::memcpy(out + 4 * i, &clipped, sizeof(clipped));
        }
        break;
    case SampleKind::None:
        break;
    }
}

} // namespace kv::engine
