/*
 * Records the driver's inputs and writes them to one WAV file. RecordCommand has RunStream capture
 * the whole recording into memory and writes the file only afterwards, so a stream that fails
 * leaves no call to WriteWavFile behind it. The sample format and rate of the file are taken from
 * the result, not from the options.
 */
#include "tools/kvhost/commands.h"

#include "tools/kvhost/busy_load.h"
#include "tools/kvhost/driver_session.h"
#include "tools/kvhost/stream_run.h"
#include "tools/kvhost/wav_writer.h"

#include <cstdio>

int RecordCommand(const Options& options) {
    DriverSession driver;
    std::int32_t inputs = 0, outputs = 0;
    if (!OpenAndCountChannels(driver, options.driver, options.rate, inputs, outputs)) {
        return kExitDriverFailed;
    }
    if (inputs <= 0 || options.channels > inputs) {
        driver.Report("getChannels()", std::to_string(inputs) + " input channels, " +
                                           std::to_string(options.channels ? options.channels : 1) +
                                           " wanted");
        return kExitDriverFailed;
    }
    StreamPlan plan;
    plan.inputs = options.channels ? options.channels : inputs;
    plan.seconds = options.seconds > 0 ? options.seconds : 5.0;
    plan.activity = "recording";
    plan.loadThreads = options.load;
    StreamResult result;
    if (!RunStream(driver, plan, result)) {
        return kExitDriverFailed;
    }
    // One layout.format describes the whole file, so every channel must match the first. The
    // formats are read from the result, which is why this comes after the recording.
    for (const SampleFormat& format : result.inputFormats) {
        if (format.type != result.inputFormats[0].type) {
            std::fprintf(stderr,
                         "kvhost: %s: the input channels differ in sample type; one WAV "
                         "file cannot hold them\n",
                         driver.Name().c_str());
            return kExitDriverFailed;
        }
    }
    WavLayout layout;
    layout.channels = plan.inputs;
    // Adding 0.5 rounds to the nearest whole rate, where the cast alone would cut off the
    // fraction: 44099.9 becomes 44100, not 44099.
    layout.sampleRate = static_cast<std::uint32_t>(result.sampleRate + 0.5);
    layout.format = result.inputFormats[0];
    std::vector<const void*> channels;
    // These pointers borrow the captured data, so result must stay alive and unchanged until the
    // file is written.
    for (const auto& data : result.captured) {
        channels.push_back(data.data());
    }
    unsigned long error = 0;
    if (!WriteWavFile(options.file, layout, channels, result.capturedFrames, error)) {
        std::fprintf(stderr, "kvhost: cannot write %s (Win32 error %lu)\n", options.file.c_str(),
                     error);
        return kExitDriverFailed;
    }
    std::printf("recorded %.2f s from %d channels of %s into %s (%s, %.0f Hz)\n",
                static_cast<double>(result.capturedFrames) / result.sampleRate, plan.inputs,
                driver.Name().c_str(), options.file.c_str(), SampleTypeName(layout.format.type),
                result.sampleRate);
    PrintLoad(options.load, result.loadThreads);
    return kExitOk;
}
