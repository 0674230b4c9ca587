#include "sample_tables.h"

#include <string.h>

// Vector paths only on x64: its kernel lets code use the SSE registers at any IRQL without saving
// them (a 32-bit kernel, or AVX anywhere, would need the extended state saved around them).
#if defined(__x86_64__) || defined(_M_X64)
#define BLK_SSE 1
#include <emmintrin.h>
#include <smmintrin.h>
#include <tmmintrin.h>
#if defined(_MSC_VER)
#include <intrin.h>
#define BLK_SSE41
#else
#include <cpuid.h>
#define BLK_SSE41 __attribute__((target("ssse3,sse4.1")))
#endif
#else
#define BLK_SSE 0
#endif

namespace blk {

namespace {

SampleTableErrorHook g_errorHook = nullptr;

// What the processor offers (-1 until asked) and the ceiling set for tests. Read on any processor
// at any time; a racing first look only stores the same answer twice.
int g_detectedLevel = -1;
int g_levelLimit = kSampleLevelSse41;

inline int LoadRelaxed(const int *p)
{
#if defined(_MSC_VER)
    return *(const volatile int *)p;
#else
    return __atomic_load_n(p, __ATOMIC_RELAXED);
#endif
}
inline void StoreRelaxed(int *p, int v)
{
#if defined(_MSC_VER)
    *(volatile int *)p = v;
#else
    __atomic_store_n(p, v, __ATOMIC_RELAXED);
#endif
}

int DetectLevel()
{
#if BLK_SSE
    unsigned int ecx;
#if defined(_MSC_VER)
    int regs[4];
    __cpuid(regs, 1);
    ecx = (unsigned int)regs[2];
#else
    unsigned int eax, ebx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return kSampleLevelSse2;
#endif
    const unsigned int ssse3 = 1u << 9, sse41 = 1u << 19;
    return (ecx & ssse3) && (ecx & sse41) ? kSampleLevelSse41 : kSampleLevelSse2;
#else
    return kSampleLevelPlain;
#endif
}

inline int Level()
{
    int level = LoadRelaxed(&g_detectedLevel);
    if (level < 0) {
        level = DetectLevel();
        StoreRelaxed(&g_detectedLevel, level);
    }
    int limit = LoadRelaxed(&g_levelLimit);
    return level < limit ? level : limit;
}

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

#if BLK_SSE
// ---- vector bodies: each handles whole blocks and answers the samples done; the plain loops of the
// cells finish the tail ----

inline __m128i Load(const uint8_t *p)
{
    return _mm_loadu_si128((const __m128i *)p);
}
inline void Store(uint8_t *p, __m128i v)
{
    _mm_storeu_si128((__m128i *)p, v);
}

// The saturated 32-bit sum of AddSaturate32, four lanes at a time: ten operations in SSE2.
inline __m128i AddSaturate32x4(__m128i a, __m128i b)
{
    __m128i sum = _mm_add_epi32(a, b);
    __m128i overflow = _mm_srai_epi32(_mm_and_si128(_mm_xor_si128(a, sum), _mm_xor_si128(b, sum)), 31);
    __m128i limit = _mm_add_epi32(_mm_srli_epi32(a, 31), _mm_set1_epi32(0x7FFFFFFF));
    return _mm_xor_si128(sum, _mm_and_si128(overflow, _mm_xor_si128(sum, limit)));
}

// The same in six: blendv selects by each lane's top bit, which is the overflow bit of the
// sign test itself and the sign of a for the limit, so neither needs spreading over the lane.
BLK_SSE41 inline __m128i AddSaturate32x4Blend(__m128i a, __m128i b)
{
    const __m128 max = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128 min = _mm_castsi128_ps(_mm_set1_epi32((int)0x80000000u));
    __m128i sum = _mm_add_epi32(a, b);
    __m128 overflow = _mm_castsi128_ps(_mm_and_si128(_mm_xor_si128(a, sum), _mm_xor_si128(b, sum)));
    __m128 limit = _mm_blendv_ps(max, min, _mm_castsi128_ps(a));
    return _mm_castps_si128(_mm_blendv_ps(_mm_castsi128_ps(sum), limit, overflow));
}

size_t Copy32From16Sse2(uint8_t *d, const uint8_t *s, size_t n)
{
    const __m128i zero = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i x = Load(s + 2 * i);
        Store(d + 4 * i, _mm_unpacklo_epi16(zero, x));
        Store(d + 4 * i + 16, _mm_unpackhi_epi16(zero, x));
    }
    return i;
}
// Two vectors a step: with one, the loop's speed swung by half with where it happened to be placed.
size_t Mix16From16Sse2(uint8_t *d, const uint8_t *s, size_t n)
{
    const size_t blocks = n / 16;
    for (size_t b = 0; b < blocks; ++b, d += 32, s += 32) {
        Store(d, _mm_adds_epi16(Load(d), Load(s)));
        Store(d + 16, _mm_adds_epi16(Load(d + 16), Load(s + 16)));
    }
    size_t i = blocks * 16;
    if (n - i >= 8) {
        Store(d, _mm_adds_epi16(Load(d), Load(s)));
        i += 8;
    }
    return i;
}
size_t Mix16From32Sse2(uint8_t *d, const uint8_t *s, size_t n)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // Upper halves, narrowed without loss (they fit), then added with 16-bit saturation.
        __m128i upper = _mm_packs_epi32(_mm_srai_epi32(Load(s + 4 * i), 16), _mm_srai_epi32(Load(s + 4 * i + 16), 16));
        Store(d + 2 * i, _mm_adds_epi16(Load(d + 2 * i), upper));
    }
    return i;
}
// The 32-bit mixes, eight samples a step, with each form of the saturated sum (written out per
// level: a body shared through a template would not inline the SSE4.1 sum).
#define BLK_MIX32_FROM16(name, attributes, add)                                                                   \
    attributes size_t name(uint8_t *d, const uint8_t *s, size_t n)                                               \
    {                                                                                                             \
        const __m128i zero = _mm_setzero_si128();                                                                 \
        const size_t blocks = n / 8;                                                                              \
        for (size_t b = 0; b < blocks; ++b, d += 32, s += 16) {                                                   \
            __m128i x = Load(s);                                                                                  \
            Store(d, add(Load(d), _mm_unpacklo_epi16(zero, x)));                                                  \
            Store(d + 16, add(Load(d + 16), _mm_unpackhi_epi16(zero, x)));                                        \
        }                                                                                                         \
        return blocks * 8;                                                                                        \
    }
