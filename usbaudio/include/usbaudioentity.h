// Audio-class entities of the audio-control interface: terminals, units and clock entities,
// each holding a pointer to its class-specific descriptor inside the owner's configuration copy.
#pragma once

#include <wdm.h>

#include "usbaudiodesc.h"

class CUSBAudioCL;

// One sample-frequency subrange as the device reports it.
struct SampleRateSubrange {
    ULONG dMIN;
    ULONG dMAX;
    ULONG dRES;
};
static_assert(sizeof(SampleRateSubrange) == 12, "SampleRateSubrange layout");

// The largest subrange count whose reply length 2 + 12 * n fits in a 16-bit wLength.
constexpr ULONG kMaxSampleRateSubranges = 5461;

class CUSBAudioEntity {
public:
    CUSBAudioEntity(CUSBAudioCL *owner, const UCHAR *descriptor) : m_Descriptor(descriptor), m_Owner(owner) {}
    virtual ~CUSBAudioEntity() = default;

    virtual NTSTATUS Resolve() { return STATUS_SUCCESS; }
    virtual VOID DumpDescriptor();
    virtual LONG GetID();
    virtual NTSTATUS GetName(PCHAR buffer, ULONG size) = 0;
    virtual LONG GetSourceID() { return -1; }

    // Kind queries (the descriptor's subtype read through the owner's class version).
    bool IsClock() const;
    bool IsClockSource() const;
    bool IsClockSelector() const;
    bool IsTerminal() const;
    bool IsFeatureUnit() const;
    UCHAR Subtype() const { return m_Descriptor ? m_Descriptor[2] : 0; }

    const UCHAR *Descriptor() const { return m_Descriptor; }
    ULONG DescriptorLength() const { return usba::DescLength(m_Descriptor); }
    CUSBAudioCL *Owner() const { return m_Owner; }

    static void *operator new(size_t size, POOL_TYPE pool, ULONG tag) noexcept;
    static void operator delete(void *p) noexcept;
    static void operator delete(void *p, POOL_TYPE, ULONG) noexcept;

    CUSBAudioEntity *m_Next = nullptr;

protected:
    const UCHAR *m_Descriptor;
    CUSBAudioCL *m_Owner;
};

class CUSBAudioClock : public CUSBAudioEntity {
public:
    using CUSBAudioEntity::CUSBAudioEntity;
    virtual NTSTATUS GetSampleRate(PULONG rate) = 0;
    virtual NTSTATUS GetSampleRateRange(PULONG minimum, PULONG maximum, ULONG lowerBound, ULONG upperBound) = 0;
    virtual ULONG GetRangeCount() = 0;
    virtual NTSTATUS GetRanges(SampleRateSubrange *ranges, ULONG count, PULONG copied) = 0;
    virtual NTSTATUS IsSampleRateSupported(ULONG rate) = 0;
    virtual NTSTATUS SetSampleRate(ULONG rate, BOOLEAN force) = 0;
    virtual BOOLEAN IsValid() = 0;
};

class CUSBAudioClockSource : public CUSBAudioClock {
public:
    CUSBAudioClockSource(CUSBAudioCL *owner, const UCHAR *descriptor);
    NTSTATUS Resolve() override;
    NTSTATUS GetName(PCHAR buffer, ULONG size) override;
    NTSTATUS GetSampleRate(PULONG rate) override;
    NTSTATUS GetSampleRateRange(PULONG minimum, PULONG maximum, ULONG lowerBound, ULONG upperBound) override;
    ULONG GetRangeCount() override;
    NTSTATUS GetRanges(SampleRateSubrange *ranges, ULONG count, PULONG copied) override;
    NTSTATUS IsSampleRateSupported(ULONG rate) override;
    NTSTATUS SetSampleRate(ULONG rate, BOOLEAN force) override;
    BOOLEAN IsValid() override;

    // The whole RANGE reply: a pool buffer (tag "USBA") of *count subranges, freed by the caller.
    NTSTATUS ReadRanges(SampleRateSubrange **ranges, PULONG count);

private:
    ULONG m_CachedRate = 0;
};

class CUSBAudioClockSelector : public CUSBAudioClock {
public:
    CUSBAudioClockSelector(CUSBAudioCL *owner, const UCHAR *descriptor);
    NTSTATUS Resolve() override;
    NTSTATUS GetName(PCHAR buffer, ULONG size) override;
    LONG GetSourceID() override { return GetSourceID(0); }
    LONG GetSourceID(ULONG position);
    NTSTATUS GetSampleRate(PULONG rate) override;
    NTSTATUS GetSampleRateRange(PULONG minimum, PULONG maximum, ULONG lowerBound, ULONG upperBound) override;
    ULONG GetRangeCount() override;
    NTSTATUS GetRanges(SampleRateSubrange *ranges, ULONG count, PULONG copied) override;
    NTSTATUS IsSampleRateSupported(ULONG rate) override;
    NTSTATUS SetSampleRate(ULONG rate, BOOLEAN force) override;
    BOOLEAN IsValid() override;

