#include "sample_tables.h"

#include <string.h>

namespace blk {

namespace {

SampleTableErrorHook g_errorHook = nullptr;

inline int32_t Load16(const uint8_t *p)
{
    int16_t v;
    memcpy(&v, p, 2);
    return v;
}
inline int32_t Load24(const uint8_t *p)
{
    // Sign-extended through the top byte.
    return (int32_t)((uint32_t)p[0] << 8 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 24) >> 8;
}
inline int32_t Load32(const uint8_t *p)
{
    int32_t v;
    memcpy(&v, p, 4);
    return v;
}
inline void Store16(uint8_t *p, int32_t v)
{
    int16_t w = (int16_t)v;
    memcpy(p, &w, 2);
}
inline void Store24(uint8_t *p, int32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
}
inline void Store32(uint8_t *p, int32_t v)
{
    memcpy(p, &v, 4);
}

// Sums of two samples of at most 24 bits fit 32 bits: clamped there.
template <int32_t Max>
inline int32_t Clamp(int32_t sum)
{
    sum = sum > Max ? Max : sum;
    return sum < -Max - 1 ? -Max - 1 : sum;
}

// 32-bit sum saturated without a wider type: on overflow (both addends' sign differs from the
// sum's) the limit on the first addend's side. Branch-free, so the loops vectorise.
inline int32_t AddSaturate32(int32_t a, int32_t b)
{
    uint32_t ua = (uint32_t)a, ub = (uint32_t)b, sum = ua + ub;
    uint32_t overflow = (uint32_t)((int32_t)((ua ^ sum) & (ub ^ sum)) >> 31);
    uint32_t limit = (ua >> 31) + 0x7FFFFFFFu;
    return (int32_t)((sum & ~overflow) | (limit & overflow));
}

// The same in 16-bit lanes.
inline int32_t AddSaturate16(int32_t a, int32_t b)
{
    uint16_t ua = (uint16_t)a, ub = (uint16_t)b, sum = (uint16_t)(ua + ub);
    uint16_t overflow = (uint16_t)((int16_t)((ua ^ sum) & (ub ^ sum)) >> 15);
    uint16_t limit = (uint16_t)((ua >> 15) + 0x7FFFu);
    return (int16_t)((sum & ~overflow) | (limit & overflow));
}

// Four packed 24-bit samples from 12 bytes, each scaled to 32 bits (in the upper three bytes):
// three word loads instead of twelve byte loads.
inline void Load4x24Scaled(const uint8_t *p, uint32_t out[4])
{
    uint32_t w0, w1, w2;
    memcpy(&w0, p, 4);
    memcpy(&w1, p + 4, 4);
    memcpy(&w2, p + 8, 4);
    out[0] = w0 << 8;
    out[1] = (w0 >> 24) << 8 | w1 << 16;
    out[2] = (w1 >> 16) << 8 | w2 << 24;
    out[3] = w2 & 0xFFFFFF00u;
}

void Unsupported(uint32_t d, uint32_t s)
{
    if (g_errorHook) g_errorHook(d, s);
}

template <int D, int S>
void Missing(void *, const void *, uint32_t)
{
    Unsupported(D, S);
}

// ---- copy ----
void Copy32From16(void *dst, const void *src, uint32_t n)
{
    uint8_t *__restrict d = (uint8_t *)dst;
    const uint8_t *__restrict s = (const uint8_t *)src;
    for (size_t i = 0; i < n; ++i) Store32(d + 4 * i, (int32_t)((uint32_t)Load16(s + 2 * i) << 16));
}
void Copy32From24(void *dst, const void *src, uint32_t n)
{
    uint8_t *__restrict d = (uint8_t *)dst;
    const uint8_t *__restrict s = (const uint8_t *)src;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        uint32_t v[4];
        Load4x24Scaled(s + 3 * i, v);
        memcpy(d + 4 * i, v, 16);
    }
    for (; i < n; ++i) Store32(d + 4 * i, (int32_t)((uint32_t)Load24(s + 3 * i) << 8));
}
void Copy32From32(void *dst, const void *src, uint32_t n)
{
    memmove(dst, src, (size_t)n * 4);
}

// ---- mix ----
void Mix16From16(void *dst, const void *src, uint32_t n)
{
    uint8_t *__restrict d = (uint8_t *)dst;
    const uint8_t *__restrict s = (const uint8_t *)src;
    for (size_t i = 0; i < n; ++i) Store16(d + 2 * i, AddSaturate16(Load16(d + 2 * i), Load16(s + 2 * i)));
}
void Mix16From24(void *dst, const void *src, uint32_t n)
{
    uint8_t *__restrict d = (uint8_t *)dst;
    const uint8_t *__restrict s = (const uint8_t *)src;
    for (size_t i = 0; i < n; ++i) Store16(d + 2 * i, Clamp<32767>(Load16(d + 2 * i) + Load16(s + 3 * i + 1)));
}
void Mix16From32(void *dst, const void *src, uint32_t n)
{
    uint8_t *__restrict d = (uint8_t *)dst;
    const uint8_t *__restrict s = (const uint8_t *)src;
    for (size_t i = 0; i < n; ++i)
        Store16(d + 2 * i, AddSaturate16(Load16(d + 2 * i), Load32(s + 4 * i) >> 16));
}
void Mix24From16(void *dst, const void *src, uint32_t n)
{
    uint8_t *__restrict d = (uint8_t *)dst;
    const uint8_t *__restrict s = (const uint8_t *)src;
    for (size_t i = 0; i < n; ++i)
        Store24(d + 3 * i, Clamp<8388607>(Load24(d + 3 * i) + Load16(s + 2 * i) * 256));
}
void Mix24From24(void *dst, const void *src, uint32_t n)
{
    uint8_t *__restrict d = (uint8_t *)dst;
    const uint8_t *__restrict s = (const uint8_t *)src;
    for (size_t i = 0; i < n; ++i) Store24(d + 3 * i, Clamp<8388607>(Load24(d + 3 * i) + Load24(s + 3 * i)));
}
void Mix24From32(void *dst, const void *src, uint32_t n)
{
    uint8_t *__restrict d = (uint8_t *)dst;
    const uint8_t *__restrict s = (const uint8_t *)src;
    for (size_t i = 0; i < n; ++i)
        Store24(d + 3 * i, Clamp<8388607>(Load24(d + 3 * i) + (Load32(s + 4 * i) >> 8)));
}
void Mix32From16(void *dst, const void *src, uint32_t n)
{
    uint8_t *__restrict d = (uint8_t *)dst;
    const uint8_t *__restrict s = (const uint8_t *)src;
    for (size_t i = 0; i < n; ++i)
        Store32(d + 4 * i, AddSaturate32(Load32(d + 4 * i), (int32_t)((uint32_t)Load16(s + 2 * i) << 16)));
}
void Mix32From24(void *dst, const void *src, uint32_t n)
{
    uint8_t *__restrict d = (uint8_t *)dst;
    const uint8_t *__restrict s = (const uint8_t *)src;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        uint32_t v[4];
        Load4x24Scaled(s + 3 * i, v);
        for (size_t k = 0; k < 4; ++k)
            Store32(d + 4 * (i + k), AddSaturate32(Load32(d + 4 * (i + k)), (int32_t)v[k]));
    }
    for (; i < n; ++i)
        Store32(d + 4 * i, AddSaturate32(Load32(d + 4 * i), (int32_t)((uint32_t)Load24(s + 3 * i) << 8)));
}
void Mix32From32(void *dst, const void *src, uint32_t n)
{
    uint8_t *__restrict d = (uint8_t *)dst;
    const uint8_t *__restrict s = (const uint8_t *)src;
    for (size_t i = 0; i < n; ++i) Store32(d + 4 * i, AddSaturate32(Load32(d + 4 * i), Load32(s + 4 * i)));
}

