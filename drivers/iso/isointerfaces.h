// The isochronous driver's private interfaces: the adapter's, its DSD-native control and the
// WaveRT miniport's.
#pragma once

#include <portcls.h>

// Declared ahead so `IIsoAudioAdapter::SetMiniport` can name the miniport interface before that
// interface is defined below.
struct IIsoMiniportWaveRT;

// Interface ids passed to `QueryInterface`: the miniport's `Init` asks its adapter for
// `IID_IIsoAudioAdapter`, and the miniport answers `IID_IIsoMiniportWaveRT` with the same pointer
// as its `IMiniportWaveRT`.
DEFINE_GUID(IID_IIsoAudioAdapter, 0xA5B29C65, 0x4253, 0x49B4, 0xB6, 0x21, 0xE8, 0x39, 0x0B, 0xCE, 0x38, 0x4E);
DEFINE_GUID(IID_IIsoDsdNativeControl, 0x0B305A35, 0x4412, 0x48E7, 0xA9, 0x6F, 0x76, 0x6C, 0xA4, 0x39, 0xAA, 0xE8);
DEFINE_GUID(IID_IIsoMiniportWaveRT, 0xEA11AF36, 0x33A1, 0x4CC6, 0xA3, 0xF2, 0x22, 0x4D, 0xDE, 0x26, 0x28, 0xD0);

// Directions: 0 render, 1 capture.
constexpr ULONG kIsoRender = 0;
// Each Direction argument in these interfaces takes one of these two values; the miniport files
// any nonzero value under capture.
constexpr ULONG kIsoCapture = 1;

