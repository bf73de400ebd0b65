#include "wasapi/wave_format.h"

#include <ks.h>
#include <ksmedia.h>

#include <cstring>

void MakeWaveFormatExtensible(WAVEFORMATEXTENSIBLE& format, WORD channels, DWORD rate,
                              WORD validBits) {
    std::memset(&format, 0, sizeof(format));
    const WORD container = static_cast<WORD>((validBits + 15) / 16 * 16);
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = channels;
    format.Format.nSamplesPerSec = rate;
    format.Format.wBitsPerSample = container;
    format.Format.nBlockAlign = static_cast<WORD>(container * channels / 8);
    format.Format.nAvgBytesPerSec = format.Format.nBlockAlign * rate;
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = validBits;
    format.dwChannelMask = channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1u;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
}