#define BLK_MIX32_FROM32(name, attributes, add)                                                                   \
    attributes size_t name(uint8_t *d, const uint8_t *s, size_t n)                                               \
    {                                                                                                             \
        const size_t blocks = n / 8;                                                                              \
        for (size_t b = 0; b < blocks; ++b, d += 32, s += 32) {                                                   \
            Store(d, add(Load(d), Load(s)));                                                                      \
            Store(d + 16, add(Load(d + 16), Load(s + 16)));                                                       \
        }                                                                                                         \
        return blocks * 8;                                                                                        \
    }
#define BLK_NO_ATTRIBUTES
BLK_MIX32_FROM16(Mix32From16Sse2, BLK_NO_ATTRIBUTES, AddSaturate32x4)
BLK_MIX32_FROM32(Mix32From32Sse2, BLK_NO_ATTRIBUTES, AddSaturate32x4)
// A 16-bit sample added to the upper half of a 32-bit one saturates exactly as the upper halves
// alone do (the lower half takes nothing): paddsw clamps them, and where that differs from the
// wrapped sum the lane is at a limit, whose lower half must then be all ones or zero. Five operations.
BLK_SSE41 inline __m128i AddUpper16Saturate(__m128i a, __m128i upper)
{
    const __m128 max = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128 min = _mm_castsi128_ps(_mm_set1_epi32((int)0x80000000u));
    __m128i clamped = _mm_adds_epi16(a, upper);
    __m128 exact = _mm_castsi128_ps(_mm_cmpeq_epi32(clamped, _mm_add_epi32(a, upper)));
    __m128 limit = _mm_blendv_ps(max, min, _mm_castsi128_ps(clamped));
    return _mm_castps_si128(_mm_blendv_ps(limit, _mm_castsi128_ps(clamped), exact));
}
BLK_MIX32_FROM16(Mix32From16Sse41, BLK_SSE41, AddUpper16Saturate)
BLK_MIX32_FROM32(Mix32From32Sse41, BLK_SSE41, AddSaturate32x4Blend)

