// One open private channel of an isochronous device: its control requests, its sample double buffers
// and their overlapped reads and writes.
#pragma once

#include <windows.h>

#include <vector>

#include "iso_session_ioctl.h"

#define ISO_HANDLE_ID_CHARS 260
#define ISO_HANDLE_NAME_CHARS 128
#define ISO_CHANNEL_NAME_BYTES 32

struct AsioHalf {
    ULONG length;  // bytes of sample data
    BYTE *buffer;
    OVERLAPPED overlapped;
    ULONG transferred;
    ULONG channels;  // the direction's channels when the half was made; copies stay inside them
    BOOL issued;     // a request on this half may still be outstanding
};

class AsioDeviceHandle {
public:
    AsioDeviceHandle();
    ~AsioDeviceHandle();
    AsioDeviceHandle(const AsioDeviceHandle &) = delete;
    AsioDeviceHandle &operator=(const AsioDeviceHandle &) = delete;

    BOOL Open(const WCHAR *path, const WCHAR *id, const WCHAR *name);
    BOOL Init(const WCHAR *id, const WCHAR *name);
    BOOL QueryFormats();
    void SelectFormat();
    // The device's answer to the format query at a rate; none when it refused the rate.
    const IsoFormatInfo *FormatAt(ULONG r) const;
    BOOL IoControl(DWORD code, void *in, DWORD inLength, void *out, DWORD outLength, DWORD *returned);

    BOOL Acquire();
    BOOL Release();
    BOOL Start();
    BOOL Stop();
    BOOL Ping();
    BOOL ArmCapture();
    BOOL GetResetFlag(ULONG *flag);
    BOOL GetPosition(ULONG *position);
    BOOL SyncPosition(ULONG position);
    BOOL SetRate(ULONG newRate);
    BOOL Prepare(ULONG frames, ULONG bytesPerSample, BOOL captureOnFlag, BOOL renderOnFlag, ULONG percent, BOOL dsd);
    BOOL Unprepare();
    BOOL AllocateBuffers(ULONG frames, ULONG bytesPerSample, BOOL captureOnFlag, BOOL renderOnFlag);
    void FreeBuffers();
    void FillSilence();

    BOOL Read(ULONG half);
    BOOL Write(ULONG half);
    // 0 the half completed, 1 the stop event, -1 a failure, else the wait's own result.
    LONG Wait(ULONG half, HANDLE stopEvent);
    BOOL GetPowerState(BOOL *on);
    BOOL CancelIo();
    void Close();
    BOOL IsOpen() const { return handle != INVALID_HANDLE_VALUE; }

    // `percent` places the kernel driver's render offset in a session with both directions.
    BOOL GetLatencies(ULONG frames, ULONG percent, ULONG *input, ULONG *output);
    // Throws std::out_of_range for a channel beyond the direction's count, std::invalid_argument
    // without a buffer.
    void ChannelName(BOOL input, ULONG channel, char *name);

    HANDLE handle;
    CRITICAL_SECTION lock;
    OVERLAPPED control;
    AsioHalf captureHalves[2];
    AsioHalf renderHalves[2];
    ULONG captureOn;
    ULONG rate;
    ULONG captureChannels;
    ULONG renderChannels;
    USHORT sampleBits;
    USHORT dsdFormat;
    WCHAR instanceId[ISO_HANDLE_ID_CHARS];
    WCHAR friendlyName[ISO_HANDLE_NAME_CHARS];
    IsoRateRange rateRange;
    std::vector<IsoFormatInfo> formats;
    ULONG dsdSupported;
    ULONG inTransferMs;

private:
    BOOL Simple(DWORD code);
    void WaitOutstanding(AsioHalf &h);
};

// Frames by which the kernel driver places the host's output ahead of the oldest render transfer in
// flight, in a session with both directions: `percent` of the way between its bounds, which follow
// the capture transfer length and the render tuning.
ULONG RenderOffsetFrames(ULONG rate, ULONG percent, ULONG captureMs);

// The name texts of a device's channels: the cut and the formatting shared by the model rows and the
// built names.
void CopyNameBounded(char *destination, size_t bytes, const char *source);
// The number of bytes of a UTF-16 text converted to the ANSI code page that fit into limit bytes,
// cut only between characters; the converted text goes to out (NUL-terminated).
size_t ConvertCut(const WCHAR *text, size_t limit, char *out);
