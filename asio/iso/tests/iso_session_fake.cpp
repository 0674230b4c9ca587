#include "iso_session_fake.h"

#include <cstring>

namespace {

// The cancel routine gets no context but the IRP, so it reaches the queues through this pointer;
// only the most recently built fake can cancel.
IsoSessionFake *g_fake = nullptr;  // the cancel routine finds its queue here

// Completes the IRP with the given status and byte count and hands the status back, so callers can
// complete and return in one step.
NTSTATUS Finish(PIRP irp, NTSTATUS st, ULONG_PTR info)
{
    irp->IoStatus.Status = st;
    irp->IoStatus.Information = info;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return st;
}

// 8 MiB cap on recorded render bytes; a write that would pass the cap is dropped whole, not cut.
const size_t kRenderRecordLimit = 8u << 20;

}  // namespace

IsoSessionFake::IsoSessionFake()
{
    KeInitializeSpinLock(&lock_);
    KeInitializeTimer(&timer_);
    KeInitializeDpc(&dpc_, TimerDpc, this);
    // The newest fake replaces any earlier one as the cancel routine's target.
    g_fake = this;
}

IsoSessionFake::~IsoSessionFake()
{
    // Stops the timer and flushes its DPC before anything is freed, so no Tick runs on a dead
    // object; then every queued IRP completes as cancelled.
    StopTimer();
    CancelQueued(STATUS_CANCELLED);
    // A fake made for the next device may already be the current one.
    if (g_fake == this) g_fake = nullptr;
}

// Rates without an entry in formats fall back to defaultFormat.
FakeFormat IsoSessionFake::FormatAt(ULONG rate) const
{
    auto it = formats.find(rate);
    return it == formats.end() ? defaultFormat : it->second;
}

// Returns true with *status set when it completed the IRP; close and unknown major functions are
// left uncompleted and reported unhandled.
bool IsoSessionFake::Dispatch(PDEVICE_OBJECT, PIRP irp, NTSTATUS *status)
{
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT file = s->FileObject;
    // After Remove every request but close fails with STATUS_DELETE_PENDING. Cleanup still forgets
    // a known handle, so openHandles can reach zero on a removed device.
    if (removed_ && s->MajorFunction != IRP_MJ_CLOSE) {
        if (s->MajorFunction == IRP_MJ_CLEANUP) {
            KIRQL irql;
            KeAcquireSpinLock(&lock_, &irql);
            bool known = states_.erase(file) != 0;
            KeReleaseSpinLock(&lock_, irql);
            if (known) --openHandles;
        }
        *status = Finish(irp, STATUS_DELETE_PENDING, 0);
        return true;
    }
    switch (s->MajorFunction) {
    case IRP_MJ_DEVICE_CONTROL: {
        ULONG_PTR info = 0;
        // Control reads and writes the same system buffer; a byte count is reported only on
        // success.
        NTSTATUS st = Control(file, s->Parameters.DeviceIoControl.IoControlCode,
                              static_cast<BYTE *>(irp->AssociatedIrp.SystemBuffer),
                              s->Parameters.DeviceIoControl.InputBufferLength,
                              s->Parameters.DeviceIoControl.OutputBufferLength, &info);
        *status = Finish(irp, st, NT_SUCCESS(st) ? info : 0);
        return true;
    }
    case IRP_MJ_READ: {
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        NTSTATUS st = STATUS_SUCCESS;
        // Checked in order: not running or not the owner, then capture not prepared, then a
        // pending pipe reset. Only a read that passes all three is queued for Tick.
        if (!running_ || file != owner_) st = STATUS_UNSUCCESSFUL;
        else if (!captureOn_) st = STATUS_INVALID_DEVICE_REQUEST;
        else if (resetFlag_) st = STATUS_REINITIALIZATION_NEEDED;
        KeReleaseSpinLock(&lock_, irql);
        *status = NT_SUCCESS(st) ? Queue(irp, reads_) : Finish(irp, st, 0);
        return true;
    }
    case IRP_MJ_WRITE: {
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        NTSTATUS st = STATUS_SUCCESS;
        if (!running_ || file != owner_) st = STATUS_UNSUCCESSFUL;
        else if (!renderOn_) st = STATUS_INVALID_DEVICE_REQUEST;
        else if (captureOn_ && resetFlag_) st = STATUS_REINITIALIZATION_NEEDED;
        bool duplex = captureOn_;
        KeReleaseSpinLock(&lock_, irql);
        if (!NT_SUCCESS(st)) {
            *status = Finish(irp, st, 0);
        } else if (duplex) {
            Record(static_cast<BYTE *>(irp->AssociatedIrp.SystemBuffer), s->Parameters.Write.Length);
            *status = Finish(irp, STATUS_SUCCESS, s->Parameters.Write.Length);
        } else {
            *status = Queue(irp, writes_);
        }
        return true;
    }
    case IRP_MJ_CLEANUP: {
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        // Cleanup of the owner ends the session; the timer stop and the cancel run after the lock
        // is released.
        bool ending = file == owner_;
        if (ending) {
            owner_ = nullptr;
            running_ = false;
        }
        bool known = states_.erase(file) != 0;
        KeReleaseSpinLock(&lock_, irql);
        if (ending) {
            StopTimer();
            CancelQueued(STATUS_CANCELLED);
        }
        if (known) --openHandles;
        *status = Finish(irp, STATUS_SUCCESS, 0);
        return true;
    }
    case IRP_MJ_CLOSE:
        return false;
    default:
        return false;
    }
}

