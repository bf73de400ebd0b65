/*
 * Turns the command line into an Options value, or into a message saying why it was refused. The
 * command word is resolved first, because it decides which options are accepted; the remaining
 * arguments then go through one chain of tests, each either storing a value or ending the parse at
 * the first error. Rules that involve several arguments are checked after the loop, so the order
 * in which they were typed does not matter. The command is stored last, which keeps Options::Ok()
 * false for any line that was not accepted as a whole.
 */
#include "tools/kvhost/options.h"

#include <cstdlib>
#include <cstring>

namespace {

// Accepts text only if all of it is a number from low to high, both included. On failure out keeps
// its old value, so a default survives.
bool ParseNumber(const char* text, double low, double high, double& out) {
    // strtod converts nothing in an empty string and returns 0 with end at the terminator, which
    // would pass as a valid 0 wherever the range starts at 0, as for --load.
    if (!text || !*text) {
        return false;
    }
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // Trailing text is refused: "48k" stops at the k. The range test is written as a negation so
    // that "nan", which strtod accepts and which fails every comparison, is refused too.
    if (*end != '\0' || !(value >= low && value <= high)) {
        return false;
    }
    out = value;
    return true;
}

// The match is exact and case-sensitive; Command::None stands for an unknown name.
Command CommandNamed(const char* name) {
    static const struct {
        const char* name;
        Command command;
    } kCommands[] = {{"list", Command::List},     {"info", Command::Info},
                     {"panel", Command::Panel},   {"play", Command::Play},
                     {"record", Command::Record}, {"loopback", Command::Loopback}};
    for (const auto& entry : kCommands) {
        if (std::strcmp(entry.name, name) == 0) {
            return entry.command;
        }
    }
    return Command::None;
}

// The loopback's frame counts of the loop itself, by option.
long* LoopFrames(Options& options, const char* arg) {
    // The result points into the caller's Options, so a single branch in ParseOptions can check
    // and store all three frame counts.
    if (std::strcmp(arg, "--loop-delay") == 0) {
        return &options.loopDelay;
    }
    if (std::strcmp(arg, "--latency-tolerance") == 0) {
        return &options.latencyTolerance;
    }
    if (std::strcmp(arg, "--loop-start-loss") == 0) {
        return &options.loopStartLoss;
    }
    // Null makes that branch's condition false, and the chain goes on to the next option.
    return nullptr;
}

} // namespace

// Defaults are repeated here by hand: the 2 periods must stay in step with the initial value of
// stallPeriods in Options.
const char* UsageText() {
    return "usage: kvhost list\n"
           "       kvhost info [DRIVER]\n"
           "       kvhost panel [DRIVER]\n"
           "       kvhost play [--driver DRIVER] [--seconds S] [--rate HZ] [--tone HZ | --ramp] "
           "[--channels N] [--load N]\n"
           "       kvhost record FILE.wav [--driver DRIVER] [--seconds S] [--rate HZ] "
           "[--channels N] [--load N]\n"
           "       kvhost loopback [--driver DRIVER] [--seconds S] [--rate HZ] [--channels N] "
           "[--loop-delay FRAMES] [--load N]\n"
           "                       [--latency-tolerance FRAMES] [--loop-start-loss FRAMES]\n"
           "                       [--stall-every S [--stall-periods P]]\n"
           "DRIVER is a name from `kvhost list`; without one, the first listed driver.\n"
           "--rate HZ sets the sample rate through the driver before streaming.\n"
           "--load N keeps N busy threads running while the driver streams; --stall-every S\n"
           "blocks inside bufferSwitch for P periods (2 unless given) every S seconds of audio.\n";
}

