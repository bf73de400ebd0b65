/*
 * Prints what an installed ASIO driver says about itself, and lists the installed drivers by name.
 * The info command opens one session and passes it to helpers that each query the driver and print
 * straight away, so a refused query costs its own lines and not the report. The channel counts and
 * preferred buffer size read early on feed the later latency and per-rate steps. Those steps do
 * more than read: they create and dispose buffers and switch rate and format, so the per-rate
 * table comes last, after the lines about the driver's current state.
 */
#include "tools/kvhost/commands.h"

#include "driver/stream_mode.h"
#include "settings/registry.h"
#include "tools/asio_driver_list.h"
#include "tools/kvhost/driver_session.h"
#include "tools/kvhost/sample_format.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Pads the label to 14 columns, so an error lines up with the values printed on success:
// "channels:" is 9 characters and gets 5 spaces.
void PrintResult(const char* label, ASIOError error) {
    std::printf("%-14s%s (%d)\n", label, AsioErrorName(error), static_cast<int>(error));
}

// Asks for channels 0 to count - 1 of one direction. A channel that fails gets an error line and
// the loop goes on, and a count of 0 prints nothing.
void PrintChannels(const DriverSession& driver, bool input, std::int32_t count) {
    for (std::int32_t c = 0; c < count; ++c) {
        ASIOChannelInfo info{};
        info.channel = c;
        info.isInput = input ? ASIOTrue : ASIOFalse;
        const ASIOError error = driver->getChannelInfo(&info);
        if (error != ASE_OK) {
            std::printf("  %s %d: %s\n", input ? "in " : "out", static_cast<int>(c),
                        AsioErrorName(error));
            continue;
        }
        // Ends the name by force, so that %s stops inside the array even if the driver filled
        // every byte.
        info.name[sizeof(info.name) - 1] = '\0';
        std::printf("  %s %d: %-24s %s, group %d%s\n", input ? "in " : "out", static_cast<int>(c),
                    info.name, SampleTypeName(info.type), static_cast<int>(info.channelGroup),
                    info.isActive ? ", active" : "");
    }
}

// Latencies only mean something with buffers: made for every channel and
// disposed at once. "N in, M out (samples)", or why there are none.
std::string LatencyText(const DriverSession& driver, std::int32_t inputs, std::int32_t outputs,
                        std::int32_t bufferSize) {
    // Static, so the table the driver is given a pointer to outlives this call. The callbacks do
    // nothing, as no audio is wanted here: the message callback answers 0 to every selector and
    // the time callback hands its argument back.
    static ASIOCallbacks quiet = {
        [](std::int32_t, ASIOBool) {}, [](ASIOSampleRate) {},
        [](std::int32_t, std::int32_t, void*, double*) -> std::int32_t { return 0; },
        [](ASIOTime* params, std::int32_t, ASIOBool) { return params; }};
    // One entry per channel, outputs first: 2 inputs and 4 outputs give six entries, outputs 0 to
    // 3 and then inputs 0 to 1. The buffer pointers start null and are for the driver to fill.
    std::vector<ASIOBufferInfo> buffers;
    for (std::int32_t c = 0; c < outputs; ++c) {
        buffers.push_back({ASIOFalse, c, {nullptr, nullptr}});
    }
    for (std::int32_t c = 0; c < inputs; ++c) {
        buffers.push_back({ASIOTrue, c, {nullptr, nullptr}});
    }
    const ASIOError created = driver->createBuffers(
        buffers.data(), static_cast<std::int32_t>(buffers.size()), bufferSize, &quiet);
    // Nothing was created on this path, so there is nothing to dispose.
    if (created != ASE_OK) {
        return std::string("unknown, createBuffers() gave ") + AsioErrorName(created) + " (" +
               std::to_string(created) + ")";
    }
    std::int32_t input = 0, output = 0;
    const ASIOError error = driver->getLatencies(&input, &output);
    // Disposed before the error is looked at, so that both returns below leave no buffers behind.
    // The next rate in PrintPerRate needs to create its own.
    driver->disposeBuffers();
    if (error != ASE_OK) {
        return std::string("unknown, getLatencies() gave ") + AsioErrorName(error) + " (" +
               std::to_string(error) + ")";
    }
    return std::to_string(input) + " in, " + std::to_string(output) + " out (samples)";
}