// Packed 24-bit samples go through byte shuffles, sixteen (48 bytes, three vectors) at a time; the
// shuffles share few execution ports, so each vector costs one shuffle where it can.
// Sixteen packed samples into four vectors, each sample in the upper three bytes of its lane: four
// overlapping loads (12 bytes apart, the last one kept inside the 48) instead of realigning.
BLK_SSE41 inline void Load16x24(const uint8_t *p, __m128i v[4])
{
    const __m128i spread = _mm_setr_epi8(-128, 0, 1, 2, -128, 3, 4, 5, -128, 6, 7, 8, -128, 9, 10, 11);
    const __m128i spreadHigh = _mm_setr_epi8(-128, 4, 5, 6, -128, 7, 8, 9, -128, 10, 11, 12, -128, 13, 14, 15);
    v[0] = _mm_shuffle_epi8(Load(p), spread);
    v[1] = _mm_shuffle_epi8(Load(p + 12), spread);
    v[2] = _mm_shuffle_epi8(Load(p + 24), spread);
    v[3] = _mm_shuffle_epi8(Load(p + 32), spreadHigh);
}
// Sixteen 24-bit values (sign-extended in their lanes) packed into 48 bytes: each output vector is
// two shuffles straight into place, OR-ed.
BLK_SSE41 inline void Store16x24(uint8_t *p, const __m128i v[4])
{
    const __m128i z = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -128, -128, -128, -128);
    const __m128i z1 = _mm_setr_epi8(-128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, 0, 1, 2, 4);
    const __m128i a1 = _mm_setr_epi8(5, 6, 8, 9, 10, 12, 13, 14, -128, -128, -128, -128, -128, -128, -128, -128);
    const __m128i a2 = _mm_setr_epi8(-128, -128, -128, -128, -128, -128, -128, -128, 0, 1, 2, 4, 5, 6, 8, 9);
    const __m128i b2 = _mm_setr_epi8(10, 12, 13, 14, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128);
    const __m128i b3 = _mm_setr_epi8(-128, -128, -128, -128, 0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14);
    Store(p, _mm_or_si128(_mm_shuffle_epi8(v[0], z), _mm_shuffle_epi8(v[1], z1)));
    Store(p + 16, _mm_or_si128(_mm_shuffle_epi8(v[1], a1), _mm_shuffle_epi8(v[2], a2)));
    Store(p + 32, _mm_or_si128(_mm_shuffle_epi8(v[2], b2), _mm_shuffle_epi8(v[3], b3)));
}
// A 24-bit sum clamped to the 24-bit range.
BLK_SSE41 inline __m128i Clamp24(__m128i sum)
{
    return _mm_max_epi32(_mm_min_epi32(sum, _mm_set1_epi32(8388607)), _mm_set1_epi32(-8388608));
}

