// IASIO: the COM interface an ASIO driver object implements, its methods in their table order. The
// interface id of a driver is its own CLSID.
#pragma once

#include <asio.h>
#include <unknwn.h>

// The pure virtual methods declare the table a driver object fills and the host calls through, so
// adding, removing or reordering one shifts every later slot and breaks binary compatibility with
// built drivers. getDriverName and getErrorMessage write into caller-owned char buffers and take
// no size. Most calls report success or failure as ASIOError; init answers with an ASIOBool. The
// protected destructor stops code from deleting an IASIO pointer directly, so the object's
// lifetime goes through IUnknown's AddRef and Release.
interface IASIO : public IUnknown {
    virtual ASIOBool init(void *sysHandle) = 0;
    virtual void getDriverName(char *name) = 0;
    virtual LONG getDriverVersion() = 0;
    virtual void getErrorMessage(char *string) = 0;
    virtual ASIOError start() = 0;
    virtual ASIOError stop() = 0;
    virtual ASIOError getChannels(LONG *numInputChannels, LONG *numOutputChannels) = 0;
    virtual ASIOError getLatencies(LONG *inputLatency, LONG *outputLatency) = 0;
    virtual ASIOError getBufferSize(LONG *minSize, LONG *maxSize, LONG *preferredSize, LONG *granularity) = 0;
    virtual ASIOError canSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError getSampleRate(ASIOSampleRate *sampleRate) = 0;
    virtual ASIOError setSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError getClockSources(ASIOClockSource *clocks, LONG *numSources) = 0;
    virtual ASIOError setClockSource(LONG reference) = 0;
    virtual ASIOError getSamplePosition(ASIOSamples *sPos, ASIOTimeStamp *tStamp) = 0;
    virtual ASIOError getChannelInfo(ASIOChannelInfo *info) = 0;
    virtual ASIOError createBuffers(ASIOBufferInfo *bufferInfos, LONG numChannels, LONG bufferSize,
                                    ASIOCallbacks *callbacks) = 0;
    virtual ASIOError disposeBuffers() = 0;
    virtual ASIOError controlPanel() = 0;
    virtual ASIOError future(LONG selector, void *opt) = 0;
    virtual ASIOError outputReady() = 0;

protected:
    ~IASIO() = default;
};
