#pragma once

#include "engine/engine_types.h"

#include <cstdint>

namespace kv::engine {

// When the capture device sampled which frame, from its packets' device
// positions and performance-counter positions (the last two arguments of
// IAudioCaptureClient::GetBuffer). The rate is measured over the whole run,
// so a crystal a few ppm off shows within seconds; the anchor follows the
// newest packet with a little smoothing for devices whose stamps jitter.
class CaptureTimeline {
public:
    explicit CaptureTimeline(std::uint32_t nominalRate);

    // A packet of `frames` frames whose first frame is `position`, sampled
    // at `qpc`. A packet without a usable stamp (qpc 0) keeps the timeline
    // going at the rate measured so far.
    void Packet(Frames position, std::uint32_t frames, Hns qpc);

    bool Known() const { return m_packets > 0; }
    // When frame `frame` is (or was) sampled.
    double TimeOf(double frame) const;
    // The frame being sampled at `time`.
    double FrameAt(double time) const;
    // Frames per 100 ns, as measured; nominal until the run is long enough.
    double FramesPerHns() const { return m_framesPerHns; }
    // Whether the rate is measured rather than nominal.
    bool RateMeasured() const { return m_rateMeasured; }
    // The end of the newest packet.
    Frames End() const { return m_end; }

private:
    const double m_nominal;
    double m_framesPerHns;
    std::uint64_t m_packets = 0;
    bool m_rateMeasured = false;
    Frames m_firstPosition = 0;
    double m_firstTime = 0;
    Frames m_anchorPosition = 0;
    double m_anchorTime = 0;
    Frames m_end = 0;
};

} // namespace kv::engine
