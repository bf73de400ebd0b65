// kvhost: the project's own ASIO host, for trying a driver from the command
// line the way a music application would use it.

#include <windows.h>

#include "common/com_ptr.h"
#include "tools/asio_driver_list.h"

#include <cstdio>
#include <cstring>

namespace {

int Usage() {
    std::printf("usage: kvhost list\n"
                "       kvhost info [driver name]\n");
    return 2;
}

int List() {
    for (const InstalledDriver& driver : ListInstalledDrivers()) {
        std::printf("%s\n", driver.name.c_str());
    }
    return 0;
}

const char* ErrorName(ASIOError error) {
    switch (error) {
    case ASE_OK:
        return "ASE_OK";
    case ASE_SUCCESS:
        return "ASE_SUCCESS";
    case ASE_NotPresent:
        return "ASE_NotPresent";
    case ASE_InvalidParameter:
        return "ASE_InvalidParameter";
    case ASE_InvalidMode:
        return "ASE_InvalidMode";
    case ASE_NoClock:
        return "ASE_NoClock";
    default:
        return "other";
    }
}

int Info(const char* wanted) {
    const auto drivers = ListInstalledDrivers();
    const InstalledDriver* chosen = nullptr;
    for (const InstalledDriver& driver : drivers) {
        if (!wanted || driver.name == wanted) {
            chosen = &driver;
            break;
        }
    }
    if (!chosen) {
        std::fprintf(stderr, "kvhost: no ASIO driver %s%s\n", wanted ? "named " : "installed",
                     wanted ? wanted : "");
        return 1;
    }
    kv::ComPtr<IASIO> asio;
    const HRESULT created = CreateInstalledDriver(*chosen, asio.Receive());
    if (FAILED(created)) {
        std::fprintf(stderr, "kvhost: cannot create %s (0x%08lx)\n", chosen->name.c_str(),
                     static_cast<unsigned long>(created));
        return 1;
    }
    std::printf("driver:      %s\n", chosen->name.c_str());
    const ASIOBool initialized = asio->init(GetConsoleWindow());
    char name[32] = {};
    asio->getDriverName(name);
    std::printf("init:        %s\n", initialized ? "ASIOTrue" : "ASIOFalse");
    std::printf("name:        %s\n", name);
    std::printf("version:     %d\n", static_cast<int>(asio->getDriverVersion()));

    std::int32_t inputs = 0, outputs = 0;
    const ASIOError channels = asio->getChannels(&inputs, &outputs);
    if (channels == ASE_OK) {
        std::printf("channels:    %d in, %d out\n", static_cast<int>(inputs),
                    static_cast<int>(outputs));
    } else {
        std::printf("channels:    %s\n", ErrorName(channels));
    }
    std::int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    const ASIOError sizes = asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
    if (sizes == ASE_OK) {
        std::printf("buffer size: %d samples\n", static_cast<int>(preferred));
    } else {
        std::printf("buffer size: %s\n", ErrorName(sizes));
    }
    ASIOSampleRate rate = 0;
    const ASIOError rateResult = asio->getSampleRate(&rate);
    if (rateResult == ASE_OK) {
        std::printf("sample rate: %.0f Hz\n", rate);
    } else {
        std::printf("sample rate: %s\n", ErrorName(rateResult));
    }
    return initialized ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return Usage();
    }
    CoInitialize(nullptr);
    int result = 2;
    if (std::strcmp(argv[1], "list") == 0) {
        result = List();
    } else if (std::strcmp(argv[1], "info") == 0) {
        result = Info(argc > 2 ? argv[2] : nullptr);
    } else {
        result = Usage();
    }
    CoUninitialize();
    return result;
}
