#pragma once

#include <string>

enum class Command { None, List, Info, Panel, Play, Record, Loopback };
enum class Signal { Tone, Ramp };

// The command line, checked before any driver is loaded so that a typing
// error never leaves a device half set up.
struct Options {
    Command command = Command::None;
    std::string driver; // empty: the first installed driver
    double seconds = 0; // 0: the command's default
    Signal signal = Signal::Tone;
    double frequency = 1000.0;
    int channels = 0; // 0: every channel the driver offers (for loopback: pairs)
    // Loopback: frames the loop itself adds (a cable's converters, a virtual
    // line's delay), taken off the measured latency before it is compared
    // with what the driver reports.
    long loopDelay = 0;
    // Loopback through a sound server: how far the measured round trip may
    // lie from the reported one (a shared engine behind a server knows its
    // latency only to within a period), and how many of the first frames
    // written the loop itself may lose (a server's monitor misses what its
    // sink rewinds over as a stream starts). 0: exact, and whole.
    long latencyTolerance = 0;
    long loopStartLoss = 0;
    // Busy threads while the driver streams (play, record, loopback).
    int load = 0;
    // Loopback: every `stallEvery` seconds of audio (0: never) the host
    // blocks inside bufferSwitch for `stallPeriods` periods.
    double stallEvery = 0;
    int stallPeriods = 2;
    // play, record, loopback: the rate set through setSampleRate before the
    // buffers are made, as a host does (0: the driver's current rate).
    double rate = 0;
    std::string file; // record's WAV file
    std::string error;

    bool Ok() const { return error.empty() && command != Command::None; }
};

Options ParseOptions(int argc, const char* const* argv);
const char* UsageText();