    NTSTATUS GetSelectedInput(PUCHAR pin);
    NTSTATUS SelectInput(UCHAR clockId, BOOLEAN force);
    NTSTATUS SetSelectedInput(UCHAR pin, BOOLEAN force);
    UCHAR GetInputCount() const { return usba::DescByte(m_Descriptor, 4); }
    const UCHAR *GetInputIds() const { return m_Descriptor ? m_Descriptor + 5 : nullptr; }

private:
    // The input at a 1-based pin when it is a clock entity, else null.
    CUSBAudioClock *Input(ULONG pin);
    UCHAR m_CachedPin = 0;
};

class CUSBAudioTerminal : public CUSBAudioEntity {
public:
    using CUSBAudioEntity::CUSBAudioEntity;
    virtual LONG GetClockSourceID();
    virtual USHORT GetControls();
    virtual BOOLEAN HasControl(ULONG index);
    virtual LONG GetAssocTerminalID();
    virtual LONG IsConnected();

    USHORT GetTerminalType() const;
    bool IsInputTerminal() const { return Subtype() == usba::kAcInputTerminal; }
    ULONG GetChannelCount() const;
    CUSBAudioClock *Clock() const { return m_Clock; }

protected:
    NTSTATUS ResolveClock();
    virtual ULONG ControlCount() const = 0;
    virtual ULONG ControlsOffset() const = 0;
    virtual ULONG ClockOffset() const = 0;
    CUSBAudioClock *m_Clock = nullptr;
};

class CUSBAudioInputTerminal : public CUSBAudioTerminal {
public:
    CUSBAudioInputTerminal(CUSBAudioCL *owner, const UCHAR *descriptor);
    NTSTATUS Resolve() override;
    NTSTATUS GetName(PCHAR buffer, ULONG size) override;

protected:
    ULONG ControlCount() const override { return 6; }
    ULONG ControlsOffset() const override { return 14; }
    ULONG ClockOffset() const override { return 7; }
};

class CUSBAudioOutputTerminal : public CUSBAudioTerminal {
public:
    CUSBAudioOutputTerminal(CUSBAudioCL *owner, const UCHAR *descriptor);
    NTSTATUS Resolve() override;
    NTSTATUS GetName(PCHAR buffer, ULONG size) override;
    LONG GetSourceID() override;
    CUSBAudioEntity *Source() const { return m_Source; }

protected:
    ULONG ControlCount() const override { return 5; }
    ULONG ControlsOffset() const override { return 9; }
    ULONG ClockOffset() const override { return 8; }

private:
    CUSBAudioEntity *m_Source = nullptr;
};

// Feature-unit control indexes (control selector = index + 1).
enum FeatureControl : ULONG {
    FeatureMute = 0,
    FeatureVolume = 1,
    FeatureBass = 2,
    FeatureMid = 3,
    FeatureTreble = 4,
    FeatureEqualizer = 5,
    FeatureAgc = 6,
    FeatureDelay = 7,
    FeatureBassBoost = 8,
    FeatureLoudness = 9,
};

class CUSBAudioFeatureUnit : public CUSBAudioEntity {
public:
    CUSBAudioFeatureUnit(CUSBAudioCL *owner, const UCHAR *descriptor);
    NTSTATUS Resolve() override;
    NTSTATUS GetName(PCHAR buffer, ULONG size) override;
    LONG GetSourceID() override;

    ULONG GetChannelCount() const;
    BOOLEAN HasControl(ULONG channel, ULONG controlIndex, ULONG access) const;
    BOOLEAN HasControlOnAnyChannel(ULONG controlIndex) const;
    NTSTATUS ControlRequest(ULONG channel, ULONG controlIndex, UCHAR direction, UCHAR request, PVOID data,
                            USHORT length);
    CUSBAudioEntity *Source() const { return m_Source; }

private:
    CUSBAudioEntity *m_Source = nullptr;
};

class CUSBAudioProcessingUnit : public CUSBAudioEntity {
public:
    using CUSBAudioEntity::CUSBAudioEntity;
    NTSTATUS Resolve() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetName(PCHAR buffer, ULONG size) override;
};

// A unit the model does not know (the isochronous flavour keeps parsing past it).
class CUSBAudioUnknownEntity : public CUSBAudioEntity {
public:
    using CUSBAudioEntity::CUSBAudioEntity;
    NTSTATUS GetName(PCHAR buffer, ULONG size) override;
};
