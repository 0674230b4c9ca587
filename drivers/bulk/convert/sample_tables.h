// The sample conversion and mix tables: pure functions on little-endian signed samples of 1 to 4
// bytes, no kernel dependency, shared by the Windows stream paths and the ASIO paths.
//
// A table has 25 cells indexed by destination bytes per sample x 5 + source bytes per sample.
// The copy table replaces destination samples; the mix table adds the source into the destination
// with saturation (24-bit samples are packed in three bytes and sign-extended before adding).
// Cells without an operation do nothing but report through the error hook.
#pragma once

#include <stdint.h>

namespace blk {

typedef void (*SampleOp)(void *destination, const void *source, uint32_t count);

extern const SampleOp kCopyTable[25];
extern const SampleOp kMixTable[25];

inline uint32_t SampleCell(uint32_t destinationBytes, uint32_t sourceBytes)
{
    return (destinationBytes <= 4 && sourceBytes <= 4) ? destinationBytes * 5 + sourceBytes : 0;
}

// Called by a cell without an operation (destination bytes, source bytes); none by default.
typedef void (*SampleTableErrorHook)(uint32_t destinationBytes, uint32_t sourceBytes);
void SetSampleTableErrorHook(SampleTableErrorHook hook);

// Instruction sets the cells may use: plain code, SSE2, or SSSE3 with SSE4.1 (x64 only; the
// processor is asked once). Every level gives the same results; the limit lets tests compare them.
enum : int { kSampleLevelPlain = 0, kSampleLevelSse2 = 1, kSampleLevelSse41 = 2 };
int SampleTableLevel();  // the level in use: what the processor offers, at most the limit
void LimitSampleTableLevel(int level);

// Frame loops: per frame, the cell converts or mixes min(destination, source channels) samples,
// then each side advances by its own frame bytes.
void ConvertFrames(void *destination, uint32_t destinationChannels, uint32_t destinationBytes,
                   uint32_t destinationFrameBytes, const void *source, uint32_t sourceChannels, uint32_t sourceBytes,
                   uint32_t sourceFrameBytes, uint32_t frames);
void MixFrames(void *destination, uint32_t destinationChannels, uint32_t destinationBytes,
               uint32_t destinationFrameBytes, const void *source, uint32_t sourceChannels, uint32_t sourceBytes,
               uint32_t sourceFrameBytes, uint32_t frames);

}  // namespace blk