NTSTATUS IsoSessionFake::Control(PFILE_OBJECT file, ULONG code, BYTE *buffer, ULONG in, ULONG out, ULONG_PTR *info)
{
    // An injected failure answers before any other step, so that request does not even count the
    // file as an open handle.
    auto fail = failCodes.find(code);
    if (fail != failCodes.end()) return fail->second;
    // Answers one 32-bit value, refusing output buffers shorter than 4 bytes.
    auto word = [&](ULONG v) {
        if (out < 4) return STATUS_INVALID_PARAMETER;
        std::memcpy(buffer, &v, 4);
        *info = 4;
        return STATUS_SUCCESS;
    };
    KIRQL irql;
    State state;
    KeAcquireSpinLock(&lock_, &irql);
    // The first control request on a file object registers it as Open and counts one handle.
    if (!states_.count(file)) {
        states_[file] = Open;
        ++openHandles;
    }
    state = states_[file];
    KeReleaseSpinLock(&lock_, irql);
    auto setState = [&](State s) {
        KeAcquireSpinLock(&lock_, &irql);
        states_[file] = s;
        KeReleaseSpinLock(&lock_, irql);
    };
    switch (code) {
    case IOCTL_ISO_GET_RATE_RANGE:
        if (out < 8) return STATUS_INVALID_PARAMETER;
        std::memcpy(buffer, &rateMin, 4);
        std::memcpy(buffer + 4, &rateMax, 4);
        *info = 8;
        return STATUS_SUCCESS;
    case IOCTL_ISO_QUERY_FORMAT: {
        // The query carries a rate in its 20-byte IsoFormatInfo and gets back the channel counts
        // and bit depths the fake has for that rate.
        if (in < 20 || out < 20) return STATUS_INVALID_PARAMETER;
        IsoFormatInfo f;
        std::memcpy(&f, buffer, 20);
        if (f.rate < rateMin || f.rate > rateMax) return STATUS_INVALID_PARAMETER;
        FakeFormat ff = FormatAt(f.rate);
        f.renderChannels = ff.renderChannels;
        f.renderBits = ff.renderBits;
        f.captureChannels = ff.captureChannels;
        f.captureBits = ff.captureBits;
        std::memcpy(buffer, &f, 20);
        *info = 20;
        return STATUS_SUCCESS;
    }
    case IOCTL_ISO_GET_SAMPLE_RATE:
        return word(currentRate);
    case IOCTL_ISO_SET_SAMPLE_RATE: {
        if (in < 4) return STATUS_INVALID_PARAMETER;
        ULONG r;
        std::memcpy(&r, buffer, 4);
        if (r < rateMin || r > rateMax) return STATUS_INVALID_PARAMETER;
        // A running session stops; its owner's state stays.
        KeAcquireSpinLock(&lock_, &irql);
        bool wasRunning = running_;
        // Only running_ drops; the owner's state stays Running, so a later STOP is still accepted.
        running_ = false;
        KeReleaseSpinLock(&lock_, irql);
        if (wasRunning) {
            StopTimer();
            CancelQueued(STATUS_CANCELLED);
        }
        // rate_ keeps the rate the session was prepared at; START compares the two.
        currentRate = r;
        return STATUS_SUCCESS;
    }
    case IOCTL_ISO_GET_DSD_SUPPORT:
        return word(dsd);
    case IOCTL_ISO_GET_IN_TRANSFER_MS:
        return word(inTransferMs);
    case IOCTL_ISO_PING:
    case IOCTL_ISO_ARM_CAPTURE:
        // A ping is only acknowledged; arming lets Tick hand out reads, and each START disarms.
        if (code == IOCTL_ISO_ARM_CAPTURE) armed_ = true;
        return STATUS_SUCCESS;
    case IOCTL_ISO_GET_RESET_FLAG:
        return word(resetFlag_ ? 1 : 0);
    case IOCTL_ISO_GET_POSITION:
        return word(captured_.load());
    case IOCTL_ISO_SYNC_POSITION:
        if (in < 4) return STATUS_INVALID_PARAMETER;
        {
            ULONG v;
            std::memcpy(&v, buffer, 4);
            // Stored for tests to read; it does not move captured_.
            syncedPosition = v;
        }
        return STATUS_SUCCESS;
    case IOCTL_ISO_ACQUIRE:
        if (state != Open) return STATUS_UNSUCCESSFUL;
        KeAcquireSpinLock(&lock_, &irql);
        // A second file gets STATUS_DEVICE_BUSY while another owns the device; the owner may
        // acquire again.
        if (owner_ && owner_ != file) {
            KeReleaseSpinLock(&lock_, irql);
            return STATUS_DEVICE_BUSY;
        }
        owner_ = file;
        states_[file] = Acquired;
        KeReleaseSpinLock(&lock_, irql);
        ++acquires;
        return STATUS_SUCCESS;
    case IOCTL_ISO_PREPARE: {
        if (state != Acquired) return STATUS_UNSUCCESSFUL;
        if (in < 18) return STATUS_INVALID_PARAMETER;
        IsoPrepareParams p;
        std::memcpy(&p, buffer, 18);
        FakeFormat f = FormatAt(currentRate);
        // Zero frames, or neither direction on, is an invalid parameter; a direction the current
        // rate's format has no channels for is refused as a device request.
        if (!p.frames || (!p.captureOn && !p.renderOn)) return STATUS_INVALID_PARAMETER;
        if ((p.captureOn && !f.captureChannels) || (p.renderOn && !f.renderChannels)) return STATUS_INVALID_DEVICE_REQUEST;
        lastPrepare = p;
        frames_ = p.frames;
        captureOn_ = p.captureOn != 0;
        renderOn_ = p.renderOn != 0;
        // The format and rate are fixed at prepare; DeliverRead uses this format even if
        // currentRate changes later.
        sessionFormat_ = f;
        rate_ = currentRate;
        setState(Prepared);
        ++prepares;
        return STATUS_SUCCESS;
    }
    case IOCTL_ISO_START:
        if (state != Prepared) return STATUS_UNSUCCESSFUL;
        // As the kernel driver: a session whose rate changed since it was prepared does not start.
        if (rate_ != currentRate) return STATUS_REINITIALIZATION_NEEDED;
        KeAcquireSpinLock(&lock_, &irql);
        running_ = true;
        // A new run clears any pipe reset and waits for ARM_CAPTURE before reads are delivered.
        resetFlag_ = false;
        armed_ = false;
        states_[file] = Running;
        KeReleaseSpinLock(&lock_, irql);
        StartTimer();
        ++starts;
        return STATUS_SUCCESS;
    case IOCTL_ISO_STOP:
        if (state != Running) return STATUS_UNSUCCESSFUL;
        KeAcquireSpinLock(&lock_, &irql);
        running_ = false;
        resetFlag_ = false;
        // Stop returns to Prepared, so START can follow without another PREPARE.
        states_[file] = Prepared;
        KeReleaseSpinLock(&lock_, irql);
        StopTimer();
        CancelQueued(STATUS_CANCELLED);
        ++stops;
        return STATUS_SUCCESS;
    case IOCTL_ISO_UNPREPARE:
        if (state != Prepared) return STATUS_UNSUCCESSFUL;
        setState(Acquired);
        ++unprepares;
        return STATUS_SUCCESS;
    case IOCTL_ISO_RELEASE:
        if (state != Acquired) return STATUS_UNSUCCESSFUL;
        KeAcquireSpinLock(&lock_, &irql);
        if (owner_ == file) owner_ = nullptr;
        states_[file] = Open;
        KeReleaseSpinLock(&lock_, irql);
        ++releases;
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

NTSTATUS IsoSessionFake::Queue(PIRP irp, std::list<PIRP> &queue)
{
    // Marked pending before it is queued, because every queued IRP is completed later from another
    // context.
    IoMarkIrpPending(irp);
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    IoSetCancelRoutine(irp, CancelRoutine);
    // If the IRP was cancelled before its cancel routine was set, clearing the routine again and
    // getting a non-null result means the fake still owns it and completes it here.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
        KeReleaseSpinLock(&lock_, irql);
        Finish(irp, STATUS_CANCELLED, 0);
        return STATUS_PENDING;
    }
    queue.push_back(irp);
    KeReleaseSpinLock(&lock_, irql);
    return STATUS_PENDING;
}

PIRP IsoSessionFake::Dequeue(std::list<PIRP> &queue)
{
    for (auto it = queue.begin(); it != queue.end(); ++it) {
        PIRP irp = *it;
        // IoSetCancelRoutine returning null means the cancel routine already has this IRP; it is
        // skipped and left for that routine to remove and complete.
        if (IoSetCancelRoutine(irp, nullptr)) {
            queue.erase(it);
            return irp;
        }
    }
    return nullptr;
}

VOID IsoSessionFake::CancelRoutine(PDEVICE_OBJECT, PIRP irp)
{
    // The system cancel spin lock is released first, then the IRP is taken out of whichever list
    // holds it under the fake's own lock.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    IsoSessionFake *f = g_fake;
    KIRQL irql;
    KeAcquireSpinLock(&f->lock_, &irql);
    f->reads_.remove(irp);
    f->writes_.remove(irp);
    KeReleaseSpinLock(&f->lock_, irql);
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_READ) ++f->readsCancelled;
    Finish(irp, STATUS_CANCELLED, 0);
}

