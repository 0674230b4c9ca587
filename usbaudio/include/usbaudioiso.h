// The device model as the isochronous driver uses it: format selection that also sizes the
// isochronous packets, format and rate queries, rate setting and checking, one data range per
// alternate setting, the capture packet-length check and the frame patterns of devices without
// feedback.
#pragma once

#include "usbaudio.h"

// Frames per (micro)frame for one rate, repeating with the given counts.
struct FramePatternRow {
    ULONG Rate;
    ULONG FullSpeedCount;
    const USHORT *FullSpeed;  // frames per 1 ms frame
    ULONG HighSpeedCount;
    const USHORT *HighSpeed;  // frames per 125 us microframe
};

// The row of a rate, or null when the rate has none.
const FramePatternRow *FindFramePatternRow(ULONG rate);
// Every row, in table order; *count receives the number of rows.
const FramePatternRow *FramePatternRows(PULONG count);

// Longest packet interval an isochronous alternate may have, in microframes.
constexpr ULONG kMaxIsoIntervalMicroframes = 8;

class CUSBAudioIsoCL : public CUSBAudioCL {
public:
    CUSBAudioIsoCL();
    ~CUSBAudioIsoCL() override;

    NTSTATUS OnTransferComplete(NTSTATUS status, PURB urb, TransferContext *context) override;
    NTSTATUS BuildDataRanges(StreamingInterface *si) override;

    // Plain form: ms of audio per transfer; outputs the chosen channels and container bits and the
    // most bytes one transfer can carry. No channels, bits or rate: the zero-bandwidth setting.
    NTSTATUS SelectStreamingFormat(ULONG direction, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate,
                                   ULONG ms, PULONG outChannels, PULONG outBits, PULONG outMaxTransferBytes);
    // Capture-paced form: also the nominal bytes of one transfer and how many frames a transfer may
    // carry fewer (removable, a magnitude) or more (addable) than nominal.
    NTSTATUS SelectStreamingFormat(ULONG direction, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate,
                                   ULONG ms, PULONG outChannels, PULONG outBits, PULONG outMaxTransferBytes,
                                   PULONG outNominalTransferBytes, PULONG outRemovableFrames,
                                   PULONG outAddableFrames);

    NTSTATUS GetFormatCaps(ULONG direction, PULONG maxChannels, PULONG minBits, PULONG maxBits, PULONG minRate,
                           PULONG maxRate);
    NTSTATUS FindFormatForRate(ULONG direction, USHORT formatTag, ULONG rate, PULONG channels, PULONG bits);
    NTSTATUS SetSampleRate(ULONG rate);
    NTSTATUS ValidateSampleRate(ULONG rate);
    NTSTATUS FindDataRange(ULONG direction, PULONG channels, PULONG minBits, PULONG maxBits, PULONG minRate,
                           PULONG maxRate);
    NTSTATUS GetFormatRateLimits(StreamingInterface *si, PULONG lowest, PULONG highest);
    NTSTATUS RestoreDsdNativeMode();

    // Render timing comes from the capture side: a shared clock, or an implicit-feedback capture endpoint.
    BOOLEAN IsCapturePaced();
    BOOLEAN HasImplicitFeedback();

    const FramePatternRow *FramePattern() const { return m_FramePattern; }
    ULONG PatternIndex() const { return m_PatternIndex; }
    VOID SetPatternIndex(ULONG index) { m_PatternIndex = index; }
    ULONG RenderPacketInterval() const { return m_RenderPacketInterval; }

private:
    NTSTATUS SelectFormat(ULONG direction, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate, ULONG ms,
                          bool capturePaced, PULONG outChannels, PULONG outBits, PULONG outMaxTransferBytes,
                          PULONG outNominalTransferBytes, PULONG outRemovableFrames, PULONG outAddableFrames);
    NTSTATUS BuildRangeUac2(StreamingInterface *si, ULONG alternate, KSDATARANGE_AUDIO *range);
    NTSTATUS BuildRangeUac1(StreamingInterface *si, ULONG alternate, KSDATARANGE_AUDIO *range);
    ULONG PacketIntervalOf(const UCHAR *endpoint) const;

    const FramePatternRow *m_FramePattern = nullptr;
    ULONG m_PatternIndex = 0;
    ULONG m_RenderPacketInterval = 1;
};
