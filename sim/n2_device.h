// Profiles of the KESTRAVO N-2 and the simulated device that plays them: USB Audio 2.0 (bulk
// "Tessara" function and isochronous function) and USB Audio 1.0 behaviour, the package's vendor
// requests, a bounded device FIFO consumed at the device clock, capture at the clock (test signal
// or loopback), explicit or implicit feedback with clock drift, and USB MIDI.
//
//   auto dev = sim::N2Device::Create(sim::N2Profile::BulkSuperSpeed());
//   PDEVICE_OBJECT pdo = dev->Plug();          // or standin::UsbCreatePdo(dev) for a bare PDO
//   ... dev->RenderStats().underruns, dev->DecodeRender(), dev->Requests() ...
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "sim/device_ids.h"
#include "sim/sim_device.h"

namespace sim {

// Interface numbers, endpoint addresses and entity ids every profile uses.
namespace n2 {
inline constexpr uint8_t kControlInterface = 0;
inline constexpr uint8_t kRenderEndpoint = 0x01;
inline constexpr uint8_t kFeedbackEndpoint = 0x81;
inline constexpr uint8_t kCaptureEndpoint = 0x82;
inline constexpr uint8_t kMidiOutEndpoint = 0x03;
inline constexpr uint8_t kMidiInEndpoint = 0x83;
// UAC2 clocks. Profiles with a clock selector (the bulk ones) put four clock sources behind it,
// selector pins 1..4 in this order; a profile without a selector has the single source
// kClockInternal.
inline constexpr uint8_t kClockInternal = 0x29;
inline constexpr uint8_t kClockSelector = 0x24;
inline constexpr uint8_t kClockInternalA = 37;  // internal, programmable
inline constexpr uint8_t kClockInternalB = 38;  // internal, programmable
inline constexpr uint8_t kClockExternalA = 39;  // external (word clock)
inline constexpr uint8_t kClockExternalB = 40;  // external (S/PDIF)
inline constexpr uint8_t kSelectorClocks[4] = {kClockInternalA, kClockInternalB, kClockExternalA, kClockExternalB};
inline constexpr uint8_t kRenderInputTerminal = 0x02;   // USB streaming
inline constexpr uint8_t kRenderFeatureUnit = 0x0A;
inline constexpr uint8_t kRenderOutputTerminal = 0x14;  // speaker
inline constexpr uint8_t kCaptureInputTerminal = 0x01;  // line in
inline constexpr uint8_t kCaptureFeatureUnit = 0x0B;
inline constexpr uint8_t kCaptureOutputTerminal = 0x16; // USB streaming
inline constexpr uint8_t kVendorRequestDsdMode = 0;      // interface: wValue 1 native DSD, 0 PCM
inline constexpr uint8_t kVendorRequestTransferMode = 1; // device: wValue 0..4
inline constexpr uint32_t kFirstDsdRate = 2822400;       // rates from here on are DSD bit rates
}  // namespace n2

enum class AudioClass { Uac1, Uac2 };
enum class Transport { Bulk, Isochronous };
enum class Feedback { None, Explicit, Implicit };
enum class CaptureSource { TestSignal, Loopback };

// One alternate setting of a streaming interface (alternate n = formats[n-1]).
struct AltFormat {
    uint8_t bits = 24;
    uint8_t subslotBytes = 4;
};

struct N2Profile {
    std::string name;
    standin::UsbSpeed speed = standin::UsbSpeed::High;
    uint16_t vendorId = DeviceVendorA;
    uint16_t productId = DeviceModelC;
    uint16_t bcdDevice = 0x0100;
    std::u16string manufacturer = u"QMB,Inc.";
    std::u16string product = u"KESTRAVO N-2";
    std::u16string serial = u"N2SIM0001";  // empty: no serial-number string
    AudioClass audioClass = AudioClass::Uac2;
    Transport transport = Transport::Bulk;
    bool render = true;
    bool capture = true;
    uint8_t renderChannels = 2;
    uint8_t captureChannels = 2;
    std::vector<AltFormat> formats = {{16, 2}, {24, 3}, {32, 4}};
    std::vector<uint32_t> rates = {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000};
    std::vector<uint32_t> dsdRates = {2822400, 5644800, 11289600};
    bool dsdNative = true;              // answers vendor request 0
    bool midi = false;                  // USB MIDI 1.0 streaming interface placed last
    bool midiFirst = false;             // the MIDI interface before the audio-streaming interfaces
    uint8_t midiInCables = 1;           // embedded MIDI IN jacks: cables from the host (OUT endpoint)
    uint8_t midiOutCables = 1;          // embedded MIDI OUT jacks: cables to the host (IN endpoint)
    bool clockSelector = true;          // kSelectorClocks behind kClockSelector (UAC2)
    bool externalClockValid = true;     // initial validity of the external sources
    Feedback feedback = Feedback::None; // isochronous render
    bool uac1Continuous = false;        // UAC1: continuous range rates.front()..rates.back()
    uint8_t audioControlClass = 0xFF;   // bulk function: 0xFF, or 1 with MIDI
    uint8_t streamingClass = 0xFF;
    double driftPpm = 0;                // device clock against the bus clock
    uint32_t fifoMs = 8;                // render FIFO depth at the current rate and format (0: fifoBytes)
    uint32_t fifoBytes = 0;             // with fifoMs 0: a render FIFO of this many bytes behind an endpoint
                                        // buffer that holds what plays in one microframe (the bus's service
                                        // interval), so the device takes data just ahead of playing it
    uint32_t primeMs = 2;               // FIFO level at which playback starts
    uint32_t captureBacklogMs = 8;      // bulk capture the device keeps while the host does not read
    bool captureBurstEnds = true;       // bulk capture: a burst of whole packets that empties the device ends
                                        // with a zero-length packet, so a transfer completes with the packets
                                        // the device had
    uint8_t highSpeedChannelsAbove100k = 0;  // streams this many channels at high speed from 100 kHz (0: all)
    bool uac1CaptureRateControl = true; // UAC1 capture endpoint declares the sampling-frequency control
    bool packetHeader = false;          // isochronous OUT packets carry a 4-byte byte count before the audio