void IsoSessionFake::CancelQueued(NTSTATUS status)
{
    // Takes one IRP at a time under the lock and completes it outside the lock; reads are drained
    // before writes.
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        PIRP irp = Dequeue(reads_);
        if (!irp) irp = Dequeue(writes_);
        KeReleaseSpinLock(&lock_, irql);
        if (!irp) return;
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_READ) ++readsCancelled;
        Finish(irp, status, 0);
    }
}

void IsoSessionFake::PipeReset()
{
    // The flag and the cancel of what is queued happen at once, as under the kernel's queue lock.
    std::vector<PIRP> cancelled;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    resetFlag_ = true;
    for (PIRP irp; (irp = Dequeue(reads_)) != nullptr;) cancelled.push_back(irp);
    KeReleaseSpinLock(&lock_, irql);
    for (PIRP irp : cancelled) {
        ++readsCancelled;
        Finish(irp, STATUS_CANCELLED, 0);
    }
}

void IsoSessionFake::Remove()
{
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    removed_ = true;
    running_ = false;
    KeReleaseSpinLock(&lock_, irql);
    StopTimer();
    CancelQueued(STATUS_CANCELLED);
}

void IsoSessionFake::StartTimer()
{
    // A 1 ms tick that hands out a buffer whenever the device clock has made its frames.
    ExSetTimerResolution(10000, TRUE);
    startTime_ = KeQueryInterruptTime();
    // The device clock restarts at each start, so dueBuffers_ counts buffers since this start.
    dueBuffers_ = 0;
    LARGE_INTEGER due;
    due.QuadPart = -10000;
    timerOn_ = true;
    KeSetTimerEx(&timer_, due, 1, &dpc_);
}

