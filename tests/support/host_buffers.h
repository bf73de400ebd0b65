#pragma once

#include "driver/asio.h"
#include "tests/support/scripted_host.h"

#include <cstdint>
#include <vector>

namespace kv::test {

// What a host asks createBuffers for: `outputs` output channels, then
// `inputs` input channels, each from channel 0.
std::vector<ASIOBufferInfo> BufferInfos(int outputs, int inputs);

// createBuffers for `infos` at `frames`, with `host`'s callbacks; on ASE_OK
// the host has the buffers (ScriptedHost::UseBuffers with `rampBits`).
ASIOError CreateHostBuffers(IASIO& driver, ScriptedHost& host, std::vector<ASIOBufferInfo>& infos,
                            std::int32_t frames, int rampBits = 0);

// The buffer size the driver prefers; 0 when it does not answer.
std::int32_t PreferredBufferSize(IASIO& driver);

} // namespace kv::test
