#pragma once

#include <cstdint>

namespace kv::panel {

// What the shared engine adds to the buffer, in 100-ns units; both 0 in
// exclusive mode or without a stream of that direction.
struct SharedModeCost {
    bool shared;
    std::int64_t output;
    std::int64_t input;
};

// What the control panel reads and sets of the driver it shows, handed over
// by the driver for one run of the dialog. The dialog calls it on its own
// thread only, and only between LockHostCalls and UnlockHostCalls.
class PanelDriver {
public:
    // The driver's host-call lock, for the length of one of the dialog's
    // messages: the host's other threads change the same fields. Nested
    // takes on the dialog's thread are allowed.
    virtual void LockHostCalls() = 0;
    virtual void UnlockHostCalls() = 0;

    // The buffer duration (ms) the next streams are made with.
    virtual std::uint32_t PreferredMs() const = 0;
    virtual void SetPreferredMs(std::uint32_t ms) = 0;
    // The host's rate as the panel computes its numbers at it.
    virtual std::uint32_t PanelRate() const = 0;
    virtual void SetPanelRate(std::uint32_t rate) = 0;

    // The output's format flags, which pick the labels' sample width.
    virtual int Output16Bit() const = 0;
    virtual int Output24Bit() const = 0;
    // Whether the DSD count is shown.
    virtual bool DsdSupport() const = 0;
    // What the host gets (getBufferSize) when streams exist that were made
    // for `ms` at `rate`; 0 otherwise, and the dialog's arithmetic stands.
    virtual std::uint64_t StreamFrames(std::uint32_t ms, std::uint32_t rate) const = 0;
    // The mode line.
    virtual SharedModeCost Mode() const = 0;

protected:
    ~PanelDriver() = default;
};

} // namespace kv::panel
