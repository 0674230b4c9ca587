/*
 * Wraps an overlapped handle to a kernel audio channel and keeps the channel's format state beside
 * it. Open creates the handle and a control event, then Init reads the rate, rate range, per-rate
 * formats, DSD support and input transfer time, and SelectFormat sets the channel counts and
 * sample bits for the current rate. Control requests go through IoControl, which serializes them
 * on one lock and one shared OVERLAPPED. Prepare allocates two halves per direction before asking
 * the kernel to prepare, and Read, Write and Wait stream through those halves, each with its own
 * OVERLAPPED. FreeBuffers, CancelIo and Close cancel and await each outstanding half before its
 * memory or event goes.
 */
#include "asio_device_handle.h"

#include <stdio.h>
#include <string.h>

#include <new>
#include <stdexcept>

#include "asio_rules.h"
#include "iso_asio_trace.h"
#include "model_table.h"

namespace {

// Copies at most chars - 1 characters and always terminates, so chars must be at least 1; a null
// source gives an empty string.
void CopyWide(WCHAR *destination, size_t chars, const WCHAR *source)
{
    size_t i = 0;
    for (; source && i + 1 < chars && source[i]; ++i) destination[i] = source[i];
    destination[i] = 0;
}

// Rounds up to a multiple of 4, e.g. 5 -> 8 and 8 -> 8.
ULONG RoundUp4(ULONG n) { return (n + 3) & ~3u; }

// Completion routine for WriteFileEx that does nothing: the half's issued flag stays set until
// WaitOutstanding clears it.
void WINAPI NoCompletion(DWORD, DWORD, LPOVERLAPPED) {}

}  // namespace

// Truncates to bytes - 1 bytes and always terminates, e.g. "abcdef" into 4 bytes gives "abc";
// bytes must be at least 1 and source must not be null.
void CopyNameBounded(char *destination, size_t bytes, const char *source)
{
    size_t n = strlen(source);
    if (n + 1 > bytes) n = bytes - 1;
    memcpy(destination, source, n);
    destination[n] = 0;
}

// Converts to the ANSI code page one whole character at a time and stops before the first one that
// would push the output past limit bytes, so out needs limit + 1 bytes. It returns the bytes
// written, e.g. "abcd" with limit 3 and one-byte characters gives "abc" and 3. A failed conversion
// also ends the text there.
size_t ConvertCut(const WCHAR *text, size_t limit, char *out)
{
    out[0] = 0;
    size_t chars = 0;
    while (text[chars]) ++chars;
    size_t used = 0;
    size_t i = 0;
    // Whole characters only (a surrogate pair is one).
    while (i < chars) {
        // Two units only when a high surrogate has a unit after it; a high surrogate at the very
        // end is converted on its own.
        size_t step = (text[i] >= 0xD800 && text[i] < 0xDC00 && i + 1 < chars) ? 2 : 1;
        char piece[8];
        int n = WideCharToMultiByte(CP_ACP, 0, text + i, (int)step, piece, (int)sizeof(piece), nullptr, nullptr);
        if (n <= 0 || used + (size_t)n > limit) break;
        memcpy(out + used, piece, (size_t)n);
        used += (size_t)n;
        i += step;
    }
    out[used] = 0;
    return used;
}

// The rate starts at 44100 and the sample bits at 32 until Open reads the device; the lock made
// here serializes IoControl.
AsioDeviceHandle::AsioDeviceHandle()
    : handle(INVALID_HANDLE_VALUE), control{}, captureHalves{}, renderHalves{}, captureOn(0), rate(44100),
      captureChannels(0), renderChannels(0), sampleBits(32), dsdFormat(0), instanceId{}, friendlyName{},
      rateRange{}, dsdSupported(0), inTransferMs(0)
{
    InitializeCriticalSection(&lock);
}

AsioDeviceHandle::~AsioDeviceHandle()
{
    Close();
    DeleteCriticalSection(&lock);
}

// Closing first means a second Open releases the previous handle, buffers and event before
// replacing them.
BOOL AsioDeviceHandle::Open(const WCHAR *path, const WCHAR *id, const WCHAR *name)
{
    Close();
    // Overlapped mode is required, since every request, control or streaming, passes an
    // OVERLAPPED.
    handle = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_ASIO, "channel does not open: %u", GetLastError());
        return FALSE;
    }
    memset(&control, 0, sizeof(control));
    control.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    // SelectFormat runs only after Init has filled the rate and the formats it reads from; on
    // failure the handle and event are undone so the object stays closed.
    if (control.hEvent && Init(id, name)) {
        SelectFormat();
        return TRUE;
    }
    if (control.hEvent) CloseHandle(control.hEvent);
    control.hEvent = nullptr;
    CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
    return FALSE;
}