DECLARE_INTERFACE_(IIsoAudioAdapter, IUnknown) {
    STDMETHOD_(NTSTATUS, Init)(PDEVICE_OBJECT PhysicalDeviceObject, PDEVICE_OBJECT DeviceObject) = 0;
    // Calls are paired: `NewStream` claims one direction with Dsd `FALSE`, and the stream's
    // destruction releases the same Capture/Render pair.
    STDMETHOD_(NTSTATUS, AcquireDirections)(BOOLEAN Capture, BOOLEAN Render, BOOLEAN Dsd) = 0;
    STDMETHOD_(VOID, ReleaseDirections)(BOOLEAN Capture, BOOLEAN Render) = 0;
    STDMETHOD_(VOID, SetMiniport)(IIsoMiniportWaveRT * Miniport) = 0;
    STDMETHOD_(NTSTATUS, GetPinFormatCaps)(ULONG Pin, PULONG MaxChannels, PULONG MinBits, PULONG MaxBits,
                                           PULONG MinRate, PULONG MaxRate) = 0;
    // Reports the format limits of one direction through the out-pointers.
    STDMETHOD_(NTSTATUS, GetFormatCaps)(ULONG Direction, PULONG MaxChannels, PULONG MinBits, PULONG MaxBits,
                                        PULONG MinRate, PULONG MaxRate) = 0;
    STDMETHOD_(NTSTATUS, SetStreamFormat)(ULONG Direction, USHORT FormatTag, ULONG Channels, ULONG Bits,
                                          ULONG Rate) = 0;
    // Takes the same arguments as `SetStreamFormat` (format tag, channels, bits, rate).
    STDMETHOD_(NTSTATUS, ResetStreamFormat)(ULONG Direction, USHORT FormatTag, ULONG Channels, ULONG Bits,
                                            ULONG Rate) = 0;
    STDMETHOD_(VOID, ClearStreamFormat)(ULONG Direction) = 0;
    STDMETHOD_(NTSTATUS, OpenDirection)(ULONG Direction) = 0;
    STDMETHOD_(NTSTATUS, CloseDirection)(ULONG Direction) = 0;
    // The stream passes addresses inside its cyclic buffer here; a span that crosses the buffer's
    // end arrives as two calls, the tail first.
    STDMETHOD_(VOID, QueueRenderChunk)(PVOID Address, ULONG Length) = 0;
    STDMETHOD_(VOID, QueueCaptureChunk)(PVOID Address, ULONG Length) = 0;
    // The stream calls these after `CloseDirection` when it leaves PAUSE for ACQUIRE, one per
    // direction.
    STDMETHOD_(VOID, FlushRenderChunks)() = 0;
    STDMETHOD_(VOID, FlushCaptureChunks)() = 0;
    STDMETHOD_(VOID, Stop)() = 0;
    STDMETHOD_(PPCFILTER_DESCRIPTOR, GetFilterDescriptor)() = 0;
    STDMETHOD_(NTSTATUS, NodePropertyHandler)(PPCPROPERTY_REQUEST Request) = 0;
    STDMETHOD_(NTSTATUS, JackPropertyHandler)(PPCPROPERTY_REQUEST Request) = 0;
    // The values arrive already narrowed by the intersection and may be narrowed further in place;
    // the caller checks afterwards that minimum ≤ maximum.
    STDMETHOD_(NTSTATUS, CheckDataRange)(ULONG Pin, PULONG Channels, PULONG MinBits, PULONG MaxBits,
                                         PULONG MinRate, PULONG MaxRate) = 0;
    STDMETHOD_(NTSTATUS, SetDsdNative)(USHORT Value) = 0;
    STDMETHOD_(NTSTATUS, GetSignalProcessingModes)(ULONG Pin, GUID * Modes, PULONG Count) = 0;
    STDMETHOD_(NTSTATUS, GetFixedRate)(PULONG Rate) = 0;
    STDMETHOD_(NTSTATUS, SetFixedRate)(ULONG Rate) = 0;
    STDMETHOD_(NTSTATUS, GetRateRange)(PULONG Minimum, PULONG Maximum) = 0;
    STDMETHOD_(NTSTATUS, BuildFilter)() = 0;
    STDMETHOD_(VOID, FreeFilter)() = 0;
    // The filter descriptor again: a second slot of the same operation.
    STDMETHOD_(PPCFILTER_DESCRIPTOR, GetFilterDescriptorSlot2)() = 0;
    // The stream passes its whole cyclic buffer size in bytes; if this fails the stream calls
    // `StopWaveRTTap` and then `CloseDirection`.
    STDMETHOD_(NTSTATUS, StartWaveRTTap)(ULONG Direction, ULONG BufferBytes) = 0;
    STDMETHOD_(NTSTATUS, StopWaveRTTap)(ULONG Direction) = 0;
};
typedef IIsoAudioAdapter *PISOAUDIOADAPTER;

DECLARE_INTERFACE_(IIsoDsdNativeControl, IUnknown) {
    STDMETHOD_(NTSTATUS, SetDsdNativeMode)(USHORT Value) = 0;
    STDMETHOD_(BOOLEAN, IsDsdNativeCapable)() = 0;
};

// Calls the engine makes toward the open streams, each by direction; with no open stream for that
// direction they do nothing, and `HoldStream` returns `FALSE`.
DECLARE_INTERFACE_(IIsoMiniportWaveRT, IMiniportWaveRT) {
    STDMETHOD_(VOID, FillSilence)(ULONG Direction, PVOID Buffer, ULONG Bytes) = 0;
    STDMETHOD_(VOID, AdvancePosition)(ULONG Direction, ULONG Bytes) = 0;
    // A `TRUE` result holds the stream's access gate, and it must be matched by one
    // `ReleaseStream` on the same direction.
    STDMETHOD_(BOOLEAN, HoldStream)(ULONG Direction) = 0;
    STDMETHOD_(VOID, ReleaseStream)(ULONG Direction) = 0;
    STDMETHOD_(VOID, HandOverSpan)(ULONG Direction, ULONG Bytes) = 0;
    STDMETHOD_(VOID, TouchStream)(ULONG Direction) = 0;
    // On success the miniport drops its port reference, so a failed call can be repeated.
    STDMETHOD_(NTSTATUS, UnregisterWaveSubdevice)(PDEVICE_OBJECT DeviceObject) = 0;
};