constexpr double kPcmRates[] = {44100.0,  48000.0,  88200.0,  96000.0,
                                176400.0, 192000.0, 352800.0, 384000.0};
constexpr double kDsdRates[] = {2822400.0, 5644800.0};

// ASIO's future() reports success as ASE_SUCCESS, not ASE_OK, so a plain ASE_OK counts as a
// refusal here.
bool SelectFormat(const DriverSession& driver, ASIOIoFormatType type) {
    ASIOIoFormat format{};
    format.FormatType = type;
    return driver->future(kAsioSetIoFormat, &format) == ASE_SUCCESS;
}

// What a host gets at each rate the driver offers: the rate is set as a host
// sets it, then the buffer size and latencies are read. The driver is left
// at the rate and format it had.
void PrintPerRate(const DriverSession& driver, std::int32_t inputs, std::int32_t outputs,
                  double current) {
    std::printf("per rate:\n");
    // A failure ends only this rate's line, and the caller goes on to the next rate.
    const auto show = [&](double rate) {
        const ASIOError set = driver->setSampleRate(rate);
        if (set != ASE_OK) {
            std::printf("  %9.0f Hz: setSampleRate() gave %s (%d)\n", rate, AsioErrorName(set),
                        static_cast<int>(set));
            return;
        }
        std::int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
        // Read again after each rate change, because the preferred size may differ by rate and
        // LatencyText creates its buffers with it.
        const ASIOError sizes = driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
        if (sizes != ASE_OK) {
            std::printf("  %9.0f Hz: getBufferSize() gave %s (%d)\n", rate, AsioErrorName(sizes),
                        static_cast<int>(sizes));
            return;
        }
        std::printf("  %9.0f Hz: buffer %d, latencies %s\n", rate, static_cast<int>(preferred),
                    LatencyText(driver, inputs, outputs, preferred).c_str());
    };
    for (const double rate : kPcmRates) {
        if (driver->canSampleRate(rate) == ASE_OK) {
            show(rate);
        }
    }
    // The DSD rates are asked about only once the driver has taken the DSD format. If it refuses,
    // no switch back is sent.
    if (SelectFormat(driver, kASIODSDFormat)) {
        for (const double rate : kDsdRates) {
            if (driver->canSampleRate(rate) == ASE_OK) {
                show(rate);
            }
        }
        // Back to PCM before the old rate is set below, so that the rate is requested under the
        // PCM format.
        SelectFormat(driver, kASIOPCMFormat);
    }
    // A rate of 0 means the caller could not read one, so there is nothing to go back to.
    if (current > 0 && driver->setSampleRate(current) != ASE_OK) {
        std::printf("  (could not return to %.0f Hz)\n", current);
    }
}

// This driver's own answer about its streams; other drivers have none.
void PrintMode(const DriverSession& driver, ASIOSampleRate rate) {
    KorvanStreamMode mode = {};
    if (driver->future(kKorvanGetStreamMode, &mode) != ASE_SUCCESS) {
        return;
    }
    // Three states in one field: positive is shared, 0 exclusive, and negative means no stream has
    // been opened.
    if (mode.shared <= 0) {
        std::printf("mode:         %s\n", mode.shared == 0 ? "exclusive" : "no stream opened");
        return;
    }
    // Turns samples into milliseconds: at 48000 Hz, 480 samples are 480 * 1000 / 48000 = 10.0 ms.
    // A rate of 0 gives 0.0 ms instead of a division by zero.
    const double msPerFrame = rate > 0 ? 1000.0 / rate : 0.0;
    std::printf("mode:         shared, other programs mix in; the engine adds %d in, %d out "
                "(samples, %.1f ms and %.1f ms)\n",
                static_cast<int>(mode.engineInputLatency),
                static_cast<int>(mode.engineOutputLatency), mode.engineInputLatency * msPerFrame,
                mode.engineOutputLatency * msPerFrame);
}

