// Buffer-size, sample-rate and sample-format rules shared by both mode ASIO drivers and the control
// panel. Pure functions over plain values: no device, registry or ASIO object is touched here.
#pragma once

#include <windows.h>

#define ASIO_PCM_RATE_COUNT 11
#define ASIO_DSD_RATE_COUNT 4
#define ASIO_BUFFER_INDEX_COUNT 32
#define ASIO_DEFAULT_BUFFER_INDEX 7
// DSD rates travel to the kernel drivers divided by 32.
#define ASIO_DSD_RATE_SHIFT 5

extern const DWORD kPcmRates[ASIO_PCM_RATE_COUNT];
extern const DWORD kDsdRates[ASIO_DSD_RATE_COUNT];
extern const WCHAR *const kPcmRateLabels[ASIO_PCM_RATE_COUNT];
extern const WCHAR *const kDsdRateLabels[ASIO_DSD_RATE_COUNT];

// Exact members of the tables (a rate with a fraction is in neither).
BOOL IsPcmTableRate(double rate);
BOOL IsDsdTableRate(double rate);

// The rate as the kernel drivers take it: DSD rates divided by 32.
DWORD DeviceRate(DWORD rate, BOOL dsd);

// 1 up to 44099 Hz; else rate / 44100 or rate / 48000, whichever divides; 0 when neither does.
DWORD RateMultiplier(DWORD rate, BOOL dsd);

// Device frames per buffer half for a buffer-size index: 64 x (index + 1) x multiplier; 0 for an
// index of 32 or more or a rate without multiplier.
DWORD BufferSizeFromIndex(DWORD index, DWORD rate, BOOL dsd);

// What the host is told and passes back: the device frames, times 32 in DSD (one DSD sample per bit).
DWORD HostBufferSize(DWORD index, DWORD rate, BOOL dsd);

// The inverse of BufferSizeFromIndex over device frames; -1 when no index gives that size.
LONG BufferIndexFromSize(DWORD rate, BOOL dsd, DWORD frames);

// The ASIO sample type for an I/O format (0 PCM, 1 DSD) and a device sample width; -1 for none.
LONG SampleTypeFor(LONG formatType, DWORD sampleBits);

// In DSD format: one of the DSD rates. In PCM format: one of the PCM rates inside the device's range.
BOOL IsRateSupported(double rate, BOOL dsdFormat, DWORD rateMin, DWORD rateMax);

// The stored rate a mode driver leaves behind at release: a DSD rate divided by 32, a rate outside
// both tables replaced by 44100, a PCM table rate kept.
DWORD NormalizeStoredRate(DWORD storedRate);

// A sample count as the two 32-bit halves of the ASIO 64-bit records.
void SplitSamplePosition(double value, ULONG *hi, ULONG *lo);

// The period of the suspension tick: one host buffer in milliseconds, rounded up; 0 when either
// value is 0.
DWORD BufferDurationMs(DWORD hostBufferSize, DWORD sampleRate);