    // The bulk ("Tessara") function, UAC2 class-specific descriptors on vendor-class interfaces.
    static N2Profile BulkSuperSpeed();
    static N2Profile BulkHighSpeed();
    // The same with a USB MIDI 1.0 streaming interface last (audio-control class 1).
    static N2Profile BulkMidi(standin::UsbSpeed speed = standin::UsbSpeed::High);
    // The MIDI function with the MIDI interface ahead of the audio-streaming interfaces, and
    // the given numbers of cables in each direction.
    static N2Profile BulkMidiFirst(uint8_t inCables = 2, uint8_t outCables = 2,
                                   standin::UsbSpeed speed = standin::UsbSpeed::High);
    // A bulk function whose terminals use the single clock source kClockInternal (no selector).
    static N2Profile BulkSingleClock(standin::UsbSpeed speed = standin::UsbSpeed::High);
    // Isochronous UAC2 function: asynchronous render with explicit feedback.
    static N2Profile IsoDuplex(standin::UsbSpeed speed = standin::UsbSpeed::High);
    static N2Profile IsoRenderOnly(standin::UsbSpeed speed = standin::UsbSpeed::High);
    // Capture data endpoint marked implicit feedback; render without a feedback endpoint.
    static N2Profile IsoImplicitFeedback(standin::UsbSpeed speed = standin::UsbSpeed::High);
    // Render-only isochronous function of vendor class without feedback whose OUT packets each
    // start with a 4-byte little-endian byte count (DeviceModelD).
    static N2Profile IsoPacketHeader(standin::UsbSpeed speed = standin::UsbSpeed::High);
    // USB Audio 1.0 at full speed: feature unit, discrete (or continuous) rates, endpoint
    // sampling-frequency control.
    static N2Profile Uac1(bool continuousRates = false);
};

// The descriptors a profile describes.
Bytes BuildDeviceDescriptor(const N2Profile &profile);
Bytes BuildConfigurationDescriptor(const N2Profile &profile);

struct StreamFormat {
    uint8_t channels = 0;
    uint8_t subslotBytes = 0;
    uint8_t bits = 0;
    uint32_t rate = 0;  // frames per second of the stream (a DSD rate counts 32 bits per frame)
    uint32_t FrameBytes() const { return uint32_t(channels) * subslotBytes; }
};

// Counters as of the device's last bus activity.
struct StreamStats {
    uint64_t framesConsumed = 0;  // render: played from the FIFO; capture: produced
    uint64_t underruns = 0;       // render: frames that were due while the FIFO was empty
    uint64_t overruns = 0;        // render: bytes refused by a full FIFO; capture: frames dropped
    uint64_t fifoBytes = 0;       // current render FIFO level / capture backlog
    uint64_t fifoCapacity = 0;
    uint64_t malformed = 0;       // render packets whose header did not match their length
    bool running = false;         // render: playing from the FIFO
};

class N2Device : public SimDevice {
public:
    static std::shared_ptr<N2Device> Create(const N2Profile &profile);
    explicit N2Device(const N2Profile &profile);