// The rate and rate range must come back at their exact sizes or Open fails. A rate of 0 is read
// as 44100. A failed DSD query counts as unsupported rather than an error, and for the input
// transfer time only the request's success is checked.
BOOL AsioDeviceHandle::Init(const WCHAR *id, const WCHAR *name)
{
    CopyWide(instanceId, ISO_HANDLE_ID_CHARS, id);
    CopyWide(friendlyName, ISO_HANDLE_NAME_CHARS, name);
    DWORD n = 0;
    ULONG value = 0;
    if (!IoControl(IOCTL_ISO_GET_SAMPLE_RATE, nullptr, 0, &value, sizeof(value), &n) || n != sizeof(value)) return FALSE;
    rate = value ? value : 44100;
    IsoRateRange range = {};
    if (!IoControl(IOCTL_ISO_GET_RATE_RANGE, nullptr, 0, &range, sizeof(range), &n) || n != sizeof(range)) return FALSE;
    rateRange = range;
    QueryFormats();
    value = 0;
    if (!IoControl(IOCTL_ISO_GET_DSD_SUPPORT, nullptr, 0, &value, sizeof(value), &n) || n != sizeof(value)) value = 0;
    dsdSupported = value;
    value = 0;
    if (!IoControl(IOCTL_ISO_GET_IN_TRANSFER_MS, nullptr, 0, &value, sizeof(value), &n)) return FALSE;
    inTransferMs = value;
    return TRUE;
}

// Walks kPcmRates, skipping rates below the device's minimum and stopping at the first above its
// maximum, so it relies on that table being ascending. Each rate is sent in and the same struct
// comes back filled; a failed or short answer just drops that rate, so the result is always TRUE
// and formats may end up empty.
BOOL AsioDeviceHandle::QueryFormats()
{
    formats.clear();
    for (DWORD r : kPcmRates) {
        if (r < rateRange.minRate) continue;
        if (r > rateRange.maxRate) break;
        IsoFormatInfo info = {};
        info.rate = r;
        DWORD n = 0;
        if (IoControl(IOCTL_ISO_QUERY_FORMAT, &info, sizeof(info), &info, sizeof(info), &n) && n == sizeof(info))
            formats.push_back(info);
    }
    return TRUE;
}

// The last entry with that exact rate wins; null when none matches. The pointer lives only until
// formats is next cleared.
const IsoFormatInfo *AsioDeviceHandle::FormatAt(ULONG r) const
{
    const IsoFormatInfo *found = nullptr;
    for (const IsoFormatInfo &f : formats)
        if (f.rate == r) found = &f;
    return found;
}

// When no format matches, both counts become 0 and sampleBits keeps its old value, as it also does
// when the format lists no channels at all. With one direction that direction's bits are taken;
// with both, the smaller, e.g. capture 24 and render 32 give 24.
void AsioDeviceHandle::SelectFormat()
{
    const IsoFormatInfo *found = FormatAt(rate);
    if (!found) {
        DoTraceLevelMessage(TRACE_LEVEL_WARNING, TRACE_ASIO, "no format at %u Hz", rate);
        captureChannels = renderChannels = 0;
        return;
    }
    captureChannels = found->captureChannels & 0xFFFF;
    renderChannels = found->renderChannels & 0xFFFF;
    if (captureChannels == 0 && renderChannels != 0)
        sampleBits = (USHORT)found->renderBits;
    else if (renderChannels == 0 && captureChannels != 0)
        sampleBits = (USHORT)found->captureBits;
    else if (captureChannels != 0 && renderChannels != 0)
        sampleBits = (USHORT)((found->captureBits & 0xFFFF) < (found->renderBits & 0xFFFF) ? found->captureBits
                                                                                            : found->renderBits);
}

