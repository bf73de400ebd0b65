/*
 * Plays a tone or a ramp on the driver's outputs and prints how the stream went. PlayCommand
 * checks the channel count, describes the run in a StreamPlan, hands it to RunStream and reads the
 * figures from the StreamResult. Nothing is captured or judged: once the stream has run, the exit
 * code is kExitOk whatever the counts say.
 */
#include "tools/kvhost/commands.h"

#include "tools/kvhost/busy_load.h"
#include "tools/kvhost/driver_session.h"
#include "tools/kvhost/stream_run.h"

#include <cstdio>

int PlayCommand(const Options& options) {
    DriverSession driver;
    std::int32_t inputs = 0, outputs = 0;
    if (!OpenAndCountChannels(driver, options.driver, options.rate, inputs, outputs)) {
        return kExitDriverFailed;
    }
    // A request of 0 channels means all of them and never exceeds outputs, so a driver without
    // outputs needs the first test.
    if (outputs <= 0 || options.channels > outputs) {
        driver.Report("getChannels()", std::to_string(outputs) + " output channels, " +
                                           std::to_string(options.channels ? options.channels : 1) +
                                           " wanted");
        return kExitDriverFailed;
    }
    StreamPlan plan;
    plan.outputs = options.channels ? options.channels : outputs;
    plan.signal = options.signal == Signal::Ramp ? OutputSignal::Ramp : OutputSignal::Tone;
    plan.toneFrequency = options.frequency;
    // Without --seconds the option is 0, and the command plays for 5 seconds.
    plan.seconds = options.seconds > 0 ? options.seconds : 5.0;
    plan.activity = "playing";
    plan.loadThreads = options.load;
    StreamResult result;
    if (!RunStream(driver, plan, result)) {
        return kExitDriverFailed;
    }
    const double period = result.bufferSize / result.sampleRate;
    const SwitchAnalysis switches =
        AnalyseSwitches(result.switches, result.bufferSize, result.sampleRate);
    if (plan.signal == OutputSignal::Ramp) {
        std::printf("played a ramp on %d channels of %s", plan.outputs, driver.Name().c_str());
    } else {
        std::printf("played %.0f Hz at -20 dBFS on %d channels of %s", plan.toneFrequency,
                    plan.outputs, driver.Name().c_str());
    }
    std::printf(" for %.2f s (%s, %d samples at %.0f Hz, %.2f ms)\n",
                static_cast<double>(result.framesPlayed) / result.sampleRate,
                SampleTypeName(result.outputFormats[0].type), static_cast<int>(result.bufferSize),
                result.sampleRate, period * 1000.0);
    // Missed and late switches are shown for the reader only; unlike in the loopback command, no
    // fault list or verdict follows.
    std::printf("buffer switches: %llu, missed %llu, late %llu\n",
                static_cast<unsigned long long>(switches.switches),
                static_cast<unsigned long long>(switches.missed),
                static_cast<unsigned long long>(switches.late));
    std::printf("gaps:            %llu resync requests\n",
                static_cast<unsigned long long>(result.resyncRequests));
    PrintLoad(options.load, result.loadThreads);
    return kExitOk;
}
