/*
 * Drives an ASIO driver as a host would: it finds the driver under SOFTWARE\ASIO, creates it
 * through COM, runs init and the queries, creates buffers, streams for a set time, stops and
 * releases it, and collects results and errors in an AsioHostReport. The buffer-switch callbacks
 * carry no context, so they find the running HostRun through a map keyed by process id that Walk
 * fills before createBuffers and empties on return. Each switch checks timing, sample position and
 * time code, reads and checks the inputs against the expected signal, then writes the test signal
 * to the outputs. The sample helpers convert every supported buffer type to and from a
 * left-justified 32-bit value, and the registry helpers list and write driver registrations.
 */
#include "sim/asio_host/asio_host.h"

#include <objbase.h>
#include <iasiodrv.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "standin/machine.h"
#include "standin/usermode.h"

namespace sim {

namespace {

// Keeps code units below 0x80 and turns the rest into '?'. Unlike the checker's Narrow, it passes
// control characters through.
std::string Narrow(const std::u16string &s)
{
    std::string out;
    for (char16_t c : s) out.push_back(c < 0x80 ? char(c) : '?');
    return out;
}

// Answers empty for a missing value or a type other than REG_SZ. The second query gets one
// character more than the stored size, so text stored without a terminator still fits. For "ab"
// stored with its NUL (6 bytes), the string gets 4 characters, is cut to the 3 returned and loses
// the NUL, leaving "ab".
std::u16string ReadText(HKEY key, const char16_t *value)
{
    DWORD type = 0, bytes = 0;
    if (RegQueryValueExW(key, value, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS || type != REG_SZ) return {};
    std::u16string s(bytes / 2 + 1, u'\0');
    bytes = DWORD(s.size() * 2);
    if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE *>(&s[0]), &bytes) != ERROR_SUCCESS)
        return {};
    s.resize(std::min<size_t>(bytes / 2, s.size()));
    while (!s.empty() && s.back() == u'\0') s.pop_back();
    return s;
}

// The byte count includes the terminating NUL: (size + 1) * 2.
bool WriteText(HKEY key, const char16_t *value, const std::u16string &text)
{
    return RegSetValueExW(key, value, 0, REG_SZ, reinterpret_cast<const BYTE *>(text.c_str()),
                          DWORD((text.size() + 1) * 2)) == ERROR_SUCCESS;
}

// ASCII-only case folding, so a driver name matches whatever the ASCII case of its letters.
bool EqualNoCase(const std::u16string &a, const std::u16string &b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'A' && x <= u'Z') x = char16_t(x + 32);
        if (y >= u'A' && y <= u'Z') y = char16_t(y + 32);
        if (x != y) return false;
    }
    return true;
}