void IsoSessionFake::StopTimer()
{
    if (!timerOn_) return;
    KeCancelTimer(&timer_);
    // Waits for any running Tick to finish, so none runs after StopTimer returns; timerOn_ makes a
    // second call do nothing.
    KeFlushQueuedDpcs();
    ExSetTimerResolution(0, FALSE);
    timerOn_ = false;
}

VOID IsoSessionFake::TimerDpc(PKDPC, PVOID self, PVOID, PVOID) { static_cast<IsoSessionFake *>(self)->Tick(); }

void IsoSessionFake::Tick()
{
    // While stalled, the clock keeps restarting, so no buffers build up and none burst out when
    // the stall ends.
    if (stalled) {
        startTime_ = KeQueryInterruptTime();
        dueBuffers_ = 0;
        return;
    }
    ULONG rate = rate_ ? rate_ : 48000;
    // Interrupt time counts 100 ns units. Example: at 48000 Hz and 512 frames, made reaches 512
    // after about 10.7 ms and one buffer is released; the next one comes at 1024.
    ULONGLONG made = (KeQueryInterruptTime() - startTime_) * rate / 10000000ull;
    // At most one buffer per tick, even if several are due.
    if (frames_ == 0 || made < (dueBuffers_ + 1) * frames_) return;
    ++dueBuffers_;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    // Reads go out only when armed; writes are paced here only in render-only sessions.
    PIRP read = running_ && captureOn_ && armed_ ? Dequeue(reads_) : nullptr;
    PIRP write = running_ && !captureOn_ ? Dequeue(writes_) : nullptr;
    KeReleaseSpinLock(&lock_, irql);
    if (read) DeliverRead(read);
    if (write) {
        PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(write);
        Record(static_cast<BYTE *>(write->AssociatedIrp.SystemBuffer), s->Parameters.Write.Length);
        Finish(write, STATUS_SUCCESS, s->Parameters.Write.Length);
    }
}