    const N2Profile &Profile() const { return profile_; }
    uint8_t RenderInterface() const { return renderInterface_; }    // 0xFF when none
    uint8_t CaptureInterface() const { return captureInterface_; }  // 0xFF when none
    uint8_t MidiInterface() const { return midiInterface_; }        // 0xFF when none

    // Current device state
    uint32_t SampleRate(bool capture = false) const;  // rate of the clock behind that direction
    uint8_t SelectedClockInput() const;               // 1-based selector pin
    uint8_t StreamingClock() const;                   // id of the clock source behind the streams
    bool DsdNative(uint8_t interfaceNumber) const;
    uint16_t TransferMode() const;
    bool Mute(uint8_t unit, uint8_t channel) const;
    int16_t Volume(uint8_t unit, uint8_t channel) const;
    StreamFormat RenderFormat() const;
    StreamFormat CaptureFormat() const;
    StreamStats RenderStats() const;
    StreamStats CaptureStats() const;

    // Behaviour knobs
    void SetDriftPpm(double ppm);
    void SetCaptureSource(CaptureSource source);
    void SetClockValid(uint8_t clockId, bool valid);
    // Bulk capture sends whole frames per packet: each wMaxPacketSize packet carries the frames that
    // fit in it, the rest of the packet is zero padding.
    // The next `count` bulk capture transfers end early: `wholeBytes` of the transfer in that packet
    // layout (a last partial packet holds the whole frames that fit), followed by `strayBytes` of
    // noise in a short packet (the frames not sent stay in the device).
    void ShortenCapture(uint32_t wholeBytes, uint32_t strayBytes, int count = 1);
    // MIDI: event packets for the IN endpoint; what the OUT endpoint received.
    void QueueMidiIn(const Bytes &packets);
    Bytes MidiOut() const;

    // The render data as received, decoded per the alternate setting active when each byte
    // arrived: samples right-justified and sign-extended to 32 bits, interleaved.
    struct Decoded {
        StreamFormat format;
        std::vector<int32_t> samples;
        LONGLONG firstAt = 0;  // machine time its first byte arrived
    };
    std::vector<Decoded> DecodeRender() const;
    // The audio bytes of every render OUT packet taken while a streaming alternate was active, in
    // order, empty packets included (a packet header is not counted).
    std::vector<uint32_t> RenderPackets() const;
    // The known test signal the capture side produces: sample of `frame` and `channel`,
    // right-justified in `bits`.
    static int32_t TestSample(uint64_t frame, uint32_t channel, uint32_t bits);
    // `frames` frames of the test signal from frame `first`, packed as the device sends them.
    static void MakeTestFrames(uint8_t *out, uint64_t first, uint64_t frames, uint32_t channels, uint32_t bits,
                               uint32_t subslotBytes);

protected:
    USBD_STATUS OnRequest(const standin::UsbSetup &setup, UCHAR *data, ULONG &length, LONGLONG now) override;
    USBD_STATUS OnBulkOut(uint8_t endpoint, const UCHAR *data, ULONG length, ULONG &taken, LONGLONG now) override;
    USBD_STATUS OnBulkIn(uint8_t endpoint, UCHAR *data, ULONG length, ULONG &given, LONGLONG now) override;
    bool OnBulkInEnded(uint8_t endpoint) override;
    LONGLONG OnBulkForecast(uint8_t endpoint, ULONG pendingBytes, LONGLONG from) const override;
    USBD_STATUS OnIsoOut(uint8_t endpoint, const UCHAR *data, ULONG length, ULONGLONG microframe,
                         LONGLONG now) override;
    USBD_STATUS OnIsoIn(uint8_t endpoint, UCHAR *data, ULONG maxLength, ULONG &length, ULONGLONG microframe,
                        LONGLONG now) override;
    void OnAlternateChanged(uint8_t interfaceNumber, uint8_t alternate, LONGLONG now) override;

private:
    // A byte FIFO of fixed capacity.
    struct Ring {
        std::vector<uint8_t> buf;
        size_t head = 0;
        size_t size = 0;
        void Reset(size_t capacity);
        size_t Free() const { return buf.size() - size; }
        void Push(const uint8_t *data, size_t n);
        size_t Pop(uint8_t *out, size_t n);  // out may be null
    };
    struct Stream {
        bool capture = false;
        uint8_t interfaceNumber = 0xFF;
        uint8_t alternate = 0;
        StreamFormat format;
        bool active = false;
        LONGLONG startTime = 0;      // when the clock started counting for this stream
        uint64_t framesDone = 0;     // consumed (render) or produced (capture) since startTime
        Ring fifo;                   // render FIFO / capture backlog
        uint64_t capacity = 0;
        uint64_t prime = 0;
        bool running = false;
        StreamStats stats;
        uint64_t signalFrame = 0;    // next test-signal frame
        double isoAccumulator = 0;   // capture frames owed to the next packet
        ULONGLONG lastMicroframe = 0;
        bool haveMicroframe = false;
    };
    struct Segment {
        StreamFormat format;
        RecordLog<uint8_t> bytes;
        LONGLONG firstAt = 0;
    };