LONGLONG NowTicks()
{
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

double TicksPerSecond()
{
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return double(f.QuadPart);
}

// Bytes one sample takes in a buffer of the type; 0 for a type the host does not write.
ULONG SampleBytes(ASIOSampleType t)
{
    switch (t) {
    case ASIOSTInt16LSB: case ASIOSTInt16MSB: return 2;
    case ASIOSTInt24LSB: case ASIOSTInt24MSB: return 3;
    case ASIOSTInt32LSB: case ASIOSTInt32MSB: case ASIOSTFloat32LSB: case ASIOSTFloat32MSB:
    case ASIOSTInt32LSB16: case ASIOSTInt32LSB18: case ASIOSTInt32LSB20: case ASIOSTInt32LSB24:
    case ASIOSTInt32MSB16: case ASIOSTInt32MSB18: case ASIOSTInt32MSB20: case ASIOSTInt32MSB24:
        return 4;
    case ASIOSTFloat64LSB: case ASIOSTFloat64MSB: return 8;
    // DSD types count one byte here only to mark them as types the host handles; BufferBytes sizes
    // their buffers at eight samples per byte.
    case ASIOSTDSDInt8LSB1: case ASIOSTDSDInt8MSB1: case ASIOSTDSDInt8NER8: return 1;
    default: return 0;
    }
}

// MSB codes are numbered below ASIOSTInt16LSB, so this holds for every big-endian code and for
// none of the LSB, float LSB or DSD codes.
bool IsMsb(ASIOSampleType t) { return t < ASIOSTInt16LSB; }
bool IsDsd(ASIOSampleType t) { return t >= ASIOSTDSDInt8LSB1 && t <= ASIOSTDSDInt8NER8; }

// Left shift from a 32-bit left-justified value down to the container's integer (right shift amount).
int JustifyShift(ASIOSampleType t)
{
    // Clearing bit 0x10 maps each LSB code onto its MSB twin. For example, Int24LSB becomes
    // Int24MSB and shifts by 8. Codes not listed, such as the float and DSD types, shift by 0.
    switch (t & ~0x10) {  // the LSB and MSB codes differ by 16
    case ASIOSTInt16MSB: return 16;
    case ASIOSTInt24MSB: return 8;
    case ASIOSTInt32MSB: return 0;
    case ASIOSTInt32MSB16: return 16;
    case ASIOSTInt32MSB18: return 14;
    case ASIOSTInt32MSB20: return 12;
    case ASIOSTInt32MSB24: return 8;
    default: return 0;
    }
}

bool IsFloat(ASIOSampleType t)
{
    return t == ASIOSTFloat32LSB || t == ASIOSTFloat32MSB || t == ASIOSTFloat64LSB || t == ASIOSTFloat64MSB;
}

// Stores a left-justified 32-bit value as one sample of the type.
void StoreSample(BYTE *p, ASIOSampleType t, int32_t value32)
{
    ULONG n = SampleBytes(t);
    BYTE tmp[8] = {};
    if (IsFloat(t)) {
        if (n == 4) {
            // Full scale is 2^31, so 0x40000000 becomes 0.5.
            float f = float(value32) / 2147483648.0f;
            std::memcpy(tmp, &f, 4);
        } else {
            double d = double(value32) / 2147483648.0;
            std::memcpy(tmp, &d, 8);
        }
    } else {
        // Right-justifies the value for its container and lays it out little-endian; for 16- and
        // 24-bit containers, the bytes above n are dropped.
        uint32_t v = uint32_t(value32 >> JustifyShift(t));
        for (ULONG b = 0; b < n; ++b) tmp[b] = BYTE(v >> (8 * b));
    }
    // MSB types take the same bytes reversed. A 24-bit value 0x12345600 becomes 0x123456 and is
    // written as 56 34 12 (LSB) or 12 34 56 (MSB).
    for (ULONG b = 0; b < n; ++b) p[b] = IsMsb(t) ? tmp[n - 1 - b] : tmp[b];
}

// Reads one sample of the type as a left-justified 32-bit value.
uint32_t LoadSample(const BYTE *p, ASIOSampleType t)
{
    ULONG n = SampleBytes(t);
    BYTE tmp[8] = {};
    for (ULONG b = 0; b < n; ++b) tmp[b] = IsMsb(t) ? p[n - 1 - b] : p[b];
    if (IsFloat(t)) {
        double d;
        if (n == 4) {
            float f;
            std::memcpy(&f, tmp, 4);
            d = f;
        } else {
            std::memcpy(&d, tmp, 8);
        }
        // Rounds to the nearest step and clamps, because +1.0 would otherwise give 2^31, which
        // does not fit. So 1.0 reads as 0x7FFFFFFF and -1.0 as 0x80000000.
        d = std::floor(d * 2147483648.0 + 0.5);
        if (d >= 2147483647.0) return 0x7FFFFFFF;
        if (d <= -2147483648.0) return 0x80000000u;
        return uint32_t(int32_t(d));
    }
    uint32_t v = 0;
    for (ULONG b = 0; b < n; ++b) v |= uint32_t(tmp[b]) << (8 * b);
    if (n < 4) v <<= 8 * (4 - n);  // 16- and 24-bit containers: already left-justified in 32
    else v <<= JustifyShift(t);
    return v;
}

// Bytes a host buffer of `frames` samples of the type takes: DSD carries one bit per sample.
size_t BufferBytes(ASIOSampleType t, LONG frames)
{
    // 512 frames take 64 bytes as DSD and 1536 bytes as Int24.
    return IsDsd(t) ? size_t(frames) / 8 : size_t(frames) * SampleBytes(t);
}

// What one host run keeps while the driver calls back.
struct HostRun {
    // Borrows Walk's options, report and driver pointer for the length of one run. `infos` and
    // `types` are parallel, inputs first. `switches` and `outputFrames` are atomic because Walk's
    // streaming loop reads them while the callback writes them. The alignment fields map an input
    // frame to a signal frame: input frame alignedInput + d holds signal frame alignedSignal + d.
    const AsioHostOptions *options = nullptr;
    AsioHostReport *report = nullptr;
    IASIO *asio = nullptr;
    std::vector<ASIOBufferInfo> infos;
    std::vector<ASIOSampleType> types;
    LONG frames = 0;
    bool callOutputReady = false;
    double ticksPerSecond = 1;
    double rate = 0;
    std::atomic<uint64_t> switches{0};
    std::atomic<uint64_t> outputFrames{0};
    std::atomic<bool> streaming{false};
    uint64_t inputFrames = 0;
    LONGLONG lastSwitch = 0;
    bool havePosition = false;
    uint64_t lastPosition = 0;
    bool aligned = false;
    uint64_t alignedInput = 0;   // input frame index of signal frame alignedSignal
    uint64_t alignedSignal = 0;
    bool mismatchNoted = false;

    // In loopback, input channel c expects the 16-bit signal of output channel c in the top half
    // of the 32-bit value, and inputs beyond the active outputs expect silence. Otherwise the
    // options' function gives the value, or 0 when none is set.
    uint32_t Expected(uint64_t frame, LONG channel) const
    {
        if (options->capture == AsioCaptureCheck::Loopback) {
            LONG outputs = report->activeOutputs;
            return channel < outputs ? uint32_t(int32_t(AsioTestSignal(frame, channel)) << 16) : 0;
        }
        return options->expectedInput ? options->expectedInput(frame, channel) : 0;
    }
    // Loopback compares all 32 bits; other captures compare only the top 16, so low bits added
    // below a 16-bit signal are ignored.
    uint32_t Mask() const { return options->capture == AsioCaptureCheck::Loopback ? 0xFFFFFFFFu : 0xFFFF0000u; }
    // Loopback: the first signal frame from `from` on that input `channel` can hold `sample` as. The
    // signal's low byte counts frames, so only that one and every 256th after it are candidates.
    static uint64_t CounterCandidate(uint32_t sample, LONG channel, uint64_t from)
    {
        // The signal sits in the top 16 bits, so its counter byte is bits 16 to 23. The counter
        // equals (frame + 1 + 64 * channel) mod 256, which gives frame ≡ counter − 1 − 64 *
        // channel (mod 256). For counter 5 on channel 1: residue (5 + 511 − 64) mod 256 = 196, and
        // from 0 the candidate is frame 196, whose counter is 196 + 1 + 64 = 261, which is 5 mod
        // 256.
        const uint64_t counter = (sample >> 16) & 0xFF;
        const uint64_t residue = (counter + 512 - 1 - (uint64_t(channel) * 64) % 256) % 256;
        return from + (residue + 256 - from % 256) % 256;
    }

    void Switch(LONG half, ASIOTime *time);
    void Outputs(LONG half, uint64_t base);
    void Inputs(LONG half);
    bool Align(const std::vector<std::vector<uint32_t>> &in);
    bool Slip(const std::vector<std::vector<uint32_t>> &in, const std::vector<LONG> &channels, uint64_t f,
              uint64_t signal);
};

std::mutex g_runsLock;
// An entry exists only while Walk runs with buffers, so a callback arriving outside that time
// finds nothing.
std::map<DWORD, HostRun *> g_runs;  // by simulated process id: callbacks carry no context

// Answers null when the current process has no run registered; every callback then does nothing.
HostRun *CurrentRun()
{
    std::lock_guard<std::mutex> g(g_runsLock);
    auto it = g_runs.find(GetCurrentProcessId());
    return it == g_runs.end() ? nullptr : it->second;
}

// Writes signal frames base to base + frames − 1 into the given half of each output buffer.
// Shifted up by 16, the signal fills the top of any container, so an Int16 buffer holds the signal
// itself. A null buffer or an unknown type is skipped.
void HostRun::Outputs(LONG half, uint64_t base)
{
    for (size_t i = 0; i < infos.size(); ++i) {
        const ASIOBufferInfo &b = infos[i];
        if (b.isInput) continue;
        auto *p = static_cast<BYTE *>(b.buffers[half]);
        ASIOSampleType t = types[i];
        ULONG n = SampleBytes(t);
        if (!p || !n) continue;
        if (IsDsd(t)) {
            // Not checked: a busy DSD pattern, a byte per eight samples.
            for (size_t k = 0; k < BufferBytes(t, frames); ++k)
                p[k] = BYTE(0x69 ^ ((base / 8 + k) & 0xFF) ^ BYTE(b.channelNum));
            continue;
        }
        for (LONG f = 0; f < frames; ++f)
            StoreSample(p + size_t(f) * n, t, int32_t(AsioTestSignal(base + uint64_t(f), b.channelNum)) << 16);
    }
}

// Looks only at the first non-silent frame of the first input in this buffer. It is accepted only
// if it and the next frame, when that one lies in the buffer, both match consecutive signal
// frames. Loopback tries only frames whose counter fits, every 256th from the candidate up to one
// buffer. Other captures try every frame below alignSearchFrames. A failed attempt records its
// error once and answers false.
bool HostRun::Align(const std::vector<std::vector<uint32_t>> &in)
{
    // The first frame whose first input is not silence starts the expected signal. A loop back
    // starts with the first output frame that reached the device: the stream's start may lose up to
    // a buffer of them, so any signal frame within the first buffer is the start.
    const bool loopback = options->capture == AsioCaptureCheck::Loopback;
    const std::vector<uint32_t> &first = in[0];
    for (size_t f = 0; f < first.size(); ++f) {
        if ((first[f] & Mask()) == 0) continue;
        const uint64_t limit = loopback ? uint64_t(frames) + 1 : options->alignSearchFrames;
        const uint64_t step = loopback ? 256 : 1;
        for (uint64_t k = loopback ? CounterCandidate(first[f], infos[0].channelNum, 0) : 0; k < limit; k += step) {
            if (((Expected(k, infos[0].channelNum) ^ first[f]) & Mask()) != 0) continue;
            if (f + 1 < first.size() && ((Expected(k + 1, infos[0].channelNum) ^ first[f + 1]) & Mask()) != 0)
                continue;
            aligned = true;
            alignedInput = inputFrames + f;
            alignedSignal = k;
            report->captureAligned = true;
            report->captureStartFrame = alignedInput;
            report->captureFirstSignalFrame = k;
            // Signal frame k left the host at output frame k.
            if (loopback) report->measuredRoundTrip = int64_t(alignedInput) - int64_t(k);
            return true;
        }
        if (!mismatchNoted) {
            const std::string sought = loopback ? " (no signal frame from 0 to " + std::to_string(frames) + ")" : "";
            char text[200];
            std::snprintf(text, sizeof text, "capture: first sound at input frame %llu (0x%08X) is not the expected signal%s",
                          (unsigned long long)(inputFrames + f), first[f], sought.c_str());
            report->errors.push_back(text);
            mismatchNoted = true;
        }
        return false;
    }
    return false;
}

// Loopback: input frame f is not signal frame `signal`; when it and the next are the signal a little
// earlier or later, the capture slipped there and the check follows the signal from that frame.
bool HostRun::Slip(const std::vector<std::vector<uint32_t>> &in, const std::vector<LONG> &channels, uint64_t f,
                   uint64_t signal)
{
    // Only a loopback whose first input carries an output can slip. The match must hold on every
    // input, for frame f and, within the buffer, f + 1. The search runs over candidates 256 apart
    // within 48000 signal frames of the expected one. Only the first slip is described, but every
    // slip is counted. After a slip, later frames follow the signal from the new frame.
    if (options->capture != AsioCaptureCheck::Loopback || channels[0] >= report->activeOutputs) return false;
    auto is = [&](uint64_t g, uint64_t k) {
        for (size_t c = 0; c < in.size(); ++c)
            if (in[c][g] != Expected(k, channels[c])) return false;
        return true;
    };
    const uint64_t window = 48000;
    // Clamped at 0, so an early expected frame does not wrap below zero.
    const uint64_t lo = signal > window ? signal - window : 0;
    for (uint64_t k = CounterCandidate(in[0][f], channels[0], lo); k <= signal + window; k += 256) {
        if (k == signal || !is(f, k) || (f + 1 < in[0].size() && !is(f + 1, k + 1))) continue;
        if (report->captureSlips++ == 0) {
            char text[200];
            std::snprintf(text, sizeof text,
                          "capture: the signal jumped at input frame %llu from signal frame %llu to %llu "
                          "(frames lost or repeated on the way back)",
                          (unsigned long long)(inputFrames + f), (unsigned long long)signal, (unsigned long long)k);
            report->errors.push_back(text);
        }
        alignedInput = inputFrames + f;
        alignedSignal = k;
        return true;
    }
    return false;
}

// Loads every input buffer of the half into left-justified values; DSD, unknown types and null
// buffers read as silence. Each frame after alignment is then checked: silence where the signal
// was due counts as a dropout, a mismatch first looks for a slip, and what is left counts as a
// capture error per channel. Only the first of each kind is written out in words.
void HostRun::Inputs(LONG half)
{
    std::vector<std::vector<uint32_t>> in;
    std::vector<LONG> channels;
    for (size_t i = 0; i < infos.size(); ++i) {
        const ASIOBufferInfo &b = infos[i];
        if (!b.isInput) continue;
        auto *p = static_cast<const BYTE *>(b.buffers[half]);
        ASIOSampleType t = types[i];
        ULONG n = SampleBytes(t);
        std::vector<uint32_t> v(size_t(frames), 0);
        if (p && n && !IsDsd(t))
            for (LONG f = 0; f < frames; ++f) v[size_t(f)] = LoadSample(p + size_t(f) * n, t);
        in.push_back(std::move(v));
        channels.push_back(b.channelNum);
    }
    // With no input channels, inputFrames does not advance either; Walk reports 0 input frames in
    // that case.
    if (in.empty()) return;
    if (options->capture != AsioCaptureCheck::None) {
        // A loop back whose first sound was not the signal's start missed it: a later buffer's first
        // sound is no start either, and a chance match there would check the capture from a wrong frame.
        if (!aligned && !(mismatchNoted && options->capture == AsioCaptureCheck::Loopback)) Align(in);
        if (aligned) {
            // Only in the buffer where alignment happened does the check start at the aligned
            // frame; later buffers start at frame 0.
            uint64_t from = alignedInput > inputFrames ? alignedInput - inputFrames : 0;
            bool slipSought = false;  // once a buffer while nothing matches: the search is not free
            for (uint64_t f = from; f < uint64_t(frames); ++f) {
                // With alignedInput 1000, alignedSignal 200 and this buffer starting at input
                // frame 1024, frame 10 must hold signal frame 234.
                uint64_t signal = alignedSignal + (inputFrames + f - alignedInput);
                bool silent = true;
                for (size_t c = 0; c < in.size() && silent; ++c) silent = (in[c][f] & Mask()) == 0;
                if (silent && Expected(signal, channels[0]) != 0) {
                    // Every input silent where the signal was due: frames a late stream dropped.
                    if (report->captureDropoutFrames++ == 0) {
                        char text[200];
                        std::snprintf(text, sizeof text,
                                      "capture: dropout from input frame %llu (signal frame %llu): every input silent",
                                      (unsigned long long)(inputFrames + f), (unsigned long long)signal);
                        report->errors.push_back(text);
                    }
                    ++report->inputFramesChecked;
                    continue;
                }
                bool match = true;
                for (size_t c = 0; c < in.size() && match; ++c)
                    match = ((Expected(signal, channels[c]) ^ in[c][f]) & Mask()) == 0;
                // A slip search runs at most once per buffer unless it finds one. The search is
                // not cheap, so a buffer of continued mismatches does not repeat it on every
                // frame.
                if (!match && !slipSought) {
                    slipSought = true;
                    if (Slip(in, channels, f, signal)) {
                        slipSought = false;
                        ++report->inputFramesChecked;
                        continue;
                    }
                }
                for (size_t c = 0; c < in.size(); ++c) {
                    uint32_t want = Expected(signal, channels[c]);
                    if (((want ^ in[c][f]) & Mask()) == 0) continue;
                    if (report->captureErrors++ == 0) {
                        char text[200];
                        std::snprintf(text, sizeof text,
                                      "capture: input %d at frame %llu holds 0x%08X, expected 0x%08X (signal frame %llu)",
                                      (int)channels[c], (unsigned long long)(inputFrames + f), in[c][f], want,
                                      (unsigned long long)signal);
                        report->errors.push_back(text);
                    }
                }
                ++report->inputFramesChecked;
            }
        }
    }
    // Advanced only after the checks, so inputFrames + f stays the absolute index of frame f in
    // this buffer.
    inputFrames += uint64_t(frames);
}

// A switch counts as late when its gap exceeds two buffer durations. For 512 frames at 48 kHz, the
// limit is 2000 × 512 / 48000 ≈ 21.3 ms. At most 1000 late switches are listed, with their time
// converted to 100-ns units.
void HostRun::Switch(LONG half, ASIOTime *time)
{
    if (half != 0 && half != 1) {
        report->errors.push_back("buffer switch with half " + std::to_string(half));
        return;
    }
    LONGLONG now = NowTicks();
    // `switches` is read once here and stored as n + 1 at the end, so onSwitch receives this
    // switch's index starting at 0.
    uint64_t n = switches.load();
    if (n > 0) {
        double gapMs = double(now - lastSwitch) * 1000.0 / ticksPerSecond;
        if (gapMs > report->maxSwitchGapMs) report->maxSwitchGapMs = gapMs;
        if (rate > 0 && gapMs > 2000.0 * frames / rate) {
            ++report->lateSwitches;
            if (report->lateSwitchList.size() < 1000)
                report->lateSwitchList.push_back({LONGLONG(double(now) * 1e7 / ticksPerSecond), gapMs});
        }
    }
    lastSwitch = now;
    // The sample position moves by one buffer per switch.
    uint64_t position = 0;
    bool valid = false;
    // A time-info switch gives the position only when the driver marks it valid. A plain switch
    // asks the driver with getSamplePosition. A time-info switch without the flag gives no
    // position, and the step check skips it.
    if (time && (time->timeInfo.flags & kSamplePositionValid)) {
        position = (uint64_t(time->timeInfo.samplePosition.hi) << 32) | time->timeInfo.samplePosition.lo;
        valid = true;
    } else if (!time) {
        ASIOSamples s = {};
        ASIOTimeStamp ts = {};
        if (asio->getSamplePosition(&s, &ts) == ASE_OK) {
            position = (uint64_t(s.hi) << 32) | s.lo;
            valid = true;
        }
    }
    if (time && options->timeCode && (time->timeCode.flags & kTcValid)) {
        // 600 seconds ahead of the sample position, kept to 32 bits.
        uint32_t want = uint32_t(uint64_t(rate) * 600u + time->timeInfo.samplePosition.lo);
        ++report->timeCodesChecked;
        if (time->timeCode.timeCodeSamples.hi != 0 || time->timeCode.timeCodeSamples.lo != want) {
            if (report->timeCodeErrors++ == 0) {
                char text[160];
                std::snprintf(text, sizeof text, "time code %u:%u at sample position %u, expected 0:%u",
                              (unsigned)time->timeCode.timeCodeSamples.hi, (unsigned)time->timeCode.timeCodeSamples.lo,
                              (unsigned)time->timeInfo.samplePosition.lo, (unsigned)want);
                report->errors.push_back(text);
            }
        }
    }
    if (valid) {
        // Each valid position must be exactly one buffer past the previous one. With 512 frames,
        // 1024 must be followed by 1536; anything else counts as a glitch. The first valid
        // position only sets the reference.
        if (havePosition && position != lastPosition + uint64_t(frames)) ++report->positionGlitches;
        lastPosition = position;
        havePosition = true;
    }
    // The inputs of this half are read before the outputs are written to the same half, and
    // outputReady comes last, after every output is filled.
    Inputs(half);
    uint64_t base = outputFrames.load();
    Outputs(half, base);
    outputFrames = base + uint64_t(frames);
    switches = n + 1;
    if (options->onSwitch) options->onSwitch(half, n);
    if (callOutputReady) asio->outputReady();
}

// Without time info, Switch asks the driver for the sample position itself.
void BufferSwitch(LONG half, ASIOBool)
{
    if (HostRun *r = CurrentRun()) r->Switch(half, nullptr);
}

// The time record is handed back unchanged, as the callback requires.
ASIOTime *BufferSwitchTimeInfo(ASIOTime *time, LONG half, ASIOBool)
{
    if (HostRun *r = CurrentRun()) {
        ++r->report->timeInfoSwitches;
        r->Switch(half, time);
    }
    return time;
}

// Any change of rate during the run is treated as an error.
void SampleRateDidChange(ASIOSampleRate rate)
{
    if (HostRun *r = CurrentRun()) r->report->errors.push_back("sample rate changed to " + std::to_string(rate));
}

// The onMessage hook sees every selector except support queries. A support query answers 1 for
// exactly the seven selectors handled below. kAsioSupportsTimeInfo follows the options, so the
// driver chooses between bufferSwitchTimeInfo and bufferSwitch. The others are counted and
// acknowledged with 1.
LONG AsioMessage(LONG selector, LONG value, void *, double *)
{
    HostRun *r = CurrentRun();
    if (!r) return 0;
    if (r->options->onMessage && selector != kAsioSelectorSupported) r->options->onMessage(selector);
    switch (selector) {
    case kAsioSelectorSupported:
        return value == kAsioEngineVersion || value == kAsioResetRequest || value == kAsioBufferSizeChange ||
                       value == kAsioResyncRequest || value == kAsioLatenciesChanged ||
                       value == kAsioSupportsTimeInfo || value == kAsioOverload
                   ? 1
                   : 0;
    case kAsioEngineVersion: return r->options->engineVersion;
    case kAsioResetRequest: ++r->report->resetRequests; return 1;
    case kAsioBufferSizeChange: ++r->report->bufferSizeChanges; return 1;
    case kAsioResyncRequest: ++r->report->resyncRequests; return 1;
    case kAsioLatenciesChanged: ++r->report->latencyChanges; return 1;
    case kAsioSupportsTimeInfo: return r->options->timeInfo ? 1 : 0;
    case kAsioOverload: ++r->report->overloads; return 1;
    default: return 0;
    }
}

// ASE_OK and ASE_SUCCESS are different values, and each is named separately.
const char *ErrorName(ASIOError e)
{
    switch (e) {
    case ASE_OK: return "ASE_OK";
    case ASE_SUCCESS: return "ASE_SUCCESS";
    case ASE_NotPresent: return "ASE_NotPresent";
    case ASE_HWMalfunction: return "ASE_HWMalfunction";
    case ASE_InvalidParameter: return "ASE_InvalidParameter";
    case ASE_InvalidMode: return "ASE_InvalidMode";
    case ASE_SPNotAdvancing: return "ASE_SPNotAdvancing";
    case ASE_NoClock: return "ASE_NoClock";
    case ASE_NoMemory: return "ASE_NoMemory";
    default: return "ASE_?";
    }
}

void Fail(AsioHostReport &r, const char *step, ASIOError e)
{
    r.errors.push_back(std::string(step) + " answered " + ErrorName(e) + " (" + std::to_string(e) + ")");
}

// Only LSB and DSD codes are named; -1 prints as "-" and any other MSB code as "MSB".
const char *TypeName(ASIOSampleType t)
{
    switch (t) {
    case ASIOSTInt16LSB: return "Int16LSB";
    case ASIOSTInt24LSB: return "Int24LSB";
    case ASIOSTInt32LSB: return "Int32LSB";
    case ASIOSTFloat32LSB: return "Float32LSB";
    case ASIOSTFloat64LSB: return "Float64LSB";
    case ASIOSTInt32LSB16: return "Int32LSB16";
    case ASIOSTInt32LSB18: return "Int32LSB18";
    case ASIOSTInt32LSB20: return "Int32LSB20";
    case ASIOSTInt32LSB24: return "Int32LSB24";
    case ASIOSTDSDInt8LSB1: return "DSDInt8LSB1";
    case ASIOSTDSDInt8MSB1: return "DSDInt8MSB1";
    case ASIOSTDSDInt8NER8: return "DSDInt8NER8";
    case -1: return "-";
    default: return IsMsb(t) ? "MSB" : "?";
    }
}

// The walk after CoCreateInstance: init to Release.
void Walk(IASIO *asio, const AsioHostOptions &o, AsioHostReport &r)
{
    // The name, version and error message are read before init is checked, so a failed init is
    // reported with the driver's own message. The last byte is set to NUL in case the driver
    // writes no terminator.
    r.initResult = asio->init(nullptr);
    char text[256] = {};
    asio->getDriverName(text);
    text[sizeof text - 1] = 0;
    r.driverName = text;
    r.driverVersion = asio->getDriverVersion();
    std::memset(text, 0, sizeof text);
    asio->getErrorMessage(text);
    text[sizeof text - 1] = 0;
    r.errorMessage = text;
    if (r.initResult != ASIOTrue) {
        r.errors.push_back("init failed: \"" + r.errorMessage + "\"");
        return;
    }
    ASIOError e;
    // The DSD format is tested and set before the channels are queried, so the channel counts and
    // types reported are the DSD ones.
    if (o.dsd) {
        ASIOIoFormat format = {};
        format.FormatType = kASIODSDFormat;
        if ((e = asio->future(kAsioCanDoIoFormat, &format)) != ASE_SUCCESS) return Fail(r, "kAsioCanDoIoFormat", e);
        if ((e = asio->future(kAsioSetIoFormat, &format)) != ASE_SUCCESS) return Fail(r, "kAsioSetIoFormat", e);
    }
    if ((e = asio->getChannels(&r.inputChannels, &r.outputChannels)) != ASE_OK) return Fail(r, "getChannels", e);
    if ((e = asio->getBufferSize(&r.minSize, &r.maxSize, &r.preferredSize, &r.granularity)) != ASE_OK)
        return Fail(r, "getBufferSize", e);
    // After a rate is set, the buffer sizes are read again because they depend on the rate.
    if (o.sampleRate > 0) {
        if ((e = asio->canSampleRate(o.sampleRate)) != ASE_OK) return Fail(r, "canSampleRate", e);
        if ((r.setRateResult = asio->setSampleRate(o.sampleRate)) != ASE_OK)
            return Fail(r, "setSampleRate", r.setRateResult);
        // The sizes follow the rate.
        if ((e = asio->getBufferSize(&r.minSize, &r.maxSize, &r.preferredSize, &r.granularity)) != ASE_OK)
            return Fail(r, "getBufferSize", e);
    }
    if (o.timeCode && (e = asio->future(kAsioEnableTimeCodeRead, nullptr)) != ASE_SUCCESS)
        return Fail(r, "kAsioEnableTimeCodeRead", e);
    if ((e = asio->getSampleRate(&r.sampleRate)) != ASE_OK) return Fail(r, "getSampleRate", e);
    ASIOClockSource clocks[8] = {};
    LONG clockCount = 8;
    // clockCount goes in as the room of 8 and comes back as the count; names are cut at 31
    // characters.
    if (asio->getClockSources(clocks, &clockCount) == ASE_OK)
        for (LONG i = 0; i < clockCount && i < 8; ++i) {
            clocks[i].name[31] = 0;
            r.clockSources.push_back(clocks[i].name);
        }
    // Inputs are queried before outputs, so `channels` lists every input first.
    for (int input = 1; input >= 0; --input) {
        LONG count = input ? r.inputChannels : r.outputChannels;
        for (LONG c = 0; c < count; ++c) {
            ASIOChannelInfo info = {};
            info.channel = c;
            info.isInput = input ? ASIOTrue : ASIOFalse;
            if ((e = asio->getChannelInfo(&info)) != ASE_OK) return Fail(r, "getChannelInfo", e);
            info.name[31] = 0;
            r.channels.push_back({c, input != 0, info.isActive == ASIOTrue, info.type, info.name});
        }
    }

    HostRun run;
    run.options = &o;
    run.report = &r;
    run.asio = asio;
    run.ticksPerSecond = TicksPerSecond();
    run.rate = r.sampleRate;
    // A negative count means all channels; any other count is capped at what the driver has.
    r.activeInputs = o.inputs < 0 ? r.inputChannels : std::min(o.inputs, r.inputChannels);
    r.activeOutputs = o.outputs < 0 ? r.outputChannels : std::min(o.outputs, r.outputChannels);
    for (LONG c = 0; c < r.activeInputs; ++c) run.infos.push_back({ASIOTrue, c, {nullptr, nullptr}});
    for (LONG c = 0; c < r.activeOutputs; ++c) run.infos.push_back({ASIOFalse, c, {nullptr, nullptr}});
    // Looks up each buffer's type in the channel list, keeping `types` parallel to `infos`. A
    // channel with no entry ends the walk before buffers are created.
    for (const ASIOBufferInfo &b : run.infos)
        for (const AsioChannelReport &c : r.channels)
            if (c.input == (b.isInput == ASIOTrue) && c.channel == b.channelNum) run.types.push_back(c.type);
    if (run.types.size() != run.infos.size()) return r.errors.push_back("channel info missing for a channel");
    for (size_t i = 0; i < run.infos.size(); ++i) {
        (run.infos[i].isInput ? r.inputType : r.outputType) = run.types[i];
        if (!SampleBytes(run.types[i])) return r.errors.push_back("sample type " + std::to_string(run.types[i]) + " unknown");
    }
    r.bufferSize = o.bufferSize > 0 ? o.bufferSize : r.preferredSize;
    run.frames = r.bufferSize;

    ASIOCallbacks callbacks = {BufferSwitch, SampleRateDidChange, AsioMessage, BufferSwitchTimeInfo};
    {
        // The run is registered before createBuffers, so callbacks from that point on find it. The
        // guard is declared after `run`, so it is destroyed first and removes the entry on every
        // return before `run` goes away.
        std::lock_guard<std::mutex> g(g_runsLock);
        g_runs[GetCurrentProcessId()] = &run;
    }
    struct Unregister {
        ~Unregister()
        {
            std::lock_guard<std::mutex> g(g_runsLock);
            g_runs.erase(GetCurrentProcessId());
        }
    } unregister;

    if (o.beforeCreateBuffers) o.beforeCreateBuffers(asio, run.infos.data(), LONG(run.infos.size()), r.bufferSize);
    r.createBuffersResult = asio->createBuffers(run.infos.data(), LONG(run.infos.size()), r.bufferSize, &callbacks);
    if (r.createBuffersResult != ASE_OK) return Fail(r, "createBuffers", r.createBuffersResult);
    // A failed getLatencies is recorded, but streaming still goes ahead.
    if ((r.latencyResult = asio->getLatencies(&r.inputLatency, &r.outputLatency)) != ASE_OK)
        Fail(r, "getLatencies", r.latencyResult);
    // Both halves hold silence until the first switch fills one.
    for (size_t i = 0; i < run.infos.size(); ++i)
        for (int h = 0; h < 2; ++h)
            if (run.infos[i].buffers[h] && !run.infos[i].isInput) {
                // Output halves start as silence, so nothing left over plays before the first
                // switch fills a half. DSD buffers are left as the driver gave them.
                if (!IsDsd(run.types[i])) std::memset(run.infos[i].buffers[h], 0, BufferBytes(run.types[i], run.frames));
            } else if (!run.infos[i].buffers[h]) {
                r.errors.push_back("createBuffers left a buffer pointer empty");
            }
    // outputReady is probed once, before start. The switch calls it when asked to and it either
    // answered ASE_OK or was not probed.
    if (o.probeOutputReady) r.outputReadySupported = asio->outputReady() == ASE_OK;
    run.callOutputReady = o.outputReady && (r.outputReadySupported || !o.probeOutputReady);

    LONGLONG started = NowTicks();
    r.startResult = asio->start();
    if (r.startResult != ASE_OK) {
        Fail(r, "start", r.startResult);
    } else {
        // Sleeps in chunks of progressSeconds, or all at once when that is not set, calling the
        // hooks after each chunk. For 10 seconds in steps of 3, the chunks are 3, 3, 3 and 1.
        double step = o.progressSeconds > 0 ? o.progressSeconds : o.seconds;
        double done = 0;
        while (done < o.seconds) {
            double chunk = std::min(step, o.seconds - done);
            Sleep(DWORD(chunk * 1000.0 + 0.5));
            done += chunk;
            double elapsed = double(NowTicks() - started) / run.ticksPerSecond;
            if (o.progress) o.progress(elapsed, run.outputFrames.load());
            if (o.whileStreaming) o.whileStreaming(asio, elapsed);
        }
        r.stopResult = asio->stop();
        r.streamedSeconds = double(NowTicks() - started) / run.ticksPerSecond;
        if (r.stopResult != ASE_OK) Fail(r, "stop", r.stopResult);
    }
    // disposeBuffers is called even after a failed start, because the buffers were created.
    r.disposeResult = asio->disposeBuffers();
    if (r.disposeResult != ASE_OK) Fail(r, "disposeBuffers", r.disposeResult);
    r.switches = run.switches.load();
    r.outputFrames = run.outputFrames.load();
    r.inputFrames = r.activeInputs ? run.inputFrames : 0;
    if (r.startResult == ASE_OK && r.switches == 0) r.errors.push_back("no buffer switch while started");
    // When a mismatch was already reported, "never arrived" is not added as a second error.
    if (o.capture != AsioCaptureCheck::None && r.activeInputs && r.switches && !r.captureAligned &&
        run.mismatchNoted == false)
        r.errors.push_back("capture: the expected signal never arrived");
    if (r.resetRequests) r.errors.push_back("the driver asked for a reset " + std::to_string(r.resetRequests) + " time(s)");
}

}  // namespace