BLK_SSE41 size_t Copy32From24Sse41(uint8_t *d, const uint8_t *s, size_t n)
{
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i v[4];
        Load16x24(s + 3 * i, v);
        for (int k = 0; k < 4; ++k) Store(d + 4 * i + 16 * k, v[k]);
    }
    return i;
}
BLK_SSE41 size_t Mix32From24Sse41(uint8_t *d, const uint8_t *s, size_t n)
{
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i v[4];
        Load16x24(s + 3 * i, v);
        for (int k = 0; k < 4; ++k) Store(d + 4 * i + 16 * k, AddSaturate32x4Blend(Load(d + 4 * i + 16 * k), v[k]));
    }
    return i;
}
BLK_SSE41 size_t Mix16From24Sse41(uint8_t *d, const uint8_t *s, size_t n)
{
    // Bytes 1 and 2 of each source sample, gathered straight into 16-bit lanes.
    const __m128i lowFromA = _mm_setr_epi8(1, 2, 4, 5, 7, 8, 10, 11, 13, 14, -128, -128, -128, -128, -128, -128);
    const __m128i lowFromB = _mm_setr_epi8(-128, -128, -128, -128, -128, -128, -128, -128, -128, -128, 0, 1, 3, 4, 6, 7);
    const __m128i highFromB = _mm_setr_epi8(9, 10, 12, 13, 15, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128);
    const __m128i highFromC = _mm_setr_epi8(-128, -128, -128, -128, -128, 0, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i a = Load(s + 3 * i), b = Load(s + 3 * i + 16), c = Load(s + 3 * i + 32);
        __m128i low = _mm_or_si128(_mm_shuffle_epi8(a, lowFromA), _mm_shuffle_epi8(b, lowFromB));
        __m128i high = _mm_or_si128(_mm_shuffle_epi8(b, highFromB), _mm_shuffle_epi8(c, highFromC));
        Store(d + 2 * i, _mm_adds_epi16(Load(d + 2 * i), low));
        Store(d + 2 * i + 16, _mm_adds_epi16(Load(d + 2 * i + 16), high));
    }
    return i;
}
BLK_SSE41 size_t Mix24From16Sse41(uint8_t *d, const uint8_t *s, size_t n)
{
    const __m128i zero = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i v[4];
        Load16x24(d + 3 * i, v);
        __m128i x = Load(s + 2 * i), y = Load(s + 2 * i + 16);
        // Lanes hold sample << 16; an arithmetic shift by 8 leaves sample x 256.
        __m128i add[4] = {_mm_unpacklo_epi16(zero, x), _mm_unpackhi_epi16(zero, x), _mm_unpacklo_epi16(zero, y),
                          _mm_unpackhi_epi16(zero, y)};
        for (int k = 0; k < 4; ++k)
            v[k] = Clamp24(_mm_add_epi32(_mm_srai_epi32(v[k], 8), _mm_srai_epi32(add[k], 8)));
        Store16x24(d + 3 * i, v);
    }
    return i;
}
BLK_SSE41 size_t Mix24From24Sse41(uint8_t *d, const uint8_t *s, size_t n)
{
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i v[4], w[4];
        Load16x24(d + 3 * i, v);
        Load16x24(s + 3 * i, w);
        for (int k = 0; k < 4; ++k) v[k] = Clamp24(_mm_add_epi32(_mm_srai_epi32(v[k], 8), _mm_srai_epi32(w[k], 8)));
        Store16x24(d + 3 * i, v);
    }
    return i;
}
BLK_SSE41 size_t Mix24From32Sse41(uint8_t *d, const uint8_t *s, size_t n)
{
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i v[4];
        Load16x24(d + 3 * i, v);
        for (int k = 0; k < 4; ++k)
            v[k] = Clamp24(_mm_add_epi32(_mm_srai_epi32(v[k], 8), _mm_srai_epi32(Load(s + 4 * i + 16 * k), 8)));
        Store16x24(d + 3 * i, v);
    }
    return i;
}

// Runs the vector body when the block is worth it and the processor has the level; answers where the
// plain loop goes on.
#define BLK_VECTOR(body, level, block)                                                                            \
    if (n >= (block) && Level() >= (level)) i = body(d, s, n)
// The same with a body for each vector level.
#define BLK_VECTOR2(body41, body2, block)                                                                         \
    if (n >= (block)) {                                                                                           \
        int level = Level();                                                                                      \
        if (level >= kSampleLevelSse41)                                                                           \
            i = body41(d, s, n);                                                                                  \
        else if (level >= kSampleLevelSse2)                                                                       \
            i = body2(d, s, n);                                                                                   \
    }
#else
#define BLK_VECTOR(body, level, block) (void)0
#define BLK_VECTOR2(body41, body2, block) (void)0
#endif

