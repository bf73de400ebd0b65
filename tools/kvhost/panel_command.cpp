#include "tools/kvhost/panel_command.h"

#include <windows.h>

#include "common/com_ptr.h"
#include "tools/asio_driver_list.h"

#include <cstdio>
#include <string>

namespace {

// What the driver asked for while its panel was open, in order.
struct PanelMessages {
    bool bufferSizeChange = false;
    std::int32_t newSize = 0;
    bool resetRequest = false;
};

PanelMessages g_messages;

void OnBufferSwitch(std::int32_t, ASIOBool) {}
void OnSampleRateDidChange(ASIOSampleRate) {}

std::int32_t OnAsioMessage(std::int32_t selector, std::int32_t value, void*, double*) {
    switch (selector) {
    case kAsioBufferSizeChange:
        std::printf("message:     kAsioBufferSizeChange %d\n", static_cast<int>(value));
        g_messages.bufferSizeChange = true;
        g_messages.newSize = value;
        return 1;
    case kAsioResetRequest:
        std::printf("message:     kAsioResetRequest\n");
        g_messages.resetRequest = true;
        return 1;
    default:
        return 0;
    }
}

ASIOCallbacks g_callbacks = {OnBufferSwitch, OnSampleRateDidChange, OnAsioMessage, nullptr};

const InstalledDriver* Choose(const std::vector<InstalledDriver>& drivers, const char* wanted) {
    for (const InstalledDriver& driver : drivers) {
        if (!wanted || driver.name == wanted) {
            return &driver;
        }
    }
    return nullptr;
}

bool Create(const InstalledDriver& entry, kv::ComPtr<IASIO>& asio) {
    const HRESULT created = CreateInstalledDriver(entry, asio.Receive());
    if (FAILED(created)) {
        std::fprintf(stderr, "kvhost: %s: cannot create (0x%08lx)\n", entry.name.c_str(),
                     static_cast<unsigned long>(created));
        return false;
    }
    if (!asio->init(GetConsoleWindow())) {
        std::fprintf(stderr, "kvhost: %s: init() failed\n", entry.name.c_str());
        return false;
    }
    return true;
}

std::int32_t PreferredSize(IASIO& asio) {
    std::int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    if (asio.getBufferSize(&minSize, &maxSize, &preferred, &granularity) != ASE_OK) {
        return 0;
    }
    return preferred;
}

// Buffers for the first two outputs, as a host has them when the user opens
// the settings: without them the driver has no one to tell.
bool CreateBuffers(IASIO& asio, std::int32_t size) {
    std::int32_t inputs = 0, outputs = 0;
    if (asio.getChannels(&inputs, &outputs) != ASE_OK || outputs <= 0) {
        return false;
    }
    ASIOBufferInfo infos[2] = {};
    const std::int32_t count = outputs < 2 ? outputs : 2;
    for (std::int32_t i = 0; i < count; ++i) {
        infos[i].isInput = ASIOFalse;
        infos[i].channelNum = i;
    }
    return asio.createBuffers(infos, count, size, &g_callbacks) == ASE_OK;
}

} // namespace

int RunPanelCommand(const char* wanted) {
    const auto drivers = ListInstalledDrivers();
    const InstalledDriver* chosen = Choose(drivers, wanted);
    if (!chosen) {
        std::fprintf(stderr, "kvhost: no ASIO driver %s%s\n", wanted ? "named " : "installed",
                     wanted ? wanted : "");
        return 1;
    }
    kv::ComPtr<IASIO> asio;
    if (!Create(*chosen, asio)) {
        return 1;
    }
    std::printf("driver:      %s\n", chosen->name.c_str());
    const std::int32_t before = PreferredSize(*asio.Get());
    const bool buffers = CreateBuffers(*asio.Get(), before);
    if (buffers) {
        std::printf("buffers:     %d samples\n", static_cast<int>(before));
    } else {
        std::printf("buffers:     none; the driver will have no one to tell\n");
    }

    std::printf("panel:       open; Enter closes it with OK, Esc with Cancel\n");
    std::fflush(stdout);
    asio->controlPanel();
    std::printf("panel:       closed\n");
    if (!g_messages.resetRequest) {
        if (buffers) {
            asio->disposeBuffers();
        }
        return 0;
    }

    // A host answers a reset request by releasing the driver and loading it
    // again; the new duration applies to the streams the new object opens.
    asio.Reset();
    if (!Create(*chosen, asio)) {
        return 1;
    }
    std::printf("after reset: %d samples preferred\n",
                static_cast<int>(PreferredSize(*asio.Get())));
    return 0;
}