// The phase restarts every 48000 frames, which keeps the sin argument small. Since 997 is a whole
// number of cycles per 48000 frames, the restart lands on the same phase. An amplitude of 8192 out
// of 32768 is a quarter, about −12 dB. Frame 0 on channel 0 gives 0x0001; on channel 1 it gives
// tone 0x2000 and counter 65, so 0x2041.
int16_t AsioTestSignal(uint64_t frame, LONG channel)
{
    // A 997 Hz tone at -12 dBFS at 48 kHz frame spacing, each channel a quarter turn on, with the
    // frame counter in the low byte (1 at frame 0, so the signal starts with sound).
    static const double kStep = 2.0 * 3.14159265358979323846 * 997.0 / 48000.0;
    double phase = kStep * double(frame % 48000) + 1.5707963267948966 * double(channel);
    int32_t tone = int32_t(std::lround(std::sin(phase) * 8192.0)) & ~0xFF;
    int32_t counter = int32_t((frame + 1 + uint64_t(channel) * 64) & 0xFF);
    return int16_t(tone | counter);
}

// Places the 16-bit signal at the top of a `bits`-wide sample; `bits` must be at least 16. For 24
// bits, 0x2041 becomes 0x204100.
int32_t AsioTestSignalAtDevice(uint64_t frame, LONG channel, uint32_t bits)
{
    return int32_t(uint32_t(int32_t(AsioTestSignal(frame, channel))) << (bits - 16));
}