Options ParseOptions(int argc, const char* const* argv) {
    Options options;
    if (argc < 2) {
        options.error = "no command";
        return options;
    }
    const Command command = CommandNamed(argv[1]);
    if (command == Command::None) {
        options.error = std::string("unknown command \"") + argv[1] + "\"";
        return options;
    }
    // Streaming options are matched only for these commands. Elsewhere they fall through to the
    // unknown option error, so "info --rate 48000" is refused.
    const bool streams =
        command == Command::Play || command == Command::Record || command == Command::Loopback;
    bool stallPeriodsGiven = false;
    for (int i = 2; i < argc; ++i) {
        const char* arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        // Claims the following argument as the value of the current option and advances i past it,
        // so the loop does not read it again. It is taken whatever it looks like: "--seconds -1"
        // reaches the range check.
        auto needs = [&](const char* what) {
            if (!value) {
                options.error = std::string(arg) + " needs " + what;
                return false;
            }
            ++i;
            return true;
        };
        double number = 0;
        if (std::strcmp(arg, "--driver") == 0) {
            if (!needs("a driver name")) {
                return options;
            }
            options.driver = value;
        } else if (streams && std::strcmp(arg, "--seconds") == 0) {
            if (!needs("a duration") || !ParseNumber(value, 0.1, 3600.0, options.seconds)) {
                // Two failures arrive here. If the value was missing, needs() has already set the
                // message and value is null; an empty error therefore means that value exists and
                // can be quoted.
                if (options.error.empty()) {
                    options.error =
                        std::string("--seconds wants 0.1 to 3600, not \"") + value + "\"";
                }
                return options;
            }
        } else if (streams && std::strcmp(arg, "--channels") == 0) {
            // The range test runs first, so the cast is always in range. A fraction is then caught
            // by comparison: 2.5 becomes 2, which differs.
            if (!needs("a channel count") || !ParseNumber(value, 1, 32, number) ||
                number != static_cast<int>(number)) {
                if (options.error.empty()) {
                    options.error = std::string("--channels wants 1 to 32, not \"") + value + "\"";
                }
                return options;
            }
            options.channels = static_cast<int>(number);
        } else if (long* frames =
                       command == Command::Loopback ? LoopFrames(options, arg) : nullptr) {
            // The upper limit also keeps the number within a 32-bit long, the size on Windows.
            if (!needs("a frame count") || !ParseNumber(value, 0, 10000000, number) ||
                number != static_cast<long>(number)) {
                if (options.error.empty()) {
                    options.error =
                        std::string(arg) + " wants 0 to 10000000 frames, not \"" + value + "\"";
                }
                return options;
            }
            *frames = static_cast<long>(number);
        } else if (streams && std::strcmp(arg, "--rate") == 0) {
            if (!needs("a sample rate") || !ParseNumber(value, 1000.0, 12000000.0, options.rate)) {
                if (options.error.empty()) {
                    options.error =
                        std::string("--rate wants 1000 to 12000000 Hz, not \"") + value + "\"";
                }
                return options;
            }
        } else if (streams && std::strcmp(arg, "--load") == 0) {
            if (!needs("a thread count") || !ParseNumber(value, 0, 64, number) ||
                number != static_cast<int>(number)) {
                if (options.error.empty()) {
                    options.error =
                        std::string("--load wants 0 to 64 threads, not \"") + value + "\"";
                }
                return options;
            }
            options.load = static_cast<int>(number);
        } else if (command == Command::Loopback && std::strcmp(arg, "--stall-every") == 0) {
            if (!needs("a duration") || !ParseNumber(value, 0.05, 3600.0, options.stallEvery)) {
                if (options.error.empty()) {
                    options.error =
                        std::string("--stall-every wants 0.05 to 3600 s, not \"") + value + "\"";
                }
                return options;
            }
        } else if (command == Command::Loopback && std::strcmp(arg, "--stall-periods") == 0) {
            if (!needs("a period count") || !ParseNumber(value, 1, 100, number) ||
                number != static_cast<int>(number)) {
                if (options.error.empty()) {
                    options.error =
                        std::string("--stall-periods wants 1 to 100, not \"") + value + "\"";
                }
                return options;
            }
            options.stallPeriods = static_cast<int>(number);
            // The periods have a nonzero default, so the value alone cannot show whether the
            // option was typed.
            stallPeriodsGiven = true;
        } else if (command == Command::Play && std::strcmp(arg, "--ramp") == 0) {
            // The later of --ramp and --tone wins: "--tone 440 --ramp" plays the ramp.
            options.signal = Signal::Ramp;
        } else if (command == Command::Play && std::strcmp(arg, "--tone") == 0) {
            if (!needs("a frequency") || !ParseNumber(value, 1.0, 96000.0, options.frequency)) {
                if (options.error.empty()) {
                    options.error =
                        std::string("--tone wants 1 to 96000 Hz, not \"") + value + "\"";
                }
                return options;
            }
            options.signal = Signal::Tone;
        } else if (arg[0] == '-' && arg[1] == '-') {
            // This test has to stand after the known options and before the positional arguments;
            // otherwise a mistyped option would be taken for a driver or file name.
            options.error = std::string("unknown option ") + arg + " for " + argv[1];
            return options;
        } else if ((command == Command::Info || command == Command::Panel) &&
                   options.driver.empty()) {
            // Only one positional name is accepted: once driver is set, by position or by
            // --driver, a further one ends in the unexpected argument error.
            options.driver = arg;
        } else if (command == Command::Record && options.file.empty()) {
            options.file = arg;
        } else {
            options.error = std::string("unexpected argument \"") + arg + "\"";
            return options;
        }
    }
    if (command == Command::Record && options.file.empty()) {
        options.error = "record needs a WAV file name";
        return options;
    }
    // Zero reliably means that --stall-every was not given, since its smallest accepted value is
    // 0.05.
    if (stallPeriodsGiven && options.stallEvery == 0) {
        options.error = "--stall-periods needs --stall-every: without it no stall is made";
        return options;
    }
    options.command = command;
    return options;
}