#define BLK_MISSING_ROW(D) Missing<D, 0>, Missing<D, 1>, Missing<D, 2>, Missing<D, 3>, Missing<D, 4>

}  // namespace

const SampleOp kCopyTable[25] = {
    BLK_MISSING_ROW(0),
    BLK_MISSING_ROW(1),
    BLK_MISSING_ROW(2),
    BLK_MISSING_ROW(3),
    Missing<4, 0>, Missing<4, 1>, Copy32From16, Copy32From24, Copy32From32,
};

const SampleOp kMixTable[25] = {
    BLK_MISSING_ROW(0),
    BLK_MISSING_ROW(1),
    Missing<2, 0>, Missing<2, 1>, Mix16From16, Mix16From24, Mix16From32,
    Missing<3, 0>, Missing<3, 1>, Mix24From16, Mix24From24, Mix24From32,
    Missing<4, 0>, Missing<4, 1>, Mix32From16, Mix32From24, Mix32From32,
};

void SetSampleTableErrorHook(SampleTableErrorHook hook)
{
    g_errorHook = hook;
}

namespace {

void Frames(const SampleOp *table, void *destination, uint32_t destinationChannels, uint32_t destinationBytes,
            uint32_t destinationFrameBytes, const void *source, uint32_t sourceChannels, uint32_t sourceBytes,
            uint32_t sourceFrameBytes, uint32_t frames)
{
    if (destinationBytes > 4 || sourceBytes > 4) {
        Unsupported(destinationBytes, sourceBytes);
        return;
    }
    SampleOp op = table[SampleCell(destinationBytes, sourceBytes)];
    uint32_t samples = destinationChannels < sourceChannels ? destinationChannels : sourceChannels;
    auto *d = (uint8_t *)destination;
    auto *s = (const uint8_t *)source;
    if (samples && destinationFrameBytes == samples * destinationBytes && sourceFrameBytes == samples * sourceBytes) {
        // Both sides hold nothing but the samples taken: one call per run of frames does the same.
        const uint32_t run = 0x10000;
        while (frames) {
            uint32_t n = frames < run ? frames : run;
            op(d, s, n * samples);
            d += (size_t)n * destinationFrameBytes;
            s += (size_t)n * sourceFrameBytes;
            frames -= n;
        }
        return;
    }
    for (uint32_t f = 0; f < frames; ++f) {
        op(d, s, samples);
        d += destinationFrameBytes;
        s += sourceFrameBytes;
    }
}

}  // namespace

void ConvertFrames(void *destination, uint32_t destinationChannels, uint32_t destinationBytes,
                   uint32_t destinationFrameBytes, const void *source, uint32_t sourceChannels, uint32_t sourceBytes,
                   uint32_t sourceFrameBytes, uint32_t frames)
{
    Frames(kCopyTable, destination, destinationChannels, destinationBytes, destinationFrameBytes, source,
           sourceChannels, sourceBytes, sourceFrameBytes, frames);
}

void MixFrames(void *destination, uint32_t destinationChannels, uint32_t destinationBytes,
               uint32_t destinationFrameBytes, const void *source, uint32_t sourceChannels, uint32_t sourceBytes,
               uint32_t sourceFrameBytes, uint32_t frames)
{
    Frames(kMixTable, destination, destinationChannels, destinationBytes, destinationFrameBytes, source,
           sourceChannels, sourceBytes, sourceFrameBytes, frames);
}

}  // namespace blk