// Lists every subkey of SOFTWARE\ASIO, including those whose values cannot be read. clsidValid
// requires a CLSID that parses, and only then is the server path read from the class's
// InprocServer32 default value. A name of 256 characters or more ends the listing, because the
// enumeration then fails.
std::vector<AsioDriverEntry> ListAsioDrivers()
{
    std::vector<AsioDriverEntry> list;
    HKEY asioKey;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO", 0, KEY_READ, &asioKey) != ERROR_SUCCESS) return list;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD chars = 256;
        if (RegEnumKeyExW(asioKey, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        AsioDriverEntry e;
        e.name.assign(name, chars);
        HKEY key;
        if (RegOpenKeyExW(asioKey, name, 0, KEY_READ, &key) == ERROR_SUCCESS) {
            e.clsidText = ReadText(key, u"CLSID");
            e.description = ReadText(key, u"Description");
            RegCloseKey(key);
        }
        e.clsidValid = !e.clsidText.empty() && SUCCEEDED(CLSIDFromString(e.clsidText.c_str(), &e.clsid));
        if (e.clsidValid) {
            std::u16string sub = u"CLSID\\" + e.clsidText + u"\\InprocServer32";
            if (RegOpenKeyExW(HKEY_CLASSES_ROOT, sub.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
                e.serverPath = ReadText(key, nullptr);
                RegCloseKey(key);
            }
        }
        list.push_back(std::move(e));
    }
    RegCloseKey(asioKey);
    return list;
}

// Writes the ASIO key's CLSID and Description. An empty serverPath stops there, with no class key
// written. Otherwise the class's default value becomes the description, and its InprocServer32
// receives the path and threading model "Apartment". Any failure answers false and leaves the
// earlier writes in place.
bool RegisterAsioDriverKey(const std::u16string &name, const CLSID &clsid, const std::u16string &description,
                           const std::u16string &serverPath)
{
    WCHAR text[40];
    if (!StringFromGUID2(clsid, text, 40)) return false;
    std::u16string clsidText = text;
    HKEY key;
    std::u16string path = u"SOFTWARE\\ASIO\\" + name;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    bool ok = WriteText(key, u"CLSID", clsidText) && WriteText(key, u"Description", description);
    RegCloseKey(key);
    if (!ok || serverPath.empty()) return ok;
    path = u"CLSID\\" + clsidText;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    ok = WriteText(key, nullptr, description);
    RegCloseKey(key);
    path += u"\\InprocServer32";
    if (!ok || RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                               nullptr) != ERROR_SUCCESS)
        return false;
    ok = WriteText(key, nullptr, serverPath) && WriteText(key, u"ThreadingModel", u"Apartment");
    RegCloseKey(key);
    return ok;
}

// Takes the first listed driver whose name matches without regard to ASCII case, or the first
// listed at all when no name is given. COM is initialised with the options' model, and
// CoUninitialize is called only when that succeeded. S_FALSE counts as success and needs the
// matching call as well.
AsioHostReport RunAsioHost(const AsioHostOptions &options)
{
    AsioHostReport r;
    std::vector<AsioDriverEntry> list = ListAsioDrivers();
    for (const AsioDriverEntry &e : list)
        if (options.driverName.empty() || EqualNoCase(e.name, options.driverName)) {
            r.driver = e;
            r.found = true;
            break;
        }
    if (!r.found) {
        r.errors.push_back(options.driverName.empty() ? "no driver under SOFTWARE\\ASIO"
                                                      : "no driver \"" + Narrow(options.driverName) +
                                                            "\" under SOFTWARE\\ASIO");
        return r;
    }
    if (!r.driver.clsidValid) {
        r.errors.push_back("the driver's \"CLSID\" value is missing or malformed");
        return r;
    }
    r.coInitResult = CoInitializeEx(nullptr, options.coInit);
    IASIO *asio = nullptr;
    // The class id is passed again as the interface id, the way ASIO hosts ask for the driver
    // object.
    r.createResult = CoCreateInstance(r.driver.clsid, nullptr, CLSCTX_INPROC_SERVER, r.driver.clsid,
                                      reinterpret_cast<void **>(&asio));
    if (FAILED(r.createResult) || !asio) {
        char text[80];
        std::snprintf(text, sizeof text, "CoCreateInstance failed: 0x%08X", (unsigned)r.createResult);
        r.errors.push_back(text);
    } else {
        Walk(asio, options, r);
        // Walk holds no reference of its own, so this Release is expected to answer 0.
        r.releaseCount = asio->Release();
        if (r.releaseCount != 0) r.errors.push_back("Release left " + std::to_string(r.releaseCount) + " reference(s)");
    }
    if (SUCCEEDED(r.coInitResult)) CoUninitialize();
    return r;
}

// Runs the host on a thread of its own inside the given process, and joins it before returning.
// The report is captured by reference, which remains valid because the join happens before this
// function returns.
AsioHostReport RunAsioHostIn(standin::Process *process, const AsioHostOptions &options)
{
    AsioHostReport report;
    PKTHREAD thread = standin::StartThread("asio host", [&] {
        standin::ProcessScope scope(process);
        report = RunAsioHost(options);
    });
    standin::JoinThread(thread);
    return report;
}

AsioHostReport RunAsioHostProcess(const AsioHostOptions &options)
{
    standin::ProcessOptions po;
    // A WOW64 host gets its image path under Program Files (x86); the path is the only difference
    // besides the wow64 flag.
    po.imagePath = options.wow64 ? u"C:\\Program Files (x86)\\Host\\asiohost.exe" : u"C:\\Program Files\\Host\\asiohost.exe";
    po.wow64 = options.wow64;
    standin::Process *process = standin::CreateUserProcess(po);
    AsioHostReport report = RunAsioHostIn(process, options);
    standin::EndUserProcess(process);
    return report;
}

// Four summary lines, followed by one line per error. Each summary line is cut at 399 characters
// by the buffer.
std::string AsioHostReport::Describe() const
{
    std::string s;
    char line[400];
    std::snprintf(line, sizeof line, "driver \"%s\" (%s) %s, name \"%s\" version %d, init %s%s%s\n",
                  Narrow(driver.name).c_str(), Narrow(driver.clsidText).c_str(), Narrow(driver.serverPath).c_str(),
                  driverName.c_str(), (int)driverVersion, initResult == ASIOTrue ? "ok" : "failed",
                  errorMessage.empty() ? "" : ", message: ", errorMessage.c_str());
    s += line;
    std::snprintf(line, sizeof line,
                  "channels %d in / %d out (active %d / %d, %s / %s), buffer %d (min %d max %d preferred %d "
                  "granularity %d), rate %.0f\n",
                  (int)inputChannels, (int)outputChannels, (int)activeInputs, (int)activeOutputs, TypeName(inputType),
                  TypeName(outputType), (int)bufferSize, (int)minSize, (int)maxSize, (int)preferredSize,
                  (int)granularity, sampleRate);
    s += line;
    std::snprintf(line, sizeof line,
                  "latencies reported %d in / %d out; switches %llu (time info %llu), %.3f s streamed, frames out "
                  "%llu, in %llu (checked %llu from signal frame %llu, errors %llu, slips %llu), round trip measured "
                  "%lld\n",
                  (int)inputLatency, (int)outputLatency, (unsigned long long)switches,
                  (unsigned long long)timeInfoSwitches, streamedSeconds, (unsigned long long)outputFrames,
                  (unsigned long long)inputFrames, (unsigned long long)inputFramesChecked,
                  (unsigned long long)captureFirstSignalFrame, (unsigned long long)captureErrors,
                  (unsigned long long)captureSlips, (long long)measuredRoundTrip);
    s += line;
    std::snprintf(line, sizeof line,
                  "glitches %llu (position %llu, late switches %llu, max gap %.2f ms, overloads %llu), resets %llu\n",
                  (unsigned long long)Glitches(), (unsigned long long)positionGlitches,
                  (unsigned long long)lateSwitches, maxSwitchGapMs, (unsigned long long)overloads,
                  (unsigned long long)resetRequests);
    s += line;
    for (const std::string &e : errors) s += "error: " + e + "\n";
    return s;
}

}  // namespace sim
