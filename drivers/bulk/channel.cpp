// The request table of a private-channel handle: one row per control code with the lengths and
// buffers it needs, checked before its handler runs.
#include "channel.h"
#include "blk.h"
#include "blkinterfaces.h"
#include "blktrace.h"

static_assert(sizeof(KSDATARANGE_AUDIO) == BLK_RANGE_RECORD_SIZE, "range records are sent as they are");
static_assert(FIELD_OFFSET(KSDATARANGE_AUDIO, MinimumSampleFrequency) == BLK_RANGE_MIN_RATE_OFFSET, "range record");
static_assert(FIELD_OFFSET(KSDATARANGE_AUDIO, MaximumSampleFrequency) == BLK_RANGE_MAX_RATE_OFFSET, "range record");

namespace {

// What a row's handler gets: the checked lengths, the system buffer and where Information goes.
struct Request {
    AsioClientContext *context;
    PIRP irp;
    ULONG in;
    ULONG out;
    PVOID buffer;
    ULONG_PTR information;
};

typedef NTSTATUS (*RowHandler)(Request &r);

constexpr UCHAR kNeedsSystemBuffer = 1;
constexpr UCHAR kNeedsMdl = 2;

struct ChannelRow {
    ULONG code;
    ULONG minIn;
    ULONG minOut;
    UCHAR needs;
    NTSTATUS shortStatus;  // what a request that misses a need gets
    RowHandler handler;
};

// A string descriptor is at most 255 bytes: nothing longer is ever asked for.
constexpr size_t kMaxStringDescriptor = 255;

template <class Interface>
NTSTATUS Ask(AsioClientContext *context, REFIID iid, Interface **out)
{
    *out = nullptr;
    NTSTATUS status = context->Adapter->QueryInterface(iid, (PVOID *)out);
    if (NT_SUCCESS(status) && !*out) status = STATUS_UNSUCCESSFUL;
    return status;
}

ULONG InputWord(const Request &r)
{
    return *(const ULONG *)r.buffer;
}

NTSTATUS ReturnWord(Request &r, ULONG value)
{
    *(PULONG)r.buffer = value;
    r.information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS AsioStart(Request &r)
{
    return StartClient(r.context);
}

NTSTATUS AsioStop(Request &r)
{
    NTSTATUS status = StopClient(r.context);
    CompleteStopNotification(r.context);
    return status;
}

NTSTATUS SetBufferSize(Request &r)
{
    return r.context->Port->SetBufferSize(InputWord(r));
}

NTSTATUS SetRate(Request &r, BOOLEAN force)
{
    PUSBAUDIOADAPTER adapter;
    NTSTATUS status = Ask(r.context, IID_IUsbAudioAdapter, &adapter);
    if (!NT_SUCCESS(status)) return status;
    status = adapter->SetSampleRate(InputWord(r), force);
    adapter->Release();
    return status;
}

NTSTATUS SetSampleRate(Request &r)
{
    return SetRate(r, FALSE);
}

NTSTATUS SetSampleRateForced(Request &r)
{
    return SetRate(r, TRUE);
}

NTSTATUS SetClockSource(Request &r)
{
    return r.context->Port->SetClockSource(InputWord(r), FALSE);
}

NTSTATUS GetUsbSpeed(Request &r)
{
    ULONG speed = 0;
    NTSTATUS status = r.context->Port->GetUsbSpeed(&speed);
    return NT_SUCCESS(status) ? ReturnWord(r, speed) : status;
}

NTSTATUS GetSampleRate(Request &r)
{
    PUSBAUDIOADAPTER adapter;
    NTSTATUS status = Ask(r.context, IID_IUsbAudioAdapter, &adapter);
    if (!NT_SUCCESS(status)) return status;
    ULONG rate = 0;
    status = adapter->GetSampleRate(&rate);
    adapter->Release();
    return NT_SUCCESS(status) ? ReturnWord(r, rate) : status;
}

NTSTATUS WaitStop(Request &r)
{
    // Pending (and marked so) once handed over; a refused hand-over is completed by the caller.
    return PendStopNotification(r.context, r.irp);
}

NTSTATUS GetSerialString(Request &r)
{
    size_t work = (size_t)r.out + 2;
    if (work > kMaxStringDescriptor) work = kMaxStringDescriptor;
    auto *descriptor = (PUCHAR)ExAllocatePoolWithTag(g_BlkNonPagedPool, work, PCNW_POOL_TAG);
    if (!descriptor) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(descriptor, work);
    PUSBAUDIOADAPTER adapter;
    NTSTATUS status = Ask(r.context, IID_IUsbAudioAdapter, &adapter);
    if (NT_SUCCESS(status)) {
        status = adapter->GetSerialString(0, descriptor, (ULONG)work);
        adapter->Release();
    }
    if (NT_SUCCESS(status)) {
        // The device may report a longer string than was asked for: copy only what fits.
        size_t length = descriptor[0] < work ? descriptor[0] : work;
        size_t text = length >= 2 ? length - 2 : 0;
        if (text > r.out) text = r.out;
        RtlCopyMemory(r.buffer, descriptor + 2, text);
        r.information = text;
    }
    ExFreePoolWithTag(descriptor, PCNW_POOL_TAG);
    return status;
}

NTSTATUS SetDsdNative(Request &r)
{
    PDSDNATIVECONTROL dsd = nullptr;
    if (!NT_SUCCESS(r.context->Adapter->QueryInterface(IID_IDsdNativeControl, (PVOID *)&dsd)) || !dsd)
        return STATUS_NOT_SUPPORTED;
    NTSTATUS status = dsd->SetDsdNative(*(const USHORT *)r.buffer);
    dsd->Release();
    return status;
}

// The direction byte of the range requests: 0 render, 1 capture.
NTSTATUS RangeCountOf(Request &r, PUSBAUDIOADAPTER *adapter, ULONG *direction, ULONG *count)
{
    UCHAR byte = *(const UCHAR *)r.buffer;
    if (byte > 1) return STATUS_INVALID_PARAMETER;
    *direction = byte ? kCapture : kRender;
    NTSTATUS status = Ask(r.context, IID_IUsbAudioAdapter, adapter);
    if (!NT_SUCCESS(status)) return status;
    *count = 0;
    status = (*adapter)->GetDataRanges(*direction, nullptr, count);
    if (!NT_SUCCESS(status)) {
        (*adapter)->Release();
        *adapter = nullptr;
    }
    return status;
}

NTSTATUS GetRangeCount(Request &r)
{
    PUSBAUDIOADAPTER adapter = nullptr;
    ULONG direction = 0, count = 0;
    NTSTATUS status = RangeCountOf(r, &adapter, &direction, &count);
    if (!NT_SUCCESS(status)) return status;
    adapter->Release();
    return ReturnWord(r, count);
}

NTSTATUS GetRanges(Request &r)
{
    PUSBAUDIOADAPTER adapter = nullptr;
    ULONG direction = 0, count = 0;
    NTSTATUS status = RangeCountOf(r, &adapter, &direction, &count);
    if (!NT_SUCCESS(status)) return status;
    if (count == 0) {
        status = STATUS_UNSUCCESSFUL;
    } else if ((size_t)r.out < (size_t)BLK_RANGE_RECORD_SIZE * count) {
        status = STATUS_BUFFER_TOO_SMALL;
    } else {
        status = adapter->GetDataRanges(direction, (PKSDATARANGE_AUDIO)r.buffer, &count);
        if (NT_SUCCESS(status)) r.information = (ULONG_PTR)BLK_RANGE_RECORD_SIZE * count;
    }
    adapter->Release();
    return status;
}

NTSTATUS GetDsdSupport(Request &r)
{
    if (r.out < sizeof(ULONG) || !r.buffer) return STATUS_SUCCESS;
    PDSDNATIVECONTROL dsd = nullptr;
    ULONG supported = NT_SUCCESS(r.context->Adapter->QueryInterface(IID_IDsdNativeControl, (PVOID *)&dsd)) && dsd;
    if (dsd) dsd->Release();
    return ReturnWord(r, supported);
}

NTSTATUS Claim(Request &r)
{
    BlkClaimParams claim;
    RtlCopyMemory(&claim, r.buffer, sizeof claim);
    return ClaimForClient(r.context, claim);
}

NTSTATUS Release(Request &r)
{
    ReleaseForClient(r.context);
    return STATUS_SUCCESS;
}

NTSTATUS GetErrorCount(Request &r)
{
    return ReturnWord(r, r.context->Port->TakeErrorCount());
}

NTSTATUS SetMargin(Request &r)
{
    return r.context->Port->SetMargin(InputWord(r));
}

NTSTATUS GetMargin(Request &r)
{
    return ReturnWord(r, r.context->Port->GetMargin());
}

NTSTATUS SetTransferMode(Request &r)
{
    PTRANSFERMODECONTROL mode;
    NTSTATUS status = Ask(r.context, IID_ITransferModeControl, &mode);
    if (!NT_SUCCESS(status)) return status;
    status = mode->SetMode(InputWord(r));
    mode->Release();
    return status;
}

NTSTATUS ModeSwitchStatus(Request &)
{
    return STATUS_SUCCESS;
}

constexpr NTSTATUS kBad = STATUS_INVALID_PARAMETER;
constexpr UCHAR kBuf = kNeedsSystemBuffer;

const ChannelRow kChannelTable[] = {
    {IOCTL_BLK_ASIO_START, 0, 0, 0, kBad, AsioStart},
    {IOCTL_BLK_ASIO_STOP, 0, 0, 0, kBad, AsioStop},
    {IOCTL_BLK_SET_BUFFER_SIZE, 4, 0, kBuf, kBad, SetBufferSize},
    {IOCTL_BLK_SET_SAMPLE_RATE, 4, 0, kBuf, kBad, SetSampleRate},
    {IOCTL_BLK_SET_CLOCK_SOURCE, 4, 0, kBuf, kBad, SetClockSource},
    {IOCTL_BLK_GET_USB_SPEED, 0, 4, kBuf, kBad, GetUsbSpeed},
    {IOCTL_BLK_GET_SAMPLE_RATE, 0, 4, kBuf, kBad, GetSampleRate},
    {IOCTL_BLK_SET_SAMPLE_RATE_FORCED, 4, 0, kBuf, kBad, SetSampleRateForced},
    {IOCTL_BLK_WAIT_STOP, 0, 4, kNeedsMdl, kBad, WaitStop},
    {IOCTL_BLK_GET_SERIAL_STRING, 0, 2, kBuf, kBad, GetSerialString},
    {IOCTL_BLK_SET_DSD_NATIVE, 2, 0, kBuf, kBad, SetDsdNative},
    {IOCTL_BLK_GET_RANGE_COUNT, 4, 4, kBuf, kBad, GetRangeCount},
    {IOCTL_BLK_GET_RANGES, 4, BLK_RANGE_RECORD_SIZE, kBuf, kBad, GetRanges},
    {IOCTL_BLK_GET_DSD_SUPPORT, 0, 0, 0, kBad, GetDsdSupport},
    {IOCTL_BLK_CLAIM, sizeof(BlkClaimParams), 0, kBuf, kBad, Claim},
    {IOCTL_BLK_RELEASE, 0, 0, 0, kBad, Release},
    {IOCTL_BLK_GET_ERROR_COUNT, 0, 4, kBuf, kBad, GetErrorCount},
    {IOCTL_BLK_SET_MARGIN, 4, 0, kBuf, kBad, SetMargin},
    {IOCTL_BLK_GET_MARGIN, 0, 4, kBuf, kBad, GetMargin},
    {IOCTL_BLK_SET_TRANSFER_MODE, 4, 0, kBuf, STATUS_UNSUCCESSFUL, SetTransferMode},
    {IOCTL_BLK_MODE_SWITCH_STATUS, 0, 0, 0, kBad, ModeSwitchStatus},
};

const ChannelRow *FindRow(ULONG code)
{
    for (const ChannelRow &row : kChannelTable)
        if (row.code == code) return &row;
    return nullptr;
}

}  // namespace

NTSTATUS DispatchChannelRequest(AsioClientContext *context, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Request r = {context,
                 irp,
                 stack->Parameters.DeviceIoControl.InputBufferLength,
                 stack->Parameters.DeviceIoControl.OutputBufferLength,
                 irp->AssociatedIrp.SystemBuffer,
                 0};
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    irp->IoStatus.Information = 0;
    BLK_TRACE_INFO("channel request 0x%x", code);

    const ChannelRow *row = FindRow(code);
    NTSTATUS status;
    if (!row) {
        status = STATUS_NOT_SUPPORTED;
    } else if (r.in < row->minIn || r.out < row->minOut || ((row->needs & kNeedsSystemBuffer) && !r.buffer) ||
               ((row->needs & kNeedsMdl) && !irp->MdlAddress)) {
        status = row->shortStatus;
    } else {
        status = row->handler(r);
        if (status == STATUS_PENDING) return status;  // the stop notification, handed to the client
    }
    if (!NT_SUCCESS(status))
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, BLK_GENERAL, "channel request 0x%x failed %!STATUS!", code, status);
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = NT_SUCCESS(status) ? r.information : 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}
