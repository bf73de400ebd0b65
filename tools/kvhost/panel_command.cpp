#include "tools/kvhost/panel_command.h"

#include <windows.h>

#include "tools/kvhost/driver_session.h"

#include <cstdio>
#include <memory>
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
    const std::string name = wanted ? wanted : "";
    auto session = std::make_unique<DriverSession>();
    if (!session->Open(name)) {
        return 1;
    }
    std::printf("driver:      %s\n", session->Name().c_str());
    const std::int32_t before = PreferredSize(*session->Get());
    const bool buffers = CreateBuffers(*session->Get(), before);
    if (buffers) {
        std::printf("buffers:     %d samples\n", static_cast<int>(before));
    } else {
        std::printf("buffers:     none; the driver will have no one to tell\n");
    }

    std::printf("panel:       open; Enter closes it with OK, Esc with Cancel\n");
    std::fflush(stdout);
    (*session)->controlPanel();
    std::printf("panel:       closed\n");
    if (!g_messages.resetRequest) {
        if (buffers) {
            (*session)->disposeBuffers();
        }
        return 0;
    }

    // A host answers a reset request by releasing the driver and loading it
    // again; the new duration applies to the streams the new object opens.
    session = std::make_unique<DriverSession>();
    if (!session->Open(name)) {
        return 1;
    }
    std::printf("after reset: %d samples preferred\n",
                static_cast<int>(PreferredSize(*session->Get())));
    return 0;
}
