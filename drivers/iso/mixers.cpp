// The sample mixers: a client sample added into a device sample with saturation, for each pair of
// widths where the client is not wider than the device; native DSD is copied, not mixed.
#include "streamtap.h"

namespace {

// A little-endian signed sample of `bytes` bytes, left-justified in 32 bits.
template <ULONG bytes>
LONG ReadLeft(const UCHAR *p)
{
    ULONG v = 0;
    for (ULONG i = 0; i < bytes; i++) v |= (ULONG)p[i] << (8 * (4 - bytes + i));
    return (LONG)v;
}

template <ULONG bytes>
VOID WriteLeft(PUCHAR p, LONG value)
{
    ULONG v = (ULONG)value;
    for (ULONG i = 0; i < bytes; i++) p[i] = (UCHAR)(v >> (8 * (4 - bytes + i)));
}

// d = sat(d + s) with both samples left-justified; the device keeps its upper bytes.
template <ULONG clientBytes, ULONG deviceBytes>
VOID Mix(PUCHAR device, const UCHAR *client, ULONG samples)
{
    for (ULONG i = 0; i < samples; i++) {
        LONGLONG sum = (LONGLONG)ReadLeft<deviceBytes>(device) + ReadLeft<clientBytes>(client);
        if (sum > 0x7FFFFFFFLL) sum = 0x7FFFFFFFLL;
        if (sum < -0x80000000LL) sum = -0x80000000LL;
        WriteLeft<deviceBytes>(device, (LONG)sum);
        device += deviceBytes;
        client += clientBytes;
    }
}

// [(client bits / 8 - 1) * 4 + (device bits / 8 - 1)]; 8-bit widths and wider clients have none.
const IsoMixFunction kMixers[16] = {
    nullptr, nullptr,       nullptr,       nullptr,        // 8-bit client
    nullptr, Mix<2, 2>,     Mix<2, 3>,     Mix<2, 4>,      // 16-bit client
    nullptr, nullptr,       Mix<3, 3>,     Mix<3, 4>,      // 24-bit client
    nullptr, nullptr,       nullptr,       Mix<4, 4>,      // 32-bit client
};

}  // namespace

IsoMixFunction IsoFindMixer(ULONG clientBits, ULONG deviceBits)
{
    if (clientBits < 8 || clientBits > 32 || clientBits % 8 || deviceBits < 8 || deviceBits > 32 || deviceBits % 8)
        return nullptr;
    return kMixers[(clientBits / 8 - 1) * 4 + (deviceBits / 8 - 1)];
}

VOID IsoCopyDsd(PUCHAR device, const UCHAR *client, ULONG samples) { RtlCopyMemory(device, client, samples * 4); }
