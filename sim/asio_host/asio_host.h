// The simulated ASIO host: a host program as ASIO applications are written. It finds a driver under
// HKLM "SOFTWARE\ASIO\<name>" ("CLSID", "Description"), creates it with CoCreateInstance through its
// InprocServer32 registration and walks init, getChannels, getBufferSize, getChannelInfo,
// createBuffers, getLatencies, start, the buffer switches (filling a known test signal into every
// active output, checking what every active input captured), stop, disposeBuffers and Release. It
// reports what it saw: frames, glitches, latencies, every call's answer and the driver's texts.
//
//   sim::AsioHostOptions o;            // the first driver under the ASIO key, all channels
//   o.seconds = 2;
//   sim::AsioHostReport r = sim::RunAsioHostProcess(o);   // in a new simulated process
//   ... r.ok(), r.outputFrames, r.captureErrors, r.Describe() ...
//
// The output signal at host frame n on output channel c is AsioTestSignal(n, c): a 16-bit value
// (a 997 Hz tone with a frame counter in the low byte, never 0 at frame 0) placed in the top of
// the driver's sample container. A device of b >= 16 bits receives AsioTestSignal(n, c) << (b - 16).
#pragma once

#include <windows.h>
#include <asio.h>
#include <iasiodrv.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace standin {
struct Process;
}