// The lock is needed because every control request shares the control OVERLAPPED and its event. A
// request that pends ends with FALSE, 0 bytes reported and ERROR_IO_PENDING as the last error. The
// error is captured before tracing and set again afterwards, so callers see the request's own
// error.
BOOL AsioDeviceHandle::IoControl(DWORD code, void *in, DWORD inLength, void *out, DWORD outLength, DWORD *returned)
{
    EnterCriticalSection(&lock);
    DWORD n = 0;
    BOOL ok = DeviceIoControl(handle, code, in, inLength, out, outLength, &n, &control);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    if (ok) {
        // Even on immediate success the result is read back to get the byte count from the
        // OVERLAPPED.
        ok = GetOverlappedResult(handle, &control, &n, TRUE);
        if (!ok) error = GetLastError();
    } else if (error == ERROR_IO_PENDING) {
        // The channel answers every control request at once; one that pends is failed, and it must
        // not keep the shared OVERLAPPED: cancelled and awaited here.
        CancelIoEx(handle, &control);
        GetOverlappedResult(handle, &control, &n, TRUE);
        n = 0;
    }
    LeaveCriticalSection(&lock);
    if (returned) *returned = n;
    if (!ok) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_ASIO, "request %#x failed: %u", code, error);
        SetLastError(error);
    }
    return ok;
}

// A request with neither input nor output; the byte count is discarded.
BOOL AsioDeviceHandle::Simple(DWORD code)
{
    DWORD n;
    return IoControl(code, nullptr, 0, nullptr, 0, &n);
}

// These six requests carry no data and report only success or failure.
BOOL AsioDeviceHandle::Acquire() { return Simple(IOCTL_ISO_ACQUIRE); }
BOOL AsioDeviceHandle::Release() { return Simple(IOCTL_ISO_RELEASE); }
BOOL AsioDeviceHandle::Start() { return Simple(IOCTL_ISO_START); }
BOOL AsioDeviceHandle::Stop() { return Simple(IOCTL_ISO_STOP); }
BOOL AsioDeviceHandle::Ping() { return Simple(IOCTL_ISO_PING); }
BOOL AsioDeviceHandle::ArmCapture() { return Simple(IOCTL_ISO_ARM_CAPTURE); }

// On a failed or short answer *flag is left untouched and FALSE is returned.
BOOL AsioDeviceHandle::GetResetFlag(ULONG *flag)
{
    DWORD n = 0;
    ULONG value = 0;
    if (!IoControl(IOCTL_ISO_GET_RESET_FLAG, nullptr, 0, &value, sizeof(value), &n) || n != sizeof(value)) return FALSE;
    *flag = value;
    return TRUE;
}

// The same exact-size rule as GetResetFlag; *position changes only on success.
BOOL AsioDeviceHandle::GetPosition(ULONG *position)
{
    DWORD n = 0;
    ULONG value = 0;
    if (!IoControl(IOCTL_ISO_GET_POSITION, nullptr, 0, &value, sizeof(value), &n) || n != sizeof(value)) return FALSE;
    *position = value;
    return TRUE;
}

// The position goes in as the request's input; nothing comes back.
BOOL AsioDeviceHandle::SyncPosition(ULONG position)
{
    DWORD n;
    return IoControl(IOCTL_ISO_SYNC_POSITION, &position, sizeof(position), nullptr, 0, &n);
}

// The cached rate changes only after the device accepts it; the formats are not queried again, so
// a rate missing from them leaves both channel counts at 0.
BOOL AsioDeviceHandle::SetRate(ULONG newRate)
{
    DWORD n;
    if (!IoControl(IOCTL_ISO_SET_SAMPLE_RATE, &newRate, sizeof(newRate), nullptr, 0, &n)) return FALSE;
    rate = newRate;
    SelectFormat();
    return TRUE;
}

