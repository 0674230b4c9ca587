// Digital rights management interfaces of the audio ports: content ids, rights and forwarding.
#pragma once

#include "wdm.h"
#include "punknown.h"
#include "ks.h"

typedef struct tagDRMRIGHTS {
    BOOL CopyProtect;
    ULONG Reserved;
    BOOL DigitalOutputDisable;
} DRMRIGHTS, *PDRMRIGHTS;
typedef const DRMRIGHTS *PCDRMRIGHTS;
#define DEFINE_DRMRIGHTS_DEFAULT(DrmRights) const DRMRIGHTS DrmRights = {FALSE, 0, FALSE}

#define DRMFORWARD_FLAGS_NONE 0
typedef struct tagDRMFORWARD {
    DWORD Flags;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    PVOID Context;
} DRMFORWARD, *PDRMFORWARD;
typedef const DRMFORWARD *PCDRMFORWARD;

// The value of KSPROPERTY_DRMAUDIOSTREAM_CONTENTID and its request.
typedef struct {
    ULONG ContentId;
    DRMRIGHTS DrmRights;
} KSDRMAUDIOSTREAM_CONTENTID, *PKSDRMAUDIOSTREAM_CONTENTID;
typedef struct {
    KSPROPERTY Property;
    PVOID Context;
    PVOID DrmAddContentHandlers;
    PVOID DrmCreateContentMixed;
    PVOID DrmDestroyContent;
} KSP_DRMAUDIOSTREAM_CONTENTID, *PKSP_DRMAUDIOSTREAM_CONTENTID;

DEFINE_GUID(IID_IDrmAudioStream, 0x1915C967, 0x3299, 0x48CB, 0xA3, 0xE4, 0x69, 0xFD, 0x1D, 0x1B, 0x30, 0x6E);
DEFINE_GUID(IID_IDrmPort, 0x286D3DF8, 0xCA22, 0x4E2E, 0xB9, 0xBC, 0x20, 0xB4, 0xF0, 0xE2, 0x01, 0xCE);
DEFINE_GUID(IID_IDrmPort2, 0x1ACCE59C, 0x7311, 0x4B6B, 0x9F, 0xBA, 0xCC, 0x3B, 0xA5, 0x9A, 0xCD, 0xCE);

DECLARE_INTERFACE_(IDrmAudioStream, IUnknown) {
    STDMETHOD_(NTSTATUS, SetContentId)(ULONG ContentId, PCDRMRIGHTS DrmRights) = 0;
};
typedef IDrmAudioStream *PDRMAUDIOSTREAM;
#define IMP_IDrmAudioStream \
    STDMETHODIMP_(NTSTATUS) SetContentId(ULONG ContentId, PCDRMRIGHTS DrmRights) override

DECLARE_INTERFACE_(IDrmPort, IUnknown) {
    STDMETHOD_(NTSTATUS, CreateContentMixed)(PULONG paContentId, ULONG cContentId, PULONG pMixedContentId) = 0;
    STDMETHOD_(NTSTATUS, DestroyContent)(ULONG ContentId) = 0;
    STDMETHOD_(NTSTATUS, ForwardContentToFileObject)(ULONG ContentId, PFILE_OBJECT FileObject) = 0;
    STDMETHOD_(NTSTATUS, ForwardContentToInterface)(ULONG ContentId, PUNKNOWN pUnknown, ULONG NumMethods) = 0;
    STDMETHOD_(NTSTATUS, GetContentRights)(ULONG ContentId, PDRMRIGHTS DrmRights) = 0;
};
typedef IDrmPort *PDRMPORT;

DECLARE_INTERFACE_(IDrmPort2, IDrmPort) {
    STDMETHOD_(NTSTATUS, AddContentHandlers)(ULONG ContentId, PVOID *paHandlers, ULONG NumHandlers) = 0;
    STDMETHOD_(NTSTATUS, ForwardContentToDeviceObject)(ULONG ContentId, PVOID Reserved, PCDRMFORWARD DrmForward) = 0;
};
typedef IDrmPort2 *PDRMPORT2;
