// The bulk-mode driver's shared declarations: pool tags, driver-wide values, the device extension
// and the routines the frame offers to the adapters.
#pragma once

#include <ntddk.h>
#include <portcls.h>

#include "usbaudio.h"
#include "margin/margin_formula.h"
#include "deviceids.h"

constexpr ULONG PCCR_POOL_TAG = 'rCcP';  // "PcCr": adapters and miniports

// ---- driver-wide values (written only in DriverEntry and by the last device's Init) ----
extern POOL_TYPE g_BlkNonPagedPool;      // NonPagedPoolNx from Windows 8 on
extern ULONG g_BlkMdlMappingFlag;        // MdlMappingNoExecute from Windows 8 on
extern blk::MarginFormula g_MarginFormulaSS;
extern blk::MarginFormula g_MarginFormulaHS;
extern ULONG g_RenderStopCopyMilliSec;   // device key "RenderStopCopyMilliSec", default 4
extern LONG g_DumpCapture;               // device key "gDumpCapture", default 0


// The device extension: port class's reserved area, then the driver's fields.
struct BlkDeviceExtension {
    UCHAR PortClassReserved[PORT_CLASS_DEVICE_EXTENSION_SIZE];
    PUNKNOWN Adapter;       // no reference of its own: the port and the power registration hold it
    ULONG MidiPersonality;  // set by the device model when a MIDI streaming interface is present
};
static_assert(FIELD_OFFSET(BlkDeviceExtension, Adapter) == PORT_CLASS_DEVICE_EXTENSION_SIZE, "extension");

inline BlkDeviceExtension *BlkExtension(PDEVICE_OBJECT fdo)
{
    return static_cast<BlkDeviceExtension *>(fdo->DeviceExtension);
}

// ---- the frame's routines the adapters call ----
// Registers the device's one subdevice (wave under the rate's name, or "Midi").
NTSTATUS RegisterAdapterSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownAdapter,
                                  PRESOURCELIST ResourceList);
// The reference string for a fixed rate; null when the table has no row for it.
PCWSTR WaveSubdeviceName(ULONG fixedRate);

// ---- the margin tables ----
VOID LoadMarginFormulas(PUNICODE_STRING RegistryPath);
NTSTATUS ReadBinaryValue(PCWSTR keyPath, PCWSTR valueName, PVOID destination, ULONG length);
ULONG ComputeMargin(ULONG speed, ULONG rate, ULONG frames);

// ---- device-key values ----
// A REG_DWORD of the device's hardware key. A value shorter than 4 bytes counts as absent; on any
// failure *value keeps what the caller put there.
NTSTATUS ReadDeviceKeyDword(PDEVICE_OBJECT pdo, PCWSTR name, PULONG value);
NTSTATUS WriteDeviceKeyDword(PDEVICE_OBJECT pdo, PCWSTR name, ULONG value);