// dsdFormat is set before AllocateBuffers because FillSilence there picks the fill byte from it.
BOOL AsioDeviceHandle::Prepare(ULONG frames, ULONG bytesPerSample, BOOL captureOnFlag, BOOL renderOnFlag,
                               ULONG percent, BOOL dsd)
{
    dsdFormat = dsd ? 1 : 0;
    if (!AllocateBuffers(frames, bytesPerSample, captureOnFlag, renderOnFlag)) return FALSE;
    IsoPrepareParams params = {frames, captureOnFlag ? 1u : 0u, renderOnFlag ? 1u : 0u, percent, dsdFormat};
    DWORD n;
    // If the kernel refuses, the buffers are freed again and the request's error is kept across
    // FreeBuffers.
    if (!IoControl(IOCTL_ISO_PREPARE, &params, sizeof(params), nullptr, 0, &n)) {
        DWORD error = GetLastError();
        FreeBuffers();
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

// Buffers are freed whether or not the kernel accepted the unprepare; its error is kept across
// FreeBuffers.
BOOL AsioDeviceHandle::Unprepare()
{
    BOOL ok = Simple(IOCTL_ISO_UNPREPARE);
    DWORD error = GetLastError();
    FreeBuffers();
    SetLastError(error);
    return ok;
}

// Allocates two halves for every direction with channels, whether or not that direction is
// switched on. Only the capture halves (when capture is on) or else the render halves get events,
// and Wait later waits on that same direction.
BOOL AsioDeviceHandle::AllocateBuffers(ULONG frames, ULONG bytesPerSample, BOOL captureOnFlag, BOOL renderOnFlag)
{
    FreeBuffers();
    captureOn = captureOnFlag ? 1 : 0;
    struct Direction {
        AsioHalf *halves;
        ULONG channels;
    } directions[2] = {{captureHalves, captureChannels}, {renderHalves, renderChannels}};
    for (Direction &d : directions) {
        if (d.channels == 0) continue;
        // Computed in 64 bits, e.g. 2 channels x 512 frames x 4 bytes = 4096 bytes per half;
        // anything over 0x7FFFFFF0 fails.
        ULONGLONG length = (ULONGLONG)d.channels * frames * bytesPerSample;
        if (length > 0x7FFFFFF0ull) {
            FreeBuffers();
            return FALSE;
        }
        for (int h = 0; h < 2; ++h) {
            d.halves[h].length = (ULONG)length;
            d.halves[h].channels = d.channels;
            // The allocation is rounded up to 4 bytes while length stays exact, so transfers use
            // the exact length.
            d.halves[h].buffer = new (std::nothrow) BYTE[RoundUp4((ULONG)length)];
            if (!d.halves[h].buffer) {
                FreeBuffers();
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return FALSE;
            }
        }
    }
    FillSilence();
    AsioHalf *evented = captureOnFlag ? captureHalves : renderOnFlag ? renderHalves : nullptr;
    if (evented) {
        for (int h = 0; h < 2; ++h) {
            // Manual-reset and created signalled, like the control event.
            evented[h].overlapped.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
            if (!evented[h].overlapped.hEvent) {
                FreeBuffers();
                return FALSE;
            }
        }
    }
    return TRUE;
}

// Each half's outstanding request is awaited before its event is closed and its buffer deleted,
// then the half is zeroed, so a second call finds nothing to free.
void AsioDeviceHandle::FreeBuffers()
{
    for (AsioHalf *halves : {captureHalves, renderHalves}) {
        for (int h = 0; h < 2; ++h) {
            WaitOutstanding(halves[h]);
            if (halves[h].overlapped.hEvent) CloseHandle(halves[h].overlapped.hEvent);
            delete[] halves[h].buffer;
            memset(&halves[h], 0, sizeof(AsioHalf));
        }
    }
}

// Also skipped once the handle is closed, since nothing can then be cancelled or awaited on it.
void AsioDeviceHandle::WaitOutstanding(AsioHalf &h)
{
    // A buffer is freed only after the request that uses it has ended.
    if (!h.issued || handle == INVALID_HANDLE_VALUE) return;
    // A request still running is cancelled and then awaited, so the buffer is never freed under
    // the kernel.
    if (!HasOverlappedIoCompleted(&h.overlapped)) {
        CancelIoEx(handle, &h.overlapped);
        DWORD n;
        GetOverlappedResult(handle, &h.overlapped, &n, TRUE);
    }
    h.issued = FALSE;
}

// DSD halves get the byte 0x96 and PCM halves zero, over the exact length only.
void AsioDeviceHandle::FillSilence()
{
    BYTE silence = dsdFormat == 1 ? 0x96 : 0;
    for (AsioHalf *halves : {captureHalves, renderHalves})
        for (int h = 0; h < 2; ++h)
            if (halves[h].buffer) memset(halves[h].buffer, silence, halves[h].length);
}

// Only bit 0 of half is used. issued is set both when the read finishes at once and when it pends;
// on any other failure it is left as it was.
BOOL AsioDeviceHandle::Read(ULONG half)
{
    AsioHalf &h = captureHalves[half & 1];
    h.transferred = 0;
    if (ReadFile(handle, h.buffer, h.length, nullptr, &h.overlapped) || GetLastError() == ERROR_IO_PENDING) {
        h.issued = TRUE;
        return TRUE;
    }
    return FALSE;
}

BOOL AsioDeviceHandle::Write(ULONG half)
{
    AsioHalf &h = renderHalves[half & 1];
    BOOL ok;
    // A half with an event is written with a plain overlapped write. Without one, WriteFileEx
    // queues NoCompletion as an APC that runs during an alertable wait such as the ones in Wait.
    if (h.overlapped.hEvent)
        ok = WriteFile(handle, h.buffer, h.length, nullptr, &h.overlapped) || GetLastError() == ERROR_IO_PENDING;
    else
        ok = WriteFileEx(handle, h.buffer, h.length, &h.overlapped, NoCompletion);
    if (ok) h.issued = TRUE;
    return ok;
}

// Returns 1 when stopEvent is set, 0 when the half finished (transferred then holds its byte
// count), and -1 on a failed transfer, a failed wait or a half without an event. It returns
// WAIT_IO_COMPLETION when an APC ran instead, and the caller must then wait again.
LONG AsioDeviceHandle::Wait(ULONG half, HANDLE stopEvent)
{
    AsioHalf &h = (captureOn ? captureHalves : renderHalves)[half & 1];
    if (!h.overlapped.hEvent) return -1;
    if (!h.issued) {
        // Nothing was sent on this half (its request failed at once): only the stop can end the wait.
        DWORD w = WaitForSingleObjectEx(stopEvent, 0, TRUE);
        // A zero timeout that finds neither the stop nor an APC also gives -1.
        return w == WAIT_OBJECT_0 ? 1 : w == WAIT_IO_COMPLETION ? (LONG)WAIT_IO_COMPLETION : -1;
    }
    // The stop event comes first, so when both are signalled the stop wins.
    HANDLE waits[2] = {stopEvent, h.overlapped.hEvent};
    DWORD w = WaitForMultipleObjectsEx(2, waits, FALSE, INFINITE, TRUE);
    if (w == WAIT_OBJECT_0) return 1;
    if (w == WAIT_OBJECT_0 + 1) {
        DWORD n = 0;
        BOOL ok = GetOverlappedResult(handle, &h.overlapped, &n, TRUE);
        // Cleared here so WaitOutstanding does not wait on a request that has already ended.
        h.issued = FALSE;
        h.transferred = n;
        if (!ok) {
            DoTraceLevelMessage(TRACE_LEVEL_WARNING, TRACE_ASIO, "half %u failed: %u", half, GetLastError());
            return -1;
        }
        return 0;
    }
    if (w == WAIT_IO_COMPLETION) return (LONG)w;
    if (w == WAIT_FAILED) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_ASIO, "wait failed: %u", GetLastError());
        return -1;
    }
    // Any other wait result is passed back unchanged.
    return (LONG)w;
}

