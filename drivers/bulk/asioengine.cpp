// The ASIO client port's side of the engine: the queued WRITEs copied into the render ring by the
// tick, captured packets written into the ASIO capture ring and the READs served from it.
#include "adapter.h"
#include "blktrace.h"

VOID StreamingAdapter::ServiceClientWrites(LONGLONG renderPosition)
{
    UNREFERENCED_PARAMETER(renderPosition);
}

VOID StreamingAdapter::PutCaptureFrames(PUCHAR data, ULONG channels, ULONG bytesPerSample, ULONG frames)
{
    UNREFERENCED_PARAMETER(data);
    UNREFERENCED_PARAMETER(channels);
    UNREFERENCED_PARAMETER(bytesPerSample);
    UNREFERENCED_PARAMETER(frames);
}

VOID StreamingAdapter::ServeReads() {}
