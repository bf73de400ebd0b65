#pragma once

#include <windows.h>
#include <mmreg.h>

// The per-period copies between the host's channel buffers (one run of
// samples per channel) and the device's interleaved frames. They run on the
// streaming thread once per period, so they allocate nothing, lock nothing,
// log nothing and never throw; every choice of loop is made once per call,
// outside the loops.
namespace kv::transfer {

enum class CopyMode {
    // Host samples of the stream's valid depth, zero-padded below into the
    // device container.
    Pcm,
    // Four host bytes of 1-bit DSD per device sample, byte order reversed, so
    // that the earliest bit lands in bit 31 of the little-endian word.
    Dsd,
};

// What one direction's copy needs to know. The host side (channel count, half
// length, mode) is fixed when the host's buffers are made; the device side
// (channels per frame, sample widths) must come from the stream's format as it
// is now, because a rate, width or mode change can replace the stream under
// unchanged host buffers.
struct TransferLayout {
    // Channels with host buffers; channel c is the c-th sample of a frame.
    UINT32 hostChannels = 0;
    // Channels in each device frame.
    UINT32 deviceChannels = 0;
    // Bytes per host sample in PCM (the stream's valid bits rounded up to
    // bytes). In DSD mode the copy takes four host bytes per device sample
    // whatever this says.
    UINT32 hostSampleBytes = 0;
    // Bytes per device sample: the container.
    UINT32 deviceSampleBytes = 0;
    CopyMode mode = CopyMode::Pcm;
    // The device's samples are 32-bit IEEE floats, full scale at +-1.0 (a
    // shared-mode mix format); the host's integers are converted both ways,
    // exactly where the float holds them, clipped where they do not fit.
    bool deviceFloat = false;
    // Bytes in each channel's half, as the host's buffers were made. No copy
    // ever reads or writes beyond it.
    UINT32 halfBytes = 0;
};

// The render layout for the stream `format` and the host buffers made for
// `hostChannels` channels of `halfBytes` bytes each. A float format (plain or
// extensible) gives a converting layout.
TransferLayout MakeRenderLayout(const WAVEFORMATEXTENSIBLE& format, UINT32 hostChannels,
                                UINT32 halfBytes, CopyMode mode);

// The capture layout likewise. Capture is always PCM; the device sample is the
// stream's container, and the host takes its upper valid bytes.
TransferLayout MakeCaptureLayout(const WAVEFORMATEXTENSIBLE& format, UINT32 hostChannels,
                                 UINT32 halfBytes);

// Fills `deviceFrames` frames of `device` from the host's halves:
// hostHalves[c] is the start of the current half of channel c, for every
// c < hostChannels (none is read when halfBytes is 0). Copies
// min(deviceFrames, halfBytes / host bytes per sample) frames. Everything else
// of the device buffer is written as silence: the device channels beyond the
// host's, the frames after the copied ones, and the whole buffer when the
// layout cannot be copied (a DSD copy into anything but a 4-byte container, a
// host sample wider than the container, a float device sample that is not
// four bytes). A device buffer's contents are
// undefined until written, so nothing of it may be left to play. Returns the
// frames copied from the host.
UINT32 CopyToDevice(const BYTE* const* hostHalves, BYTE* device, UINT32 deviceFrames,
                    const TransferLayout& layout);

// Fills the host's halves for one period from a capture packet of
// `packetFrames` frames (none when `device` is null): copies
// min(periodFrames, packetFrames, halfBytes / hostSampleBytes) frames. A
// `silent` packet is not read. Everything else of the period, as far as the
// half holds it, becomes silence: the frames of a short, silent or missing
// packet and the host channels the device frame does not carry. Returns the
// frames copied from the device.
UINT32 CopyFromDevice(const BYTE* device, UINT32 packetFrames, bool silent, BYTE* const* hostHalves,
                      UINT32 periodFrames, const TransferLayout& layout);

} // namespace kv::transfer