// ---- copy ----
void Copy32From16(void *dst, const void *src, uint32_t n)
{
    uint8_t *__restrict d = (uint8_t *)dst;
    const uint8_t *__restrict s = (const uint8_t *)src;
    size_t i = 0;
    BLK_VECTOR(Copy32From16Sse2, kSampleLevelSse2, 8);
    for (; i < n; ++i) Store32(d + 4 * i, (int32_t)((uint32_t)Load16(s + 2 * i) << 16));
}
void Copy32From24(void *dst, const void *src, uint32_t n)
{
    uint8_t *__restrict d = (uint8_t *)dst;
    const uint8_t *__restrict s = (const uint8_t *)src;
    size_t i = 0;
    BLK_VECTOR(Copy32From24Sse41, kSampleLevelSse41, 16);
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
    size_t i = 0;
    BLK_VECTOR(Mix16From16Sse2, kSampleLevelSse2, 8);
    for (; i < n; ++i) Store16(d + 2 * i, AddSaturate16(Load16(d + 2 * i), Load16(s + 2 * i)));
}
void Mix16From24(void *dst, const void *src, uint32_t n)
{
    uint8_t *__restrict d = (uint8_t *)dst;
    const uint8_t *__restrict s = (const uint8_t *)src;
    size_t i = 0;
    BLK_VECTOR(Mix16From24Sse41, kSampleLevelSse41, 16);
    for (; i < n; ++i) Store16(d + 2 * i, Clamp<32767>(Load16(d + 2 * i) + Load16(s + 3 * i + 1)));
}
void Mix16From32(void *dst, const void *src, uint32_t n)
{
    uint8_t *__restrict d = (uint8_t *)dst;
    const uint8_t *__restrict s = (const uint8_t *)src;
    size_t i = 0;
    BLK_VECTOR(Mix16From32Sse2, kSampleLevelSse2, 8);
    for (; i < n; ++i) Store16(d + 2 * i, AddSaturate16(Load16(d + 2 * i), Load32(s + 4 * i) >> 16));
}
void Mix24From16(void *dst, const void *src, uint32_t n)
{
    uint8_t *__restrict d = (uint8_t *)dst;
    const uint8_t *__restrict s = (const uint8_t *)src;
    size_t i = 0;
    BLK_VECTOR(Mix24From16Sse41, kSampleLevelSse41, 16);
    for (; i < n; ++i) Store24(d + 3 * i, Clamp<8388607>(Load24(d + 3 * i) + Load16(s + 2 * i) * 256));
}
void Mix24From24(void *dst, const void *src, uint32_t n)
{
    uint8_t *__restrict d = (uint8_t *)dst;
    const uint8_t *__restrict s = (const uint8_t *)src;
    size_t i = 0;
    BLK_VECTOR(Mix24From24Sse41, kSampleLevelSse41, 16);
    for (; i < n; ++i) Store24(d + 3 * i, Clamp<8388607>(Load24(d + 3 * i) + Load24(s + 3 * i)));
}
void Mix24From32(void *dst, const void *src, uint32_t n)
{
    uint8_t *__restrict d = (uint8_t *)dst;
    const uint8_t *__restrict s = (const uint8_t *)src;
    size_t i = 0;
    BLK_VECTOR(Mix24From32Sse41, kSampleLevelSse41, 16);
    for (; i < n; ++i) Store24(d + 3 * i, Clamp<8388607>(Load24(d + 3 * i) + (Load32(s + 4 * i) >> 8)));
}
void Mix32From16(void *dst, const void *src, uint32_t n)
{
    uint8_t *__restrict d = (uint8_t *)dst;
    const uint8_t *__restrict s = (const uint8_t *)src;
    size_t i = 0;
    BLK_VECTOR2(Mix32From16Sse41, Mix32From16Sse2, 8);
    for (; i < n; ++i)
        Store32(d + 4 * i, AddSaturate32(Load32(d + 4 * i), (int32_t)((uint32_t)Load16(s + 2 * i) << 16)));
}
void Mix32From24(void *dst, const void *src, uint32_t n)
{
    uint8_t *__restrict d = (uint8_t *)dst;
    const uint8_t *__restrict s = (const uint8_t *)src;
    size_t i = 0;
    BLK_VECTOR(Mix32From24Sse41, kSampleLevelSse41, 16);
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
    size_t i = 0;
    BLK_VECTOR2(Mix32From32Sse41, Mix32From32Sse2, 8);
    for (; i < n; ++i) Store32(d + 4 * i, AddSaturate32(Load32(d + 4 * i), Load32(s + 4 * i)));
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

int SampleTableLevel()
{
    return Level();
}

void LimitSampleTableLevel(int level)
{
    StoreRelaxed(&g_levelLimit, level);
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