    USBD_STATUS Uac2Request(const standin::UsbSetup &setup, UCHAR *data, ULONG &length);
    USBD_STATUS Uac1Request(const standin::UsbSetup &setup, UCHAR *data, ULONG &length);
    USBD_STATUS VendorRequest(const standin::UsbSetup &setup, UCHAR *data, ULONG &length);
    uint32_t &ClockRate(uint8_t clockId);
    uint8_t ClockOf(bool capture) const;
    double DeviceFramesPerSecond(const Stream &s) const;
    void AdvanceRender(LONGLONG now);
    void AdvanceCapture(LONGLONG now);
    void StartStream(Stream &s, LONGLONG now);
    // A loop back's silence up to the capture frame in which a starting render's first frame sounds.
    void AlignLoopback(LONGLONG now);
    void ProduceCapture(uint64_t frames);
    void SkipCaptureFrames(uint64_t frames);  // the signal goes on past frames nobody makes
    StreamFormat FormatOf(bool capture, uint8_t alternate) const;
    void RecordRender(const UCHAR *data, ULONG length, LONGLONG now);
    void WriteCaptureFrames(uint8_t *out, uint64_t frames);
    uint64_t FramesAt(const Stream &s, LONGLONG now) const;

    N2Profile profile_;
    uint8_t renderInterface_ = 0xFF;
    uint8_t captureInterface_ = 0xFF;
    uint8_t midiInterface_ = 0xFF;
    std::map<uint8_t, uint32_t> clockRates_;
    std::map<uint8_t, bool> clockValid_;
    uint8_t selectorPin_ = 1;
    std::map<uint8_t, bool> dsd_;
    uint16_t transferMode_ = 0;
    std::map<std::pair<uint8_t, uint8_t>, bool> mute_;
    std::map<std::pair<uint8_t, uint8_t>, int16_t> volume_;
    uint32_t endpointRate_ = 0;  // UAC1 sampling frequency control
    Stream render_;
    Stream capture_;
    CaptureSource captureSource_ = CaptureSource::TestSignal;
    uint32_t shortWhole_ = 0;
    uint32_t shortStray_ = 0;
    int shortCount_ = 0;
    bool captureEndOwed_ = false;  // a zero-length packet follows the capture packets just sent
    Ring loopback_;
    std::vector<Segment> rendered_;
    RecordLog<uint32_t> renderPackets_;
    Bytes midiOut_;
    std::deque<uint8_t> midiIn_;
    std::vector<uint8_t> scratch_, convert_;  // kept between calls: no allocation per microframe
};

// Writes interleaved samples (right-justified in `bits`) as a PCM WAV file.
bool WriteWav(const std::string &path, const std::vector<int32_t> &samples, uint32_t channels, uint32_t rate,
              uint32_t bits);

}  // namespace sim
