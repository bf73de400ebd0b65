#pragma once

#include <windows.h>
#include <mmreg.h>

// The one stream format the driver opens: PCM in an extensible wave format,
// 24 valid bits travelling in a 32-bit container, and a channel mask that is
// a plain run of the lowest `channels` bits rather than speaker positions.
void MakeWaveFormatExtensible(WAVEFORMATEXTENSIBLE& format, WORD channels, DWORD rate,
                              WORD validBits);