BOOL AsioDeviceHandle::GetPowerState(BOOL *on) { return GetDevicePowerState(handle, on); }

BOOL AsioDeviceHandle::CancelIo()
{
    // Every request on the channel, whichever thread sent it (outputReady writes on the host's); the
    // halves are used again only after their requests have ended.
    BOOL ok = CancelIoEx(handle, nullptr) || GetLastError() == ERROR_NOT_FOUND;
    for (AsioHalf *halves : {captureHalves, renderHalves})
        for (int h = 0; h < 2; ++h) WaitOutstanding(halves[h]);
    return ok;
}

// Cancels first so that FreeBuffers does not wait on live transfers. FreeBuffers runs before
// CloseHandle because WaitOutstanding does nothing once the handle is invalid. The rate, formats
// and names survive Close; only the channel counts are zeroed.
void AsioDeviceHandle::Close()
{
    if (handle != INVALID_HANDLE_VALUE) {
        CancelIoEx(handle, nullptr);
        FreeBuffers();
        CloseHandle(handle);
        if (control.hEvent) CloseHandle(control.hEvent);
        control.hEvent = nullptr;
        handle = INVALID_HANDLE_VALUE;
    }
    FreeBuffers();
    captureChannels = renderChannels = 0;
}

BOOL AsioDeviceHandle::GetLatencies(ULONG frames, ULONG percent, ULONG *input, ULONG *output)
{
    const ModelRow *row = FindModelRow(instanceId);
    // Output latency without a model row, e.g. 48000 Hz and 512 frames: 48 x 6.132 + 512 =
    // 806.336, truncated to 806.
    auto plainOutput = [&]() -> ULONG { return (ULONG)((double)rate / 1000.0 * 6.132 + (double)frames); };
    if (!row) {
        *input = captureChannels ? frames : 0;
        *output = renderChannels ? plainOutput() : 0;
        // With both directions the kernel driver mixes the output in that far ahead of what plays.
        if (captureChannels && renderChannels) *output += RenderOffsetFrames(rate, percent, inTransferMs);
        return TRUE;
    }
    const ModelLatencyEntry *entry = nullptr;
    // Only an entry for exactly the current rate is used, and the last one wins.
    for (ULONG i = 0; i < row->latencyCount; ++i)
        if (row->latencies[i].rate == rate) entry = &row->latencies[i];
    if (captureChannels) {
        // A capture device whose model lacks the current rate fails, leaving both outputs
        // untouched.
        if (!entry) return FALSE;
        // E.g. 2 ms at 44100 Hz: 88200 / 1000 = 88, then the model's addend and the buffer frames
        // are added.
        ULONG in = inTransferMs * rate / 1000 + entry->inputAddend + frames;
        *input = in;
        if (renderChannels) {
            ULONG span = entry->frames1 - entry->frames0;
            // A straight line through (frames0, latency0) and (frames1, latency1) at the current
            // buffer size; with equal frames it is just latency0. The output is that total less
            // the input latency.
            ULONG line = span ? entry->latency0 + (frames - entry->frames0) * (entry->latency1 - entry->latency0) / span
                              : entry->latency0;
            *output = line - in;
        } else {
            *output = 0;
        }
        return TRUE;
    }
    // A render-only device with a model row uses the plain formula and needs no rate entry; a
    // device with no channels fails.
    if (!renderChannels) return FALSE;
    *input = 0;
    *output = plainOutput();
    return TRUE;
}

