// The frame's routines in front of port class: start-device and the seven dispatch hooks.
#pragma once

#include <wdm.h>
#include <portcls.h>

NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);
NTSTATUS DispatchCreateHookBlk(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchCloseHookBlk(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchCleanupHookBlk(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchReadHookBlk(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchWriteHookBlk(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchDeviceControlHookBlk(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchPnpHookBlk(PDEVICE_OBJECT DeviceObject, PIRP Irp);