void IsoSessionFake::DeliverRead(PIRP irp)
{
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    ULONG length = s->Parameters.Read.Length;
    auto *out = static_cast<BYTE *>(irp->AssociatedIrp.SystemBuffer);
    ULONG channels = sessionFormat_.captureChannels;
    ULONG bytes = sessionFormat_.captureBits / 8;
    ULONG frameBytes = channels * bytes;
    // Example: 2 channels of 24 bits make 6-byte frames, so a 3072-byte read carries 512 frames; a
    // format with no capture channels fills nothing but still completes with the full length.
    ULONG n = frameBytes ? length / frameBytes : 0;
    // fetch_add gives this read its first frame index and moves the position GET_POSITION reports.
    ULONG first = captured_.fetch_add(n);
    for (ULONG f = 0; f < n; ++f)
        for (ULONG c = 0; c < channels; ++c) {
            ULONG v = CaptureValue(first + f, c);
            // Copies the first `bytes` bytes of each 32-bit value, interleaving channels frame by
            // frame.
            std::memcpy(out + (size_t)(f * channels + c) * bytes, &v, bytes);
        }
    Finish(irp, STATUS_SUCCESS, length);
}

void IsoSessionFake::Record(const BYTE *data, ULONG length)
{
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    // A null buffer or one past the cap is not recorded, but the write still completes.
    if (data && rendered_.size() + length <= kRenderRecordLimit) rendered_.insert(rendered_.end(), data, data + length);
    KeReleaseSpinLock(&lock_, irql);
}

std::vector<BYTE> IsoSessionFake::Rendered()
{
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    // Returns a copy taken under the lock, so the caller may read it while Tick or Dispatch keep
    // appending.
    std::vector<BYTE> copy = rendered_;
    KeReleaseSpinLock(&lock_, irql);
    return copy;
}