namespace {

// The render tuning values: default (when missing or 0) and largest of both, smallest of each.
const ULONG kRenderTuningLargest = 8;
// Indexed like names: render milliseconds first, then transfers in flight.
const ULONG kRenderTuningSmallest[2] = {1, 2};
// How late the kernel lets a completion DPC start while what it mixes still makes its packet.
const ULONG kLateDpcMs = 2;

// The kernel driver's render tuning as a duplex device's start makes it: "param1" milliseconds per
// render transfer and "param2" render transfers in flight, read as one pair (a value of another
// type leaves both at their defaults), then the transfers in flight raised until the queue beyond
// the one on the wire holds three capture transfers.
void ReadRenderTuning(ULONG captureMs, ULONG *renderMs, ULONG *inFlight)
{
    const WCHAR *const names[2] = {TEXT("param1"), TEXT("param2")};
    DWORD raw[2] = {0, 0};
    HKEY key = nullptr;
    // The 64-bit registry view is read even from a 32-bit process.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\QMB\\KESTRAVO N-2 USB Audio Performance"), 0,
                      KEY_READ | KEY_WOW64_64KEY, &key) == ERROR_SUCCESS) {
        for (int i = 0; i < 2; ++i) {
            DWORD value = 0, type = REG_NONE, size = sizeof(value);
            LONG status = RegQueryValueExW(key, names[i], nullptr, &type, (BYTE *)&value, &size);
            // A missing value keeps its default and reading goes on with the other.
            if (status == ERROR_FILE_NOT_FOUND) continue;
            if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(value)) {
                raw[0] = raw[1] = 0;
                break;
            }
            raw[i] = value;
        }
        RegCloseKey(key);
    }
    // After the clamps, the last loop raises the transfers in flight, e.g. renderMs 1, inFlight 2
    // and captureMs 2 go up step by step until (7 - 1) x 1 = 6 is no longer below 6, so inFlight
    // ends at 7. With captureMs 0 it never runs.
    ULONG *const values[2] = {renderMs, inFlight};
    for (int i = 0; i < 2; ++i) {
        // A value of 0 takes the default of 8, then it is clamped to its smallest and to 8, e.g. a
        // raw inFlight of 1 becomes 2.
        ULONG v = raw[i] ? raw[i] : kRenderTuningLargest;
        if (v < kRenderTuningSmallest[i]) v = kRenderTuningSmallest[i];
        *values[i] = v < kRenderTuningLargest ? v : kRenderTuningLargest;
    }
    while ((*inFlight - 1) * *renderMs < 3 * captureMs && *inFlight < kRenderTuningLargest) ++*inFlight;
}

}  // namespace

