// Audio-class descriptor constants and bounded readers. Every descriptor comes from the device,
// so nothing here reads a byte without first checking that it lies inside the descriptor.
#pragma once

#include <wdm.h>

namespace usba {

// Standard descriptor types.
constexpr UCHAR kDescDevice = 0x01;
constexpr UCHAR kDescConfiguration = 0x02;
constexpr UCHAR kDescString = 0x03;
constexpr UCHAR kDescInterface = 0x04;
constexpr UCHAR kDescEndpoint = 0x05;
// Class-specific descriptor types.
constexpr UCHAR kCsInterface = 0x24;
constexpr UCHAR kCsEndpoint = 0x25;

// Audio-control subtypes.
constexpr UCHAR kAcHeader = 0x01;
constexpr UCHAR kAcInputTerminal = 0x02;
constexpr UCHAR kAcOutputTerminal = 0x03;
constexpr UCHAR kAcMixerUnit = 0x04;
constexpr UCHAR kAcSelectorUnit = 0x05;
constexpr UCHAR kAcFeatureUnit = 0x06;
constexpr UCHAR kAc1ProcessingUnit = 0x07;
constexpr UCHAR kAc1ExtensionUnit = 0x08;
constexpr UCHAR kAc2EffectUnit = 0x07;
constexpr UCHAR kAc2ProcessingUnit = 0x08;
constexpr UCHAR kAc2ExtensionUnit = 0x09;
constexpr UCHAR kAc2ClockSource = 0x0A;
constexpr UCHAR kAc2ClockSelector = 0x0B;
constexpr UCHAR kAc2ClockMultiplier = 0x0C;
constexpr UCHAR kAc2SampleRateConverter = 0x0D;

// Audio-streaming subtypes.
constexpr UCHAR kAsGeneral = 0x01;
constexpr UCHAR kAsFormatType = 0x02;
constexpr UCHAR kEpGeneral = 0x01;

constexpr UCHAR kClassAudio = 0x01;
constexpr UCHAR kClassVendor = 0xFF;
constexpr UCHAR kSubclassAudioControl = 0x01;
constexpr UCHAR kSubclassAudioStreaming = 0x02;

constexpr UCHAR kFormatTypeI = 0x01;

// Audio-class request codes.
constexpr UCHAR kReqCur = 0x01;
constexpr UCHAR kReqRange = 0x02;
constexpr UCHAR kReqGetCur1 = 0x81;
constexpr UCHAR kReqGetMin1 = 0x82;
constexpr UCHAR kReqGetMax1 = 0x83;
constexpr UCHAR kReqGetRes1 = 0x84;
constexpr UCHAR kReqTypeGetInterface = 0xA1;
constexpr UCHAR kReqTypeSetInterface = 0x21;

// Minimum lengths of the standard descriptors this model reads.
constexpr ULONG kInterfaceDescLength = 9;
constexpr ULONG kEndpointDescLength = 7;
constexpr ULONG kAudioEndpointDescLength = 9;  // UAC1 endpoints carry bRefresh and bSynchAddress

inline USHORT Le16(const UCHAR *p) { return (USHORT)(p[0] | (p[1] << 8)); }
inline ULONG Le24(const UCHAR *p) { return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16); }
inline ULONG Le32(const UCHAR *p)
{
    return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24);
}

// A descriptor pointer whose bLength has been checked against its containing buffer.
inline ULONG DescLength(const UCHAR *d) { return d ? d[0] : 0; }
inline UCHAR DescByte(const UCHAR *d, ULONG offset) { return (d && offset < d[0]) ? d[offset] : 0; }
inline USHORT DescWord(const UCHAR *d, ULONG offset) { return (d && offset + 2 <= d[0]) ? Le16(d + offset) : 0; }
inline ULONG DescDword(const UCHAR *d, ULONG offset) { return (d && offset + 4 <= d[0]) ? Le32(d + offset) : 0; }

// A bounded walk over a configuration (or any run of descriptors). A descriptor shorter than two
// bytes, or one that runs past the end, ends the walk: a device cannot make it loop or overrun.
class DescriptorRange {
public:
    DescriptorRange() = default;
    DescriptorRange(const UCHAR *begin, const UCHAR *end) : begin_(begin), end_(end) {}

    const UCHAR *Begin() const { return begin_; }
    const UCHAR *End() const { return end_; }
    bool Contains(const UCHAR *d) const { return d && d >= begin_ && d < end_; }

    // The descriptor at p when it lies wholly inside the range, else null.
    const UCHAR *At(const UCHAR *p) const
    {
        if (!p || p < begin_ || p >= end_) return nullptr;
        if ((ULONG_PTR)(end_ - p) < 2) return nullptr;
        ULONG len = p[0];
        if (len < 2 || (ULONG_PTR)(end_ - p) < len) return nullptr;
        return p;
    }
    const UCHAR *First() const { return At(begin_); }
    const UCHAR *Next(const UCHAR *d) const { return d ? At(d + d[0]) : nullptr; }

    // The first descriptor at or after `from` with the type (and subtype, when not -1).
    const UCHAR *Find(const UCHAR *from, UCHAR type, LONG subtype = -1) const
    {
        for (const UCHAR *d = At(from); d; d = Next(d)) {
            if (d[1] == type && (subtype < 0 || (d[0] >= 3 && d[2] == (UCHAR)subtype))) return d;
        }
        return nullptr;
    }

private:
    const UCHAR *begin_ = nullptr;
    const UCHAR *end_ = nullptr;
};

}  // namespace usba
