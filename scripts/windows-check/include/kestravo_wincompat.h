// Windows check only: included before every deliverable source when it is compiled with mingw-w64
// against that toolchain's Windows SDK and DDK headers. Each entry is one of:
//   [missing]  a declaration of a newer WDK/SDK item that the mingw-w64 headers lack, written from
//              its documentation and guarded so that a header providing it wins;
//   [defect]   a workaround for a defect of the mingw-w64 headers in C++ mode.
// Nothing here changes the meaning of a declaration the headers do provide.
#pragma once

// [defect] ddk/wdm.h defines InterlockedBitTestAndSet/Reset as static inline functions, while
// psdk_inc/intrin-impl.h (reached through the same headers) has already declared them as
// intrinsics; g++ refuses the redeclaration. Marking the intrinsics as defined keeps wdm.h's.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset

// [missing] The explicit loads and stores of winnt.h and wdm.h (Windows 8), for LONG (a 32-bit
// long on Windows). Inline functions: a mingw-w64 that declares them too fails loudly here.
static inline long ReadAcquire(long const volatile *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
static inline long ReadNoFence(long const volatile *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
static inline void WriteRelease(long volatile *p, long v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
static inline void WriteNoFence(long volatile *p, long v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }

#ifdef WINCHECK_KERNEL
#include <wdm.h>

// [missing] Pool flag of ExInitializeNPagedLookasideList for no-execute pool (Windows 8).
#ifndef POOL_NX_ALLOCATION
#define POOL_NX_ALLOCATION 512
#endif

// [defect] ddk/punknown.h (included by portcls.h and stdunk.h) declares interfaces with
// DECLARE_INTERFACE, which uses DECLSPEC_NOVTABLE and DECLSPEC_NOTHROW; only the user-mode
// winnt.h defines them. Empty, as winnt.h defines them for g++.
#ifndef DECLSPEC_NOVTABLE
#define DECLSPEC_NOVTABLE
#endif
#ifndef DECLSPEC_NOTHROW
#define DECLSPEC_NOTHROW
#endif

// [defect] ksmedia.h declares a structure with a TCHAR member; no kernel header defines TCHAR.
// Kernel code is not UNICODE-mapped, so TCHAR is CHAR.
typedef CHAR TCHAR;

// The KS headers as portcls.h reaches them (windef.h gives ksmedia.h its basic types).
#include <windef.h>
#define NOBITMAP
#include <mmreg.h>
#undef NOBITMAP
#include <ks.h>
#include <ksmedia.h>

// [missing] WaveRT records of ksmedia.h (Windows Vista and later): mingw-w64 has only the property
// set. portcls.h's WaveRT interfaces name two of them, so they must precede it.
typedef struct {
    KSPROPERTY Property;
    PVOID BaseAddress;
    ULONG RequestedBufferSize;
} KSRTAUDIO_BUFFER_PROPERTY, *PKSRTAUDIO_BUFFER_PROPERTY;
typedef struct {
    KSPROPERTY Property;
    PVOID BaseAddress;
    ULONG RequestedBufferSize;
    ULONG NotificationCount;
} KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION, *PKSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION;
typedef struct {
    PVOID BufferAddress;
    ULONG ActualBufferSize;
    BOOL CallMemoryBarrier;
} KSRTAUDIO_BUFFER, *PKSRTAUDIO_BUFFER;
typedef struct {
    ULONG FifoSize;
    ULONG ChipsetDelay;
    ULONG CodecDelay;
} KSRTAUDIO_HWLATENCY, *PKSRTAUDIO_HWLATENCY;
typedef struct {
    KSPROPERTY Property;
    PVOID BaseAddress;
} KSRTAUDIO_HWREGISTER_PROPERTY, *PKSRTAUDIO_HWREGISTER_PROPERTY;
typedef struct {
    PVOID Register;
    ULONG Width;
    ULONGLONG Numerator;
    ULONGLONG Denominator;
    ULONG Accuracy;
} KSRTAUDIO_HWREGISTER, *PKSRTAUDIO_HWREGISTER;
typedef struct {
    KSPROPERTY Property;
    HANDLE NotificationEvent;
} KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY, *PKSRTAUDIO_NOTIFICATION_EVENT_PROPERTY;

// [missing] Audio signal-processing modes (Windows 8.1): the data-range attribute and the modes.
DEFINE_GUID(KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, 0xE1F89EB5, 0x5F46, 0x419B, 0x96, 0x7B, 0xFF, 0x67, 0x70,
            0xB9, 0x84, 0x01);
DEFINE_GUID(AUDIO_SIGNALPROCESSINGMODE_DEFAULT, 0xC18E2F7E, 0x933D, 0x4965, 0xB7, 0xD1, 0x1E, 0xEF, 0x22, 0x8D,
            0x2A, 0xF3);
DEFINE_GUID(AUDIO_SIGNALPROCESSINGMODE_RAW, 0x9E90EA20, 0xB493, 0x4FD1, 0xA1, 0xA8, 0x7E, 0x13, 0x61, 0xA9, 0x56,
            0xCF);
typedef struct {
    KSATTRIBUTE AttributeHeader;
    GUID SignalProcessingMode;
} KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE, *PKSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE;

// [missing] USBD handle interface of usbdlib.h (Windows 8): client contract, capability query.
typedef struct _USBD_HANDLE_OPAQUE *USBD_HANDLE;
#ifndef USBD_CLIENT_CONTRACT_VERSION_602
#define USBD_CLIENT_CONTRACT_VERSION_INVALID 0xFFFFFFFF
#define USBD_CLIENT_CONTRACT_VERSION_602 0x00000602
#endif
DEFINE_GUID(GUID_USB_CAPABILITY_DEVICE_CONNECTION_HIGH_SPEED_COMPATIBLE, 0x81A885A6, 0xF239, 0x42A2, 0x83, 0x97,
            0xA5, 0xD9, 0x5B, 0xEA, 0x69, 0x53);
DEFINE_GUID(GUID_USB_CAPABILITY_DEVICE_CONNECTION_SUPER_SPEED_COMPATIBLE, 0x8A2F776C, 0x9BD0, 0x4F29, 0x97, 0x71,
            0xC7, 0xA3, 0x88, 0x46, 0xD4, 0xC7);
extern "C" {
NTSTATUS NTAPI USBD_CreateHandle(PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT TargetDeviceObject,
                                 ULONG USBDClientContractVersion, ULONG PoolTag, USBD_HANDLE *USBDHandle);
VOID NTAPI USBD_CloseHandle(USBD_HANDLE USBDHandle);
NTSTATUS NTAPI USBD_QueryUsbCapability(USBD_HANDLE USBDHandle, const GUID *CapabilityType, ULONG OutputBufferLength,
                                       PUCHAR OutputBuffer, PULONG ResultLength);
}

// [missing] Wide literals: kernel headers leave TEXT to winnt.h's user-mode UNICODE mapping; kernel
// code is always wide.
#ifndef TEXT
#define TEXT(quote) L##quote
#endif

// [missing] Registry type checking of RtlQueryRegistryValues, the no-execute MDL mapping priority flag
// (Windows 8) and the stack-bottom lookup of ntddk.h.
#ifndef RTL_QUERY_REGISTRY_TYPECHECK
#define RTL_QUERY_REGISTRY_TYPECHECK 0x00000100
#define RTL_QUERY_REGISTRY_TYPECHECK_SHIFT 24
#endif
#ifndef MdlMappingNoExecute
#define MdlMappingNoExecute 0x40000000
#endif
extern "C" NTKERNELAPI PDEVICE_OBJECT IoGetDeviceAttachmentBaseRef(PDEVICE_OBJECT DeviceObject);

// [missing] The miniport's signal-processing modes interface of portcls.h (Windows 8.1).
#include <portcls.h>
DEFINE_GUID(IID_IMiniportAudioSignalProcessing, 0xB532678C, 0xBE50, 0x472D, 0x99, 0x73, 0x8A, 0x6F, 0x16, 0x59,
            0x49, 0x89);
DECLARE_INTERFACE_(IMiniportAudioSignalProcessing, IUnknown) {
    STDMETHOD_(NTSTATUS, GetModes)(ULONG Pin, GUID *SignalProcessingMode, ULONG *NumSignalProcessingModes) = 0;
};
typedef IMiniportAudioSignalProcessing *PMINIPORTAUDIOSIGNALPROCESSING;

// [missing] The implementation macro of IPowerNotify that portcls.h pairs with the interface.
#ifndef IMP_IPowerNotify
#define IMP_IPowerNotify STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE PowerState)
#endif

#endif  // WINCHECK_KERNEL