// E.g. 48000 Hz, 50 percent, captureMs 1 with the default tuning of 8 ms and 8 in flight: lower is
// 48 and queuedMs is 54, capped at 16, so upper is 768. The margin of 144 fits in the room of 720,
// giving a lower of 192. The result is 192 + (576 x 50 + 50) / 100 = 480 frames.
ULONG RenderOffsetFrames(ULONG rate, ULONG percent, ULONG captureMs)
{
    ULONG renderMs, inFlight;
    ReadRenderTuning(captureMs, &renderMs, &inFlight);
    // From one capture transfer and the late-DPC margin up to the render queued beyond the transfer on
    // the wire, less two capture transfers, at most 16 ms; `percent` of the way, in whole frames.
    ULONG lower = (rate + 999) * captureMs / 1000;
    LONG queuedMs = ((LONG)inFlight - 1) * (LONG)renderMs - 2 * (LONG)captureMs;
    ULONG ms = queuedMs <= 0 ? 0 : queuedMs < 16 ? (ULONG)queuedMs : 16;
    // The rate is truncated to whole kHz here, so 44100 Hz counts as 44 frames per millisecond.
    ULONG upper = ms * (rate / 1000);
    // The kernel keeps a margin above the lower bound for a completion DPC that starts late and one
    // capture transfer more, as far as the queue holds it.
    ULONG margin = (rate * (kLateDpcMs + captureMs) + 999) / 1000;
    ULONG room = upper > lower ? upper - lower : 0;
    lower += margin < room ? margin : room;
    // When the queue leaves no room, upper is raised to lower and the result is lower at any
    // percent.
    if (upper < lower) upper = lower;
    if (percent > 100) percent = 100;
    // Rounded to the nearest frame.
    return lower + ((upper - lower) * percent + 50) / 100;
}

void AsioDeviceHandle::ChannelName(BOOL input, ULONG channel, char *name)
{
    // Out-of-range channels and a null buffer are reported by exceptions, not by a return value.
    if (channel >= (input ? captureChannels : renderChannels)) throw std::out_of_range("");
    if (!name) throw std::invalid_argument("no name buffer");
    const ModelRow *row = FindModelRow(instanceId);
    if (row) {
        ULONG count = input ? row->inputCount : row->outputCount;
        const WCHAR *const *names = input ? row->inputNames : row->outputNames;
        // A model name is used as is, cut to whole characters; a null entry within the count falls
        // back silently, and only a channel past the count is traced.
        if (channel < count && names && names[channel]) {
            ConvertCut(names[channel], ISO_CHANNEL_NAME_BYTES - 1, name);
            return;
        }
        if (channel >= count)
            DoTraceLevelMessage(TRACE_LEVEL_WARNING, TRACE_ASIO, "channel %u beyond the model's names", channel);
    }
    // The description's first 31 bytes, without the number and dash Windows puts before a second
    // device of the same kind (those are one byte each in every code page).
    size_t skipped = 0;
    // Leading digits, dashes and spaces are skipped, e.g. "2- " before a second device's
    // description.
    while (friendlyName[skipped] && ((friendlyName[skipped] >= u'0' && friendlyName[skipped] <= u'9') ||
                                     friendlyName[skipped] == u'-' || friendlyName[skipped] == u' '))
        ++skipped;
    char cut[ISO_CHANNEL_NAME_BYTES];
    size_t limit = skipped < 31 ? 31 - skipped : 0;
    // Converts what fits in the remaining bytes; a result of 25 bytes or more is converted again
    // to 21 bytes and followed by "...", so the text stays within 24 bytes.
    if (ConvertCut(friendlyName + skipped, limit, cut) >= 25) {
        size_t kept = ConvertCut(friendlyName + skipped, 21, cut);
        memcpy(cut + kept, "...", 4);
    }
    // At most 24 bytes of text and " Out 99": the bound of 32 bytes with the NUL holds.
    char full[ISO_CHANNEL_NAME_BYTES * 2];
    // The number is 1-based and at least two digits, e.g. input channel 0 gives "<description> In
    // 01".
    snprintf(full, sizeof(full), "%s %s %02u", cut, input ? "In" : "Out", channel + 1);
    // The final copy cuts to the caller's 32-byte bound with its NUL.
    CopyNameBounded(name, ISO_CHANNEL_NAME_BYTES, full);
}
