#pragma once

#include <cstdint>
#include <vector>

struct SRC_STATE_tag;

namespace kv::engine {

// One capture stream's sample format, as the device delivers it.
struct ResamplerFormat {
    std::uint32_t channels;
    // The container: 2 (16-bit), 3 (24-bit packed), 4 (24 valid bits in the
    // upper three bytes, 32-bit integer, or 32-bit float).
    std::uint32_t bytesPerSample;
    bool isFloat;
    // 16, 24 or 32; of a 4-byte integer container, 24 or 32.
    std::uint32_t validBits;
};

// Brings captured frames onto the render clock when the two endpoints run
// from different crystals: converts interleaved device frames at a ratio of
// output frames per input frame that the clock model measures, close to 1.
// The conversion runs in float through a windowed-sinc converter; integer
// samples go to float and back exactly for 16 and 24 bits, so that a ratio of
// exactly 1 hands back the captured samples as they were.
//
// Prepare and Release allocate and free; everything else runs on the
// streaming thread and allocates nothing, takes no lock and never throws.
class DriftResampler {
public:
    // The furthest a ratio may be from 1 (1%): ten times what two crystals
    // apart by 1000 ppm need, and what the output scratch is sized for.
    static constexpr double kMaxRatioDeviation = 0.01;

    DriftResampler() = default;
    ~DriftResampler();
    DriftResampler(const DriftResampler&) = delete;
    DriftResampler& operator=(const DriftResampler&) = delete;

    // Allocates all Process needs (the converter's state, float scratch for
    // `maxFrames` frames in and what they make out). Not real-time. False
    // when the format is not one of the capture formats or maxFrames is 0
    // or absurd, or memory runs out; the resampler is then unprepared.
    bool Prepare(const ResamplerFormat& format, std::uint32_t maxFrames);
    void Release();
    bool Prepared() const { return m_state != nullptr; }

    // Real-time: forgets history, as at a stream's start; the next Process
    // starts from silence at its own ratio.
    void Reset();

    struct Result {
        // Input frames taken (the rest must be offered again).
        std::uint32_t consumed = 0;
        // Output frames written at the start of `out`.
        std::uint32_t produced = 0;
        bool ok = false;
    };

    // Real-time. Converts up to maxFrames interleaved frames of the prepared
    // format from `in` to the same format in `out` (little-endian; integer
    // outputs rounded to nearest; every output clipped to full scale, a NaN
    // becoming silence) at `ratio` output frames per input frame. A ratio
    // that changed since the last call is glided to over the frames this
    // call produces, never stepped. Each call produces about inFrames *
    // ratio frames, less the converter's delay at the start of a stream;
    // outCapacity should have room for a few more (what does not fit stays
    // in the converter and comes with the next call). Not ok, with nothing
    // consumed, when unprepared, when a pointer is missing or the ratio is
    // more than kMaxRatioDeviation from 1.
    Result Process(const std::uint8_t* in, std::uint32_t inFrames, std::uint8_t* out,
                   std::uint32_t outCapacity, double ratio);

    // The delay the converter adds, in output frames (for the reported
    // latency): once past the start, the frames produced trail the frames
    // consumed times the ratio by this much.
    double DelayFrames() const { return m_delayFrames; }

private:
    void ToFloat(const std::uint8_t* in, std::uint32_t frames);
    void FromFloat(std::uint8_t* out, std::uint32_t frames) const;

    SRC_STATE_tag* m_state = nullptr;
    ResamplerFormat m_format{};
    std::uint32_t m_maxFrames = 0;
    std::uint32_t m_maxOutFrames = 0;
    double m_delayFrames = 0.0;
    // What the frames consumed since the start should have made, at their
    // ratios, less what came out: the converter's delay, and whatever a call
    // with too little room left in it.
    double m_owed = 0.0;
    std::vector<float> m_in;
    std::vector<float> m_out;
};

} // namespace kv::engine
