// kvhost: the project's own ASIO host, for trying a driver from the command
// line the way a music application would use it.

#include <windows.h>
#include <objbase.h>

#include "tools/kvhost/commands.h"
#include "tools/kvhost/panel_command.h"

#include <cstdio>

int main(int argc, char** argv) {
    const Options options = ParseOptions(argc, argv);
    if (!options.Ok()) {
        std::fprintf(stderr, "kvhost: %s\n%s", options.error.c_str(), UsageText());
        return kExitUsage;
    }
    // The host's thread is an apartment thread, as in most hosts: the driver
    // is registered "Apartment" and its streaming thread makes its own.
    const HRESULT com = CoInitialize(nullptr);
    int result = kExitUsage;
    switch (options.command) {
    case Command::List:
        result = ListCommand();
        break;
    case Command::Info:
        result = InfoCommand(options);
        break;
    case Command::Play:
        result = PlayCommand(options);
        break;
    case Command::Record:
        result = RecordCommand(options);
        break;
    case Command::Loopback:
        result = LoopbackCommand(options);
        break;
    case Command::Panel:
        result = RunPanelCommand(options.driver.empty() ? nullptr : options.driver.c_str());
        break;
    case Command::None:
        break;
    }
    if (SUCCEEDED(com)) {
        CoUninitialize();
    }
    // Everything a report holds is on stdout; make sure it is out before the
    // process ends, even when stdout is a pipe.
    std::fflush(stdout);
    return result;
}
