#pragma once

#include <windows.h>
#include <mmreg.h>

// The per-period copies between the host's channel buffers (one run of
// samples per channel) and the device's interleaved frames. They run on the
// streaming thread once per period, so they allocate nothing, lock nothing,
// log nothing and never throw; which loop runs is chosen once per stream
// (ChooseRenderKernels, ChooseCaptureKernels), never per period.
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

// Which form of the kernels a choice takes: the fastest the build has (SSE2
// where it helps), or the plain scalar loops every fast form must match byte
// for byte, for tests and measurements.
enum class Path {
    Fast,
    Reference,
};

// One direction's kernel: copies `frames` (at least one) frames of the first
// min(hostChannels, deviceChannels) channels and writes nothing else. The
// per-period functions below do the bounds and the silence around it.
using RenderKernel = void (*)(const BYTE* const* hostHalves, BYTE* device, UINT32 frames,
                              const TransferLayout& layout);
using CaptureKernel = void (*)(const BYTE* device, BYTE* const* hostHalves, UINT32 frames,
                               const TransferLayout& layout);

// A direction's copy as chosen for a stream: its layout and the kernel the
// table holds for the layout's pair of sample formats and its channel
// counts. No kernel (a DSD copy into anything but a 4-byte container, a host
// sample wider than the container, a float device sample that is not four
// bytes) means the layout cannot be copied: every period is silence.
struct RenderKernels {
    TransferLayout layout;
    RenderKernel copy = nullptr;
    // Bytes the copy reads per host sample: four for DSD.
    UINT32 hostBytes = 0;
};

struct CaptureKernels {
    TransferLayout layout;
    CaptureKernel copy = nullptr;
};

// The kernels for `layout`, chosen once when a stream starts: the periods
// then run them without looking at the formats again. The table is indexed
// by the host sample (16, 24 or 32-bit integers, or DSD bytes) and the device
// sample (a 2, 3 or 4-byte integer container, or a 4-byte float), and each
// entry holds a kernel for whole frames of 1, 2, 4 and 8 channels and one for
// any other count; a pair outside it with the host sample no wider than the
// container takes a byte-wise kernel.
RenderKernels ChooseRenderKernels(const TransferLayout& layout, Path path = Path::Fast);
CaptureKernels ChooseCaptureKernels(const TransferLayout& layout, Path path = Path::Fast);

// Fills `deviceFrames` frames of `device` from the host's halves:
// hostHalves[c] is the start of the current half of channel c, for every
// c < hostChannels (none is read when halfBytes is 0). Copies
// min(deviceFrames, halfBytes / host bytes per sample) frames. Everything else
// of the device buffer is written as silence: the device channels beyond the
// host's, the frames after the copied ones, and the whole buffer when the
// kernels have no copy. A device buffer's contents are undefined until
// written, so nothing of it may be left to play. Returns the frames copied
// from the host.
UINT32 CopyToDevice(const BYTE* const* hostHalves, BYTE* device, UINT32 deviceFrames,
                    const RenderKernels& kernels);

// Fills the host's halves for one period from a capture packet of
// `packetFrames` frames (none when `device` is null): copies
// min(periodFrames, packetFrames, halfBytes / hostSampleBytes) frames. A
// `silent` packet is not read. Everything else of the period, as far as the
// half holds it, becomes silence: the frames of a short, silent or missing
// packet, the host channels the device frame does not carry, and the whole
// period when the kernels have no copy. Returns the frames copied from the
// device.
UINT32 CopyFromDevice(const BYTE* device, UINT32 packetFrames, bool silent, BYTE* const* hostHalves,
                      UINT32 periodFrames, const CaptureKernels& kernels);

} // namespace kv::transfer
