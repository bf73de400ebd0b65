#pragma once

#include "driver/host_recognition.h"

// Which host quirks apply to the driver object, decided once at init from the
// host executable's path.
class HostPolicy {
public:
    HostPolicy() = default;
    explicit HostPolicy(const HostFlags& flags) : m_flags(flags) {}

    // Recognises the host from `path` (upper-cased in place) and logs what
    // was found.
    static HostPolicy Recognize(char* path);

    const HostFlags& Flags() const { return m_flags; }
    // A foobar host records nothing, unless its path also names Bitwig,
    // whose capture stream must follow every rate the render stream takes.
    bool RecordsInput() const { return m_flags.bitwig || !m_flags.foobar; }
    // Init probes the capture endpoint's formats for any host but foobar,
    // even one whose path also names Bitwig.
    bool ProbesCapture() const { return !m_flags.foobar; }

private:
    HostFlags m_flags;
};
