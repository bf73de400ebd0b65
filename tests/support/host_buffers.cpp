/*
 * Builds the channel list a host passes to createBuffers, and hands the resulting buffers to the
 * scripted host.
 */
#include "tests/support/host_buffers.h"

namespace kv::test {

// BufferInfos(2, 1) gives output 0, output 1, input 0, with null buffer pointers for the driver to
// fill in.
std::vector<ASIOBufferInfo> BufferInfos(int outputs, int inputs) {
    std::vector<ASIOBufferInfo> infos;
    for (int c = 0; c < outputs; ++c) {
        infos.push_back(ASIOBufferInfo{ASIOFalse, c, {nullptr, nullptr}});
    }
    for (int c = 0; c < inputs; ++c) {
        infos.push_back(ASIOBufferInfo{ASIOTrue, c, {nullptr, nullptr}});
    }
    return infos;
}

ASIOError CreateHostBuffers(IASIO& driver, ScriptedHost& host, std::vector<ASIOBufferInfo>& infos,
                            std::int32_t frames, int rampBits) {
    const ASIOError created = driver.createBuffers(
        infos.data(), static_cast<std::int32_t>(infos.size()), frames, host.Callbacks());
    // The host copies the buffer pointers out of infos, so it may take them only once
    // createBuffers has succeeded. Input checking stays off here.
    if (created == ASE_OK) {
        host.UseBuffers(driver, infos.data(), static_cast<int>(infos.size()), frames, false,
                        rampBits);
    }
    return created;
}

std::int32_t PreferredBufferSize(IASIO& driver) {
    std::int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    return driver.getBufferSize(&minSize, &maxSize, &preferred, &granularity) == ASE_OK ? preferred
                                                                                        : 0;
}

} // namespace kv::test