// The user's own setting for this driver, read where the driver reads it;
// a value the driver does not take is shown as it stands. Other drivers
// (no answer to the stream mode query) have no such setting.
void PrintSafetyOffset(const DriverSession& driver) {
    KorvanStreamMode mode = {};
    if (driver->future(kKorvanGetStreamMode, &mode) != ASE_SUCCESS) {
        return;
    }
    const SafetyOffsetChoice choice = ReadSafetyOffset();
    const unsigned periods = static_cast<unsigned>(choice.periods);
    std::printf("safety offset: %u period%s (%s", periods, periods == 1 ? "" : "s",
                kValueSafetyOffset);
    // An ignored value is shown beside the one used. With 2 periods in use and an ignored DWORD of
    // 9, the brackets hold the value's name and "is 9, read as 2". A value of another type has no
    // number to show.
    if (choice.Ignored() && choice.dword) {
        std::printf(" is %u, read as %u", static_cast<unsigned>(choice.stored), periods);
    } else if (choice.Ignored()) {
        std::printf(" is no REG_DWORD, read as %u", periods);
    }
    std::printf(")\n");
}

} // namespace

int ListCommand() {
    const auto drivers = ListInstalledDrivers();
    // The notice goes to stderr, which keeps stdout to one driver name per line, and an empty list
    // still exits with kExitOk.
    if (drivers.empty()) {
        std::fprintf(stderr, "kvhost: no ASIO driver is installed\n");
    }
    for (const InstalledDriver& driver : drivers) {
        std::printf("%s\n", driver.name.c_str());
    }
    return kExitOk;
}

// Only a driver that does not open makes the command fail. Later errors are printed in place and
// the exit code stays kExitOk.
int InfoCommand(const Options& options) {
    DriverSession driver;
    if (!driver.Open(options.driver)) {
        return kExitDriverFailed;
    }
    char name[32] = {};
    driver->getDriverName(name);
    name[sizeof(name) - 1] = '\0';
    std::printf("driver:       %s\n", driver.Name().c_str());
    std::printf("name:         %s\n", name);
    std::printf("version:      %d\n", static_cast<int>(driver->getDriverVersion()));

    std::int32_t inputs = 0, outputs = 0;
    const ASIOError channels = driver->getChannels(&inputs, &outputs);
    if (channels == ASE_OK) {
        std::printf("channels:     %d in, %d out\n", static_cast<int>(inputs),
                    static_cast<int>(outputs));
    } else {
        PrintResult("channels:", channels);
        // Zeroed again in case the failed call wrote to them; the channel list, latencies and
        // per-rate table are then all skipped or empty.
        inputs = outputs = 0;
    }
    std::int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    const ASIOError sizes = driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
    if (sizes == ASE_OK) {
        std::printf("buffer size:  %d preferred, %d to %d, granularity %d (samples)\n",
                    static_cast<int>(preferred), static_cast<int>(minSize),
                    static_cast<int>(maxSize), static_cast<int>(granularity));
    } else {
        PrintResult("buffer size:", sizes);
    }
    ASIOSampleRate rate = 0;
    const ASIOError rateResult = driver->getSampleRate(&rate);
    if (rateResult == ASE_OK) {
        std::printf("sample rate:  %.0f Hz\n", rate);
    } else {
        PrintResult("sample rate:", rateResult);
    }
    std::string rates;
    for (const double candidate : kPcmRates) {
        if (driver->canSampleRate(candidate) == ASE_OK) {
            // The cast to long drops the decimals std::to_string would print for a double: 44100.0
            // becomes "44100", not "44100.000000".
            rates += (rates.empty() ? "" : " ") + std::to_string(static_cast<long>(candidate));
        }
    }
    std::printf("rates:        %s\n", rates.empty() ? "none of the usual" : rates.c_str());
    PrintMode(driver, rate);
    PrintSafetyOffset(driver);
    // Needs a valid preferred size and at least one channel, since LatencyText creates real
    // buffers from both.
    if (sizes == ASE_OK && inputs + outputs > 0) {
        std::printf("latencies:    %s\n", LatencyText(driver, inputs, outputs, preferred).c_str());
    }
    std::printf("channel list:\n");
    PrintChannels(driver, false, outputs);
    PrintChannels(driver, true, inputs);
    if (inputs + outputs > 0) {
        PrintPerRate(driver, inputs, outputs, rateResult == ASE_OK ? rate : 0);
    }
    return kExitOk;
}
