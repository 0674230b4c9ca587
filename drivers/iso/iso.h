// The isochronous driver's shared declarations: pool tags, driver-wide values, the device
// extension, the channel's per-handle context and the frame's routines the adapter calls.
#pragma once

#include <wdm.h>
#include <portcls.h>

#include "usbaudioiso.h"

constexpr ULONG PCCR_POOL_TAG = 'rCcP';  // "PcCr": adapter and miniport

// ---- driver-wide values, chosen at start-device ----
extern POOL_TYPE g_IsoNonPagedPool;     // NonPagedPoolNx from Windows 8 on
extern ULONG g_IsoPagePriority;         // NormalPagePriority, with MdlMappingNoExecute from Windows 8 on
extern LONG g_DumpCapture;              // device key "gDumpCapture"

struct IIsoAudioAdapter;

// The device extension: port class's reserved area, then the driver's fields.
struct IsoDeviceExtension {
    UCHAR PortClassReserved[PORT_CLASS_DEVICE_EXTENSION_SIZE];
    IIsoAudioAdapter *Adapter;      // none before start-device succeeded
    KMUTEX ExtensionMutex;          // orders the removed flag against channel opens
    LONG Removed;                   // set on query-remove, removal and surprise removal; never cleared
    PDEVICE_OBJECT PhysicalDevice;  // this device's own stack
};
static_assert(FIELD_OFFSET(IsoDeviceExtension, Adapter) == PORT_CLASS_DEVICE_EXTENSION_SIZE, "extension layout");

inline IsoDeviceExtension *IsoExtension(PDEVICE_OBJECT fdo)
{
    return fdo ? static_cast<IsoDeviceExtension *>(fdo->DeviceExtension) : nullptr;
}

// One handle of the private channel, in the file object's FsContext2 (tag "USBA").
constexpr ULONG kIsoClientSignature = 0x6173696F;
struct IsoClientContext {
    ULONG Signature;
    IIsoAudioAdapter *Adapter;  // the handle's reference
    LONG State;                 // 0 closed, 1 open, 2 acquired, 3 prepared, 4 running
};

// ---- the frame's routines ----
// The reference string of the wave subdevice for a fixed rate (0: none); null when the table lacks it.
PCWSTR WaveSubdeviceName(ULONG fixedRate);
NTSTATUS InstallWaveSubdevice(PDEVICE_OBJECT deviceObject, IIsoAudioAdapter *adapter);

// ---- device-key values ----
// A REG_DWORD of the device's hardware key, read as the first four bytes of its data.
NTSTATUS ReadDeviceKeyDword(PDEVICE_OBJECT pdo, PCWSTR name, PULONG value);
NTSTATUS WriteDeviceKeyDword(PDEVICE_OBJECT pdo, PCWSTR name, ULONG value);