namespace sim {

// One driver registered under HKLM "SOFTWARE\ASIO".
struct AsioDriverEntry {
    std::u16string name;         // the subkey's name
    std::u16string clsidText;    // "CLSID" value, in braces
    std::u16string description;  // "Description" value
    std::u16string serverPath;   // HKCR CLSID\{..}\InprocServer32 default value (empty: not registered)
    CLSID clsid = {};
    bool clsidValid = false;
};
// The drivers under HKLM "SOFTWARE\ASIO" in key order, as a host's driver list shows them.
std::vector<AsioDriverEntry> ListAsioDrivers();

// The 16-bit test signal at host frame n on output channel c.
int16_t AsioTestSignal(uint64_t frame, LONG channel);
// The test signal as a device of `bits` (16..32) receives it, right-justified.
int32_t AsioTestSignalAtDevice(uint64_t frame, LONG channel, uint32_t bits);

enum class AsioCaptureCheck {
    None,      // captured data is counted only
    Loopback,  // each input c carries output c's test signal (delayed); checked in the top 16 bits
    Custom,    // AsioHostOptions::expectedInput gives the expected left-justified value
};

struct AsioHostOptions {
    std::u16string driverName;   // subkey under SOFTWARE\ASIO; empty: the first one listed
    bool wow64 = false;          // RunAsioHostProcess: a 32-bit host process (32-bit registry view)
    DWORD coInit = COINIT_APARTMENTTHREADED;
    LONG outputs = -1;           // outputs to activate from channel 0 on; -1: all
    LONG inputs = -1;            // inputs to activate; -1: all
    LONG bufferSize = 0;         // 0: the driver's preferred size
    double sampleRate = 0;       // 0: the driver's current rate
    bool dsd = false;            // asks for native DSD (kAsioSetIoFormat) after init; sampleRate names a DSD rate
    double seconds = 1.0;        // machine seconds between start and stop
    bool timeInfo = true;        // answers kAsioSupportsTimeInfo with 1
    bool outputReady = true;     // calls outputReady after each switch when the driver supports it
    // Asks the driver once before start whether it supports outputReady (a call of it); without the
    // question, outputReady above calls it after each switch unasked.
    bool probeOutputReady = true;
    LONG engineVersion = 2;      // the answer to kAsioEngineVersion
    // Enables time-code reading (kAsioEnableTimeCodeRead); each bufferSwitchTimeInfo's time code is
    // then checked: 600 seconds of samples ahead of the sample position, in the low 32 bits.
    bool timeCode = false;
    AsioCaptureCheck capture = AsioCaptureCheck::None;
    // Custom capture: the value of input `channel` at device frame `frame`, left-justified in 32 bits.
    std::function<uint32_t(uint64_t frame, LONG channel)> expectedInput;
    // Frames within which the custom check looks for the first captured frame.
    uint64_t alignSearchFrames = 1u << 21;
    // Called about every `progressSeconds` of machine time while streaming (outputFrames so far).
    std::function<void(double elapsedSeconds, uint64_t outputFrames)> progress;
    double progressSeconds = 1.0;
    // Called in each buffer switch after the host's own work (half, switch number).
    std::function<void(LONG half, uint64_t switchNumber)> onSwitch;
    // Calls of the host's own on its thread, with the driver: right before its createBuffers (with
    // the records and size it is about to pass), and after each progress step while streaming.
    std::function<void(IASIO *asio, ASIOBufferInfo *infos, LONG count, LONG bufferSize)> beforeCreateBuffers;
    std::function<void(IASIO *asio, double elapsedSeconds)> whileStreaming;
    // Called for each asioMessage the driver sends (selector), on the driver's thread, before the
    // host's own answer.
    std::function<void(LONG selector)> onMessage;
};

struct AsioChannelReport {
    LONG channel = 0;
    bool input = false;
    bool active = false;
    ASIOSampleType type = 0;
    std::string name;
};

struct AsioHostReport {
    // Finding and creating the driver.
    bool found = false;
    AsioDriverEntry driver;
    HRESULT coInitResult = E_FAIL;
    HRESULT createResult = E_FAIL;
    // The driver's answers.
    ASIOBool initResult = ASIOFalse;
    std::string driverName;
    LONG driverVersion = 0;
    std::string errorMessage;  // getErrorMessage after init
    LONG inputChannels = 0, outputChannels = 0;
    LONG minSize = 0, maxSize = 0, preferredSize = 0, granularity = 0;
    double sampleRate = 0;
    ASIOError setRateResult = ASE_OK;
    std::vector<AsioChannelReport> channels;
    std::vector<std::string> clockSources;
    LONG bufferSize = 0;
    LONG activeInputs = 0, activeOutputs = 0;
    ASIOSampleType outputType = -1, inputType = -1;
    ASIOError createBuffersResult = ASE_NotPresent;
    ASIOError latencyResult = ASE_NotPresent;
    LONG inputLatency = 0, outputLatency = 0;  // frames, as the driver reports them
    bool outputReadySupported = false;
    ASIOError startResult = ASE_NotPresent;
    ASIOError stopResult = ASE_NotPresent;
    ASIOError disposeResult = ASE_NotPresent;
    ULONG releaseCount = 0xFFFFFFFF;
    // What streaming showed.
    double streamedSeconds = 0;    // machine time between start and stop
    uint64_t switches = 0;
    uint64_t timeInfoSwitches = 0;
    uint64_t timeCodesChecked = 0, timeCodeErrors = 0;
    uint64_t outputFrames = 0;     // frames of test signal written into the outputs
    uint64_t inputFrames = 0;      // frames received on the inputs
    uint64_t inputFramesChecked = 0;   // of them compared with the expected signal
    uint64_t captureErrors = 0;    // samples that differed from the expectation
    // Loopback: places where the captured signal jumped to another signal frame (frames lost or
    // repeated on the way back); the check follows the signal from there instead of failing every
    // sample after it.
    uint64_t captureSlips = 0;
    uint64_t captureDropoutFrames = 0;  // frames where every input was silent instead
    uint64_t captureStartFrame = 0;    // input frame index where the expected signal was found
    // The signal frame found there, from which the check ran. Loopback: any frame within the first
    // buffer (the stream's start may lose up to a buffer of output frames before the device plays).
    uint64_t captureFirstSignalFrame = 0;
    bool captureAligned = false;
    // Loopback round trip: frames from the host writing an output frame to it arriving on input 0
    // (the first looped-back frame's input frame minus its signal frame).
    int64_t measuredRoundTrip = -1;
    uint64_t positionGlitches = 0; // switches whose sample position did not move by one buffer
    uint64_t lateSwitches = 0;     // gaps between switches longer than two buffers of time
    struct LateSwitch {
        LONGLONG at = 0;  // machine time (100 ns) of the late switch
        double gapMs = 0;
    };
    std::vector<LateSwitch> lateSwitchList;  // the first 1,000
    double maxSwitchGapMs = 0;
    uint64_t resetRequests = 0, resyncRequests = 0, bufferSizeChanges = 0, latencyChanges = 0, overloads = 0;
    std::vector<std::string> errors;  // every step that failed, in order

    uint64_t Glitches() const { return positionGlitches + lateSwitches + overloads; }
    // Found, created, initialised, buffers made, started, stopped and released cleanly, no errors.
    bool ok() const { return errors.empty(); }
    std::string Describe() const;
};

// Runs the host on the calling thread, which must run inside a simulated process.
AsioHostReport RunAsioHost(const AsioHostOptions &options);
// Runs the host on a new thread inside `process` and waits for it.
AsioHostReport RunAsioHostIn(standin::Process *process, const AsioHostOptions &options);
// Creates a user process (session 1, the first test user; 32-bit with options.wow64), runs the host in
// it and ends the process.
AsioHostReport RunAsioHostProcess(const AsioHostOptions &options);

// Writes the driver's ASIO key as an installation would (HKLM SOFTWARE\ASIO\<name>, "CLSID" and
// "Description" with their terminators) and, when serverPath is given, HKCR CLSID\{..}\InprocServer32
// with "ThreadingModel" "Apartment". For tests that reach a driver without its own registration.
bool RegisterAsioDriverKey(const std::u16string &name, const CLSID &clsid, const std::u16string &description,
                           const std::u16string &serverPath = u"");

}  // namespace sim
