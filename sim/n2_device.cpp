/*
 * Simulates a USB audio device, shaped by a profile, for driver tests: it builds the device and
 * configuration descriptors, answers vendor and audio-class control requests, and moves audio
 * through bulk or isochronous endpoints against a simulated clock. Render bytes enter a per-stream
 * FIFO ring and are consumed at the stream's sample rate, skewed by a drift in ppm, whenever a bus
 * call advances time. Capture frames come from a deterministic test signal or from a loopback ring
 * fed by played render frames. Alternate-setting changes reset a stream's format, FIFO and timing;
 * clock, selector, mute and volume state live in maps keyed by entity, and the public accessors
 * take the device lock.
 */
#include "sim/n2_device.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "sim/usb_descriptors.h"

namespace sim {

using standin::UsbSetup;
using standin::UsbSpeed;
using namespace n2;

// ---- profiles --------------------------------------------------------------------------------

N2Profile N2Profile::BulkSuperSpeed()
{
    // The bulk baseline the other bulk profiles start from; fields not set here keep the profile's
    // defaults.
    N2Profile p;
    p.name = "bulk-superspeed";
    p.speed = UsbSpeed::Super;
    p.vendorId = DeviceVendorB;
    p.productId = DeviceModelI;
    // The bulk device takes render data just ahead of playing it: the FIFO of 32 bytes its driver
    // reports, behind an endpoint buffer for one bus service interval. Windows and ASIO data go a
    // small margin ahead of the play position.
    p.fifoMs = 0;
    // With fifoMs 0, OnAlternateChanged sizes the render FIFO from fifoBytes plus one microframe
    // of frames instead of from milliseconds.
    p.fifoBytes = 32;
    // Rendering starts once 1 ms of frames is buffered, e.g. 48 frames at 48000 Hz.
    p.primeMs = 1;
    return p;
}

N2Profile N2Profile::BulkHighSpeed()
{
    N2Profile p = BulkSuperSpeed();
    p.name = "bulk-highspeed";
    p.speed = UsbSpeed::High;
    return p;
}

N2Profile N2Profile::BulkMidi(UsbSpeed speed)
{
    N2Profile p = BulkSuperSpeed();
    p.name = "bulk-midi";
    p.speed = speed;
    p.midi = true;
    p.audioControlClass = 1;
    return p;
}

N2Profile N2Profile::BulkMidiFirst(uint8_t inCables, uint8_t outCables, UsbSpeed speed)
{
    N2Profile p = BulkMidi(speed);
    p.name = "bulk-midi-first";
    // midiFirst puts the MIDI interface right after the control interface, ahead of render and
    // capture, both in the descriptor and in the constructor's interface numbers.
    p.midiFirst = true;
    p.midiInCables = inCables;
    p.midiOutCables = outCables;
    return p;
}

N2Profile N2Profile::BulkSingleClock(UsbSpeed speed)
{
    N2Profile p = BulkSuperSpeed();
    p.name = "bulk-single-clock";
    p.speed = speed;
    // Without the selector only the single internal clock exists, in the descriptor and in the
    // constructor's clock maps.
    p.clockSelector = false;
    return p;
}

N2Profile N2Profile::IsoDuplex(UsbSpeed speed)
{
    N2Profile p;
    p.name = "iso-duplex";
    p.speed = speed;
    p.vendorId = DeviceVendorA;
    p.productId = DeviceModelB;
    p.transport = Transport::Isochronous;
    p.audioControlClass = 1;
    p.streamingClass = 1;
    p.clockSelector = false;
    p.feedback = Feedback::Explicit;
    // Each entry becomes one streaming alternate setting, numbered from 1 in this order; FormatOf
    // reads it back with alternate - 1.
    p.formats = {{16, 2}, {24, 3}, {32, 4}};
    p.dsdRates = {};
    p.dsdNative = false;
    // MaxFrameRate takes the largest rate listed here, so this list also sets every isochronous
    // packet size.
    if (speed == UsbSpeed::Full)
        p.rates = {44100, 48000, 88200, 96000};
    else
        p.rates = {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};
    return p;
}

N2Profile N2Profile::IsoRenderOnly(UsbSpeed speed)
{
    N2Profile p = IsoDuplex(speed);
    p.name = "iso-render";
    // Without capture no capture terminals or interface are described, and the render interface
    // takes the first number after the control interface.
    p.capture = false;
    return p;
}

N2Profile N2Profile::IsoImplicitFeedback(UsbSpeed speed)
{
    N2Profile p = IsoDuplex(speed);
    p.name = "iso-implicit";
    // Implicit feedback marks the capture endpoint as feedback data and leaves the render
    // alternates without a separate feedback endpoint.
    p.feedback = Feedback::Implicit;
    return p;
}

N2Profile N2Profile::IsoPacketHeader(UsbSpeed speed)
{
    N2Profile p = IsoRenderOnly(speed);
    p.name = "iso-packet-header";
    p.productId = DeviceModelD;
    p.audioControlClass = 0xFF;
    p.streamingClass = 0xFF;
    p.feedback = Feedback::None;
    // Each render packet then begins with a 4-byte byte count that DataEndpoint adds to the packet
    // size and OnIsoOut checks and strips.
    p.packetHeader = true;
    return p;
}

N2Profile N2Profile::Uac1(bool continuousRates)
{
    N2Profile p;
    p.name = continuousRates ? "uac1-continuous" : "uac1";
    p.speed = UsbSpeed::Full;
    // A product of its own: the bulk driver's node serves DeviceModelI, this one is the
    // isochronous driver's.
    p.vendorId = DeviceVendorB;
    p.productId = DeviceModelB;
    p.audioClass = AudioClass::Uac1;
    p.transport = Transport::Isochronous;
    p.audioControlClass = 1;
    p.streamingClass = 1;
    p.clockSelector = false;
    p.feedback = Feedback::None;
    p.formats = {{16, 2}, {24, 3}};
    // In the continuous case the two rates bound a range rather than list choices: Uac1Request
    // then accepts any rate from 8000 to 48000.
    p.rates = continuousRates ? std::vector<uint32_t>{8000, 48000} : std::vector<uint32_t>{32000, 44100, 48000};
    p.uac1Continuous = continuousRates;
    p.dsdRates = {};
    p.dsdNative = false;
    return p;
}

// ---- descriptors -----------------------------------------------------------------------------

namespace {

// DSD rates count divided by 32 as frame rates, e.g. 2822400 gives 88200; an empty profile gives
// 0.
uint32_t MaxFrameRate(const N2Profile &p)
{
    uint32_t r = 0;
    for (uint32_t x : p.rates) r = std::max(r, x);
    for (uint32_t x : p.dsdRates) r = std::max(r, x / 32);
    return r;
}


bool SuperSpeed(const N2Profile &p) { return p.speed == UsbSpeed::Super; }
bool FullSpeed(const N2Profile &p) { return p.speed == UsbSpeed::Full; }

// The largest bulk packet each speed allows: 1024 at super speed, 64 at full speed, 512 at high
// speed.
uint16_t BulkPacket(const N2Profile &p) { return SuperSpeed(p) ? 1024 : FullSpeed(p) ? 64 : 512; }

// Bytes one isochronous service interval (1 ms at full speed, 125 us above) may carry.
uint32_t IsoBytesPerInterval(const N2Profile &p, uint8_t channels, uint8_t subslot)
{
    // One isochronous service interval is a 1 ms frame at full speed and a 125 us microframe above
    // it.
    uint32_t perSecond = FullSpeed(p) ? 1000 : 8000;
    // The rounded-up frames per interval plus one spare frame, e.g. 44100 Hz at high speed:
    // ceil(44100 / 8000) = 6, plus 1 = 7 frames; 2 channels of 3 bytes then give 42 bytes.
    uint32_t frames = (MaxFrameRate(p) + perSecond - 1) / perSecond + 1;
    return frames * channels * subslot;
}

// wMaxPacketSize with high-bandwidth transactions at high speed.
uint16_t IsoMaxPacket(const N2Profile &p, uint32_t bytes)
{
    // Full speed caps the packet at 1023 bytes; super speed, and high speed up to 1024 bytes, use
    // a single transaction, with super speed's full byte count passed to the companion descriptor.
    if (FullSpeed(p)) return uint16_t(std::min<uint32_t>(bytes, 1023));
    if (SuperSpeed(p) || bytes <= 1024) return uint16_t(std::min<uint32_t>(bytes, 1024));
    // Above 1024 bytes at high speed the bytes split over at most three transactions, their count
    // minus one stored from bit 11: e.g. 2500 bytes gives 3 transactions of 834 bytes, encoded as
    // (2 << 11) | 834 = 0x1342.
    uint32_t transactions = std::min<uint32_t>((bytes + 1023) / 1024, 3);
    uint32_t size = std::min<uint32_t>((bytes + transactions - 1) / transactions, 1024);
    return uint16_t(((transactions - 1) << 11) | size);
}

// Appends the endpoint descriptors of one alternate setting: bulk streams get one bulk endpoint at
// the speed's packet size whatever the format, isochronous streams a data endpoint sized for the
// format, and render a feedback endpoint when the profile uses explicit feedback.
void DataEndpoint(const N2Profile &p, std::vector<desc::Bytes> &out, uint8_t address, uint8_t channels,
                  const AltFormat &f, bool capture)
{
    if (p.transport == Transport::Bulk) {
        out.push_back(desc::Endpoint(address, USB_ENDPOINT_TYPE_BULK, BulkPacket(p), 0));
        if (SuperSpeed(p)) out.push_back(desc::SsCompanion(15, 0, 0));
        out.push_back(desc::uac2::AsEndpoint());
        return;
    }
    // Packet-header render packets carry 4 more bytes for the count OnIsoOut expects ahead of the
    // audio.
    uint32_t bytes = IsoBytesPerInterval(p, channels, f.subslotBytes) + (p.packetHeader && !capture ? 4 : 0);
    uint8_t attributes = USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_TYPE_ISOCHRONOUS_SYNCHRONIZATION_ASYNCHRONOUS;
    // UAC1 render is adaptive rather than asynchronous; UAC1 capture stays asynchronous.
    if (p.audioClass == AudioClass::Uac1 && !capture)
        attributes = USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_TYPE_ISOCHRONOUS_SYNCHRONIZATION_ADAPTIVE;
    if (capture && p.feedback == Feedback::Implicit)
        attributes |= USB_ENDPOINT_TYPE_ISOCHRONOUS_USAGE_IMPLICIT_FEEDBACK_DATA_ENDPOINT;
    // The data endpoint names the feedback endpoint only for render with explicit feedback; 0
    // means none.
    uint8_t synch = (!capture && p.feedback == Feedback::Explicit) ? kFeedbackEndpoint : 0;
    if (p.audioClass == AudioClass::Uac1) {
        out.push_back(desc::AudioEndpoint(address, attributes, IsoMaxPacket(p, bytes), 1, 0, synch));
        // UAC1 render always advertises its sampling-frequency control; capture does so only when
        // uac1CaptureRateControl is set.
        bool rateControl = capture ? p.uac1CaptureRateControl : true;
        out.push_back(desc::uac1::AsEndpoint(rateControl ? 0x01 : 0x00));
        return;
    }
    out.push_back(desc::Endpoint(address, attributes, IsoMaxPacket(p, bytes), 1));
    if (SuperSpeed(p)) out.push_back(desc::SsCompanion(uint8_t((bytes - 1) / 1024), 0, uint16_t(bytes)));
    out.push_back(desc::uac2::AsEndpoint());
    if (!capture && p.feedback == Feedback::Explicit) {
        // The feedback value is 3 bytes at full speed and 4 above, the sizes OnIsoIn writes; its
        // interval argument is 1 at full speed and 4 above.
        uint8_t fbSize = FullSpeed(p) ? 3 : 4;
        out.push_back(desc::Endpoint(kFeedbackEndpoint,
                                     USB_ENDPOINT_TYPE_ISOCHRONOUS |
                                         USB_ENDPOINT_TYPE_ISOCHRONOUS_USAGE_FEEDBACK_ENDPOINT,
                                     fbSize, FullSpeed(p) ? 1 : 4));
        if (SuperSpeed(p)) out.push_back(desc::SsCompanion(0, 0, fbSize));
    }
}

// Alternate 0 carries no endpoints; alternates 1 to n follow profile.formats in order, each with
// its class descriptors and then its endpoints.
void StreamingInterface(const N2Profile &p, std::vector<desc::Bytes> &out, uint8_t number, bool capture)
{
    uint8_t channels = capture ? p.captureChannels : p.renderChannels;
    uint8_t address = capture ? kCaptureEndpoint : kRenderEndpoint;
    uint8_t terminal = capture ? kCaptureOutputTerminal : kRenderInputTerminal;
    uint8_t protocol = p.audioClass == AudioClass::Uac2 ? 0x20 : 0x00;
    out.push_back(desc::Interface(number, 0, 0, p.streamingClass, 2, protocol));
    for (size_t i = 0; i < p.formats.size(); ++i) {
        const AltFormat &f = p.formats[i];
        // Under UAC2, render with explicit feedback declares two endpoints, data and feedback;
        // UAC1 never adds the feedback endpoint in DataEndpoint, so it declares one.
        bool explicitFb = !capture && p.feedback == Feedback::Explicit && p.audioClass == AudioClass::Uac2;
        out.push_back(desc::Interface(number, uint8_t(i + 1), explicitFb ? 2 : 1, p.streamingClass, 2, protocol));
        if (p.audioClass == AudioClass::Uac2) {
            out.push_back(desc::uac2::AsGeneral(terminal, 0, 1, 0x00000001, channels, 0));
            out.push_back(desc::uac2::FormatTypeI(f.subslotBytes, f.bits));
        } else {
            out.push_back(desc::uac1::AsGeneral(terminal, 1, 0x0001));
            std::vector<uint32_t> rates = p.rates;
            // A continuous format lists only the first and last rates as its bounds, which relies
            // on rates being in ascending order, as Uac1Request does too.
            if (p.uac1Continuous) rates = {p.rates.front(), p.rates.back()};
            out.push_back(desc::uac1::FormatTypeI(channels, f.subslotBytes, f.bits, rates, p.uac1Continuous));
        }
        DataEndpoint(p, out, address, channels, f, capture);
    }
}

}  // namespace

Bytes BuildDeviceDescriptor(const N2Profile &p)
{
    uint16_t bcdUSB = SuperSpeed(p) ? 0x0320 : FullSpeed(p) ? 0x0110 : 0x0200;
    bool iad = p.transport == Transport::Isochronous && p.audioClass == AudioClass::Uac2;
    // Isochronous UAC2 devices use the interface-association class triple (0xEF, 2, 1) so the IAD
    // in the configuration groups their interfaces; the others leave the class to the interfaces.
    // At super speed the control packet size field is an exponent, 2^9 = 512, and the serial
    // string index is 3 only when a serial exists, matching Strings.
    return desc::Device(bcdUSB, iad ? 0xEF : 0x00, iad ? 0x02 : 0x00, iad ? 0x01 : 0x00, SuperSpeed(p) ? 9 : 64,
                        p.vendorId, p.productId, p.bcdDevice, 1, 2, p.serial.empty() ? 0 : 3);
}

// The USB MIDI streaming interface: each embedded IN jack (a cable from the host) feeds an
// external OUT jack, each external IN jack an embedded OUT jack (a cable to the host). One cable
// of each direction keeps the jack ids 1 to 4.
static void MidiInterface(const N2Profile &p, std::vector<desc::Bytes> &body, uint8_t number)
{
    uint16_t mp = BulkPacket(p);
    body.push_back(desc::Interface(number, 0, 2, 1, 3, 0));
    std::vector<desc::Bytes> jacks;
    std::vector<uint8_t> embeddedIn, embeddedOut;
    // With other cable counts the ids fall in separate ranges per jack kind, 0x10 + j, 0x30 + j,
    // 0x50 + j and 0x70 + j, so up to 32 cables per direction keep them apart.
    bool classic = p.midiInCables == 1 && p.midiOutCables == 1;
    for (uint8_t j = 0; j < p.midiInCables; ++j) {
        uint8_t id = classic ? 1 : uint8_t(0x10 + j);
        jacks.push_back(desc::midi::InJack(1, id));
        embeddedIn.push_back(id);
    }
    for (uint8_t j = 0; j < p.midiOutCables; ++j) jacks.push_back(desc::midi::InJack(2, classic ? 2 : uint8_t(0x30 + j)));
    for (uint8_t j = 0; j < p.midiOutCables; ++j) {
        uint8_t id = classic ? 3 : uint8_t(0x50 + j);
        jacks.push_back(desc::midi::OutJack(1, id, classic ? 2 : uint8_t(0x30 + j)));
        embeddedOut.push_back(id);
    }
    for (uint8_t j = 0; j < p.midiInCables; ++j)
        jacks.push_back(desc::midi::OutJack(2, classic ? 4 : uint8_t(0x70 + j), classic ? 1 : uint8_t(0x10 + j)));
    body.push_back(desc::midi::MsHeader(jacks));
    body.push_back(desc::AudioEndpoint(kMidiOutEndpoint, USB_ENDPOINT_TYPE_BULK, mp, 0));
    if (SuperSpeed(p)) body.push_back(desc::SsCompanion(0, 0, 0));
    // The OUT endpoint is tied to the embedded IN jacks and the IN endpoint to the embedded OUT
    // jacks, each list in cable order.
    body.push_back(desc::midi::MsEndpoint(embeddedIn));
    body.push_back(desc::AudioEndpoint(kMidiInEndpoint, USB_ENDPOINT_TYPE_BULK, mp, 0));
    if (SuperSpeed(p)) body.push_back(desc::SsCompanion(0, 0, 0));
    body.push_back(desc::midi::MsEndpoint(embeddedOut));
}

Bytes BuildConfigurationDescriptor(const N2Profile &p)
{
    std::vector<desc::Bytes> body;
    // Interface numbers are handed out in the same order the constructor uses, so
    // renderInterface_, captureInterface_ and midiInterface_ match the descriptor; 0xFF marks an
    // interface that is absent.
    uint8_t next = kControlInterface + 1;
    uint8_t midiIf = p.midi && p.midiFirst ? next++ : 0xFF;
    uint8_t renderIf = p.render ? next++ : 0xFF;
    uint8_t captureIf = p.capture ? next++ : 0xFF;
    if (p.midi && !p.midiFirst) midiIf = next++;
    bool uac2 = p.audioClass == AudioClass::Uac2;
    // The IAD counts the interfaces from the control interface to the last one assigned, next -
    // kControlInterface.
    if (p.transport == Transport::Isochronous && uac2)
        body.push_back(desc::Iad(kControlInterface, uint8_t(next - kControlInterface), 1, 0, 0x20));
    body.push_back(desc::Interface(kControlInterface, 0, 0, p.audioControlClass, 1, uac2 ? 0x20 : 0x00));

    std::vector<desc::Bytes> entities;
    if (uac2) {
        // Clock sources: internal ones programmable, external ones not; each has frequency
        // read/write and validity read.
        uint8_t clock = kClockInternal;
        if (p.clockSelector) {
            for (uint8_t id : kSelectorClocks)
                entities.push_back(desc::uac2::ClockSource(id, id <= kClockInternalB ? 0x03 : 0x00, 0x07));
            entities.push_back(desc::uac2::ClockSelector(kClockSelector, {std::begin(kSelectorClocks), std::end(kSelectorClocks)}, 0x03));
            clock = kClockSelector;
        } else {
            entities.push_back(desc::uac2::ClockSource(kClockInternal, 0x03, 0x07));
        }
        // Mute and volume read/write on the master channel, volume on each channel.
        auto fuControls = [](uint8_t channels) {
            std::vector<uint32_t> c{0x0000000F};
            for (uint8_t i = 0; i < channels; ++i) c.push_back(0x0000000C);
            return c;
        };
        if (p.render) {
            entities.push_back(desc::uac2::InputTerminal(kRenderInputTerminal, 0x0101, 0, clock, p.renderChannels, 0, 0));
            entities.push_back(desc::uac2::FeatureUnit(kRenderFeatureUnit, kRenderInputTerminal, fuControls(p.renderChannels)));
            entities.push_back(desc::uac2::OutputTerminal(kRenderOutputTerminal, 0x0301, 0, kRenderFeatureUnit, clock, 0x0004));
        }
        if (p.capture) {
            entities.push_back(desc::uac2::InputTerminal(kCaptureInputTerminal, 0x0603, 0, clock, p.captureChannels, 0, 0x0004));
            entities.push_back(desc::uac2::FeatureUnit(kCaptureFeatureUnit, kCaptureInputTerminal, fuControls(p.captureChannels)));
            entities.push_back(desc::uac2::OutputTerminal(kCaptureOutputTerminal, 0x0101, 0, kCaptureFeatureUnit, clock, 0));
        }
        body.push_back(desc::uac2::AcHeader(0x0200, 0x0A, 0x00, entities));
    } else {
        // The UAC1 header lists the streaming interfaces the control interface owns, render before
        // capture.
        std::vector<uint8_t> streaming;
        auto fuControls = [](uint8_t channels) {
            std::vector<uint32_t> c{0x03};  // mute, volume
            for (uint8_t i = 0; i < channels; ++i) c.push_back(0x02);
            return c;
        };
        if (p.render) {
            streaming.push_back(renderIf);
            entities.push_back(desc::uac1::InputTerminal(kRenderInputTerminal, 0x0101, 0, p.renderChannels, 0x0003));
            entities.push_back(desc::uac1::FeatureUnit(kRenderFeatureUnit, kRenderInputTerminal, 1, fuControls(p.renderChannels)));
            entities.push_back(desc::uac1::OutputTerminal(kRenderOutputTerminal, 0x0301, 0, kRenderFeatureUnit));
        }
        if (p.capture) {
            streaming.push_back(captureIf);
            entities.push_back(desc::uac1::InputTerminal(kCaptureInputTerminal, 0x0603, 0, p.captureChannels, 0x0003));
            entities.push_back(desc::uac1::FeatureUnit(kCaptureFeatureUnit, kCaptureInputTerminal, 1, fuControls(p.captureChannels)));
            entities.push_back(desc::uac1::OutputTerminal(kCaptureOutputTerminal, 0x0101, 0, kCaptureFeatureUnit));
        }
        body.push_back(desc::uac1::AcHeader(streaming, entities));
    }
    // Interfaces are appended in the order their numbers were given, so numbers ascend through the
    // descriptor.
    if (p.midi && p.midiFirst) MidiInterface(p, body, midiIf);
    if (p.render) StreamingInterface(p, body, renderIf, false);
    if (p.capture) StreamingInterface(p, body, captureIf, true);
    if (p.midi && !p.midiFirst) MidiInterface(p, body, midiIf);
    return desc::Configuration(1, 0x80, 250, body);
}

// ---- ring ------------------------------------------------------------------------------------

void N2Device::Ring::Reset(size_t capacity)
{
    // Zero capacity is allowed: Push then stores nothing and Pop returns 0.
    buf.assign(capacity, 0);
    head = size = 0;
}

void N2Device::Ring::Push(const uint8_t *data, size_t n)
{
    // Bytes beyond the free space are dropped without notice; callers that count losses compare
    // against Free() first, as OnIsoOut does.
    n = std::min(n, Free());
    size_t tail = (head + size) % (buf.empty() ? 1 : buf.size());
    // Modulo 1 on an empty buffer avoids a division by zero, n being 0 then. The write wraps at
    // most once: e.g. capacity 8, head 6, size 1 gives tail 7, and pushing 3 bytes writes 1 at
    // index 7 and 2 from index 0.
    size_t first = std::min(n, buf.size() - tail);
    // A null source pushes zeros, which AlignLoopback and callers use as silence.
    if (data) {
        std::memcpy(buf.data() + tail, data, first);
        std::memcpy(buf.data(), data + first, n - first);
    } else {
        std::memset(buf.data() + tail, 0, first);
        std::memset(buf.data(), 0, n - first);
    }
    size += n;
}

size_t N2Device::Ring::Pop(uint8_t *out, size_t n)
{
    n = std::min(n, size);
    size_t first = std::min(n, buf.size() - head);
    // A null destination only discards the bytes, as the render path does when nothing loops back.
    if (out) {
        std::memcpy(out, buf.data() + head, first);
        std::memcpy(out + first, buf.data(), n - first);
    }
    head = buf.empty() ? 0 : (head + n) % buf.size();
    size -= n;
    return n;
}

// ---- device ----------------------------------------------------------------------------------

static std::map<uint8_t, std::u16string> Strings(const N2Profile &p)
{
    // Indexes 1, 2 and 3 match the manufacturer, product and serial indexes in
    // BuildDeviceDescriptor.
    std::map<uint8_t, std::u16string> s{{1, p.manufacturer}, {2, p.product}};
    if (!p.serial.empty()) s[3] = p.serial;
    return s;
}

std::shared_ptr<N2Device> N2Device::Create(const N2Profile &profile) { return std::make_shared<N2Device>(profile); }

// The descriptors are built from the argument before profile_ is initialized.
N2Device::N2Device(const N2Profile &profile)
    : SimDevice(profile.speed, BuildDeviceDescriptor(profile), BuildConfigurationDescriptor(profile), Strings(profile)),
      profile_(profile)
{
    // Same numbering as BuildConfigurationDescriptor; the two must change together or requests and
    // data reach the wrong interface.
    uint8_t next = kControlInterface + 1;
    if (profile.midi && profile.midiFirst) midiInterface_ = next++;
    if (profile.render) renderInterface_ = next++;
    if (profile.capture) captureInterface_ = next++;
    if (profile.midi && !profile.midiFirst) midiInterface_ = next++;
    // The starting rate is 48000 when listed, otherwise the first listed rate, or 48000 when none
    // is listed; e.g. {44100, 96000} starts at 44100.
    uint32_t initial = profile.rates.empty() ? 48000 : profile.rates.front();
    for (uint32_t r : profile.rates)
        if (r == 48000) initial = r;
    if (profile.clockSelector) {
        for (uint8_t id : kSelectorClocks) {
            clockRates_[id] = initial;
            // Clocks up to kClockInternalB are valid from the start, later ones only when
            // externalClockValid is set.
            clockValid_[id] = id <= kClockInternalB || profile.externalClockValid;
        }
    } else {
        clockRates_[kClockInternal] = initial;
        clockValid_[kClockInternal] = true;
    }
    endpointRate_ = initial;
    render_.capture = false;
    render_.interfaceNumber = renderInterface_;
    capture_.capture = true;
    capture_.interfaceNumber = captureInterface_;
    // The loopback ring holds 1 << 20 bytes; played frames beyond its free space are lost while
    // capture lags behind.
    loopback_.Reset(1 << 20);
}

// Returns a reference into the map without taking the lock; an unknown id is inserted with rate 0.
uint32_t &N2Device::ClockRate(uint8_t clockId) { return clockRates_[clockId]; }

uint8_t N2Device::ClockOf(bool) const
{
    if (!profile_.clockSelector) return kClockInternal;
    // Both directions share one clock, so the flag is ignored; selectorPin_ is 1-based, so pin 1
    // picks kSelectorClocks[0].
    return kSelectorClocks[selectorPin_ - 1];
}

uint8_t N2Device::StreamingClock() const
{
    std::lock_guard g(lock_);
    return ClockOf(false);
}

uint32_t N2Device::SampleRate(bool capture) const
{
    std::lock_guard g(lock_);
    // UAC1 has no clock entities; its rate is the one set on the endpoint.
    if (profile_.audioClass == AudioClass::Uac1) return endpointRate_;
    auto it = clockRates_.find(ClockOf(capture));
    return it == clockRates_.end() ? 0 : it->second;
}

uint8_t N2Device::SelectedClockInput() const
{
    std::lock_guard g(lock_);
    return selectorPin_;
}

bool N2Device::DsdNative(uint8_t interfaceNumber) const
{
    std::lock_guard g(lock_);
    auto it = dsd_.find(interfaceNumber);
    return it != dsd_.end() && it->second;
}

uint16_t N2Device::TransferMode() const
{
    std::lock_guard g(lock_);
    return transferMode_;
}

bool N2Device::Mute(uint8_t unit, uint8_t channel) const
{
    std::lock_guard g(lock_);
    auto it = mute_.find({unit, channel});
    return it != mute_.end() && it->second;
}

int16_t N2Device::Volume(uint8_t unit, uint8_t channel) const
{
    std::lock_guard g(lock_);
    auto it = volume_.find({unit, channel});
    return it == volume_.end() ? 0 : it->second;
}

StreamFormat N2Device::FormatOf(bool capture, uint8_t alternate) const
{
    StreamFormat f;
    // Alternate 0 or one beyond the formats yields a default-constructed StreamFormat.
    if (alternate == 0 || alternate > profile_.formats.size()) return f;
    const AltFormat &a = profile_.formats[alternate - 1];
    // clockRates_.at throws for a clock without an entry; the constructor enters every clock
    // ClockOf can return.
    uint32_t rate = profile_.audioClass == AudioClass::Uac1 ? endpointRate_ : clockRates_.at(ClockOf(capture));
    f.channels = capture ? profile_.captureChannels : profile_.renderChannels;
    // A nonzero highSpeedChannelsAbove100k caps channels at high speed from 100000 Hz up, e.g. 8
    // channels become 4 at 192000 Hz with a cap of 4.
    if (profile_.highSpeedChannelsAbove100k && profile_.speed == UsbSpeed::High && rate >= 100000)
        f.channels = std::min(f.channels, profile_.highSpeedChannelsAbove100k);
    f.subslotBytes = a.subslotBytes;
    f.bits = a.bits;
    // Rates from kFirstDsdRate up count as DSD rates and are reported divided by 32, as in
    // MaxFrameRate.
    f.rate = rate >= kFirstDsdRate ? rate / 32 : rate;
    return f;
}

StreamFormat N2Device::RenderFormat() const
{
    std::lock_guard g(lock_);
    return render_.format;
}

StreamFormat N2Device::CaptureFormat() const
{
    std::lock_guard g(lock_);
    return capture_.format;
}

StreamStats N2Device::RenderStats() const
{
    std::lock_guard g(lock_);
    StreamStats s = render_.stats;
    // Fill level and capacity come from the live ring, the counters from the stream's stats.
    s.fifoBytes = render_.fifo.size;
    s.fifoCapacity = render_.fifo.buf.size();
    s.running = render_.running;
    return s;
}

StreamStats N2Device::CaptureStats() const
{
    std::lock_guard g(lock_);
    StreamStats s = capture_.stats;
    s.fifoBytes = capture_.fifo.size;
    s.fifoCapacity = capture_.fifo.buf.size();
    // Capture has no priming stage: it counts as running as soon as an audio alternate is set.
    s.running = capture_.active;
    return s;
}

void N2Device::SetDriftPpm(double ppm)
{
    // Changing() is called before the lock is taken, as in every setter below.
    Changing();
    std::lock_guard g(lock_);
    profile_.driftPpm = ppm;
}

void N2Device::SetCaptureSource(CaptureSource source)
{
    Changing();
    std::lock_guard g(lock_);
    captureSource_ = source;
}

void N2Device::ShortenCapture(uint32_t wholeBytes, uint32_t strayBytes, int count)
{
    Changing();
    std::lock_guard g(lock_);
    // Applies to the next count bulk capture transfers long enough for wholeBytes + strayBytes;
    // OnBulkIn shapes those answers.
    shortWhole_ = wholeBytes;
    shortStray_ = strayBytes;
    shortCount_ = count;
}

void N2Device::SetClockValid(uint8_t clockId, bool valid)
{
    Changing();
    std::lock_guard g(lock_);
    clockValid_[clockId] = valid;
}

void N2Device::QueueMidiIn(const Bytes &packets)
{
    Changing();
    std::lock_guard g(lock_);
    // Packets are queued raw; OnBulkIn hands them out only in 4-byte units.
    midiIn_.insert(midiIn_.end(), packets.begin(), packets.end());
}

Bytes N2Device::MidiOut() const
{
    std::lock_guard g(lock_);
    return midiOut_;
}

int32_t N2Device::TestSample(uint64_t frame, uint32_t channel, uint32_t bits)
{
    // Hashes frame and channel into a repeatable pseudo-random word, so a checker can regenerate
    // any frame's expected sample from its index alone.
    uint32_t x = uint32_t(frame * 2654435761u) ^ (channel * 0x9E3779B9u) ^ 0x5BD1E995u;
    x ^= x >> 15;
    x *= 0x2C1B3C6Du;
    x ^= x >> 12;
    // The arithmetic shift keeps the top bits bits, sign-extended, e.g. bits 16 gives a value from
    // -32768 to 32767.
    return int32_t(x) >> (32 - bits);
}

// ---- streams ---------------------------------------------------------------------------------

double N2Device::DeviceFramesPerSecond(const Stream &s) const
{
    // Drift scales the nominal rate, e.g. 48000 Hz at +100 ppm gives 48004.8 frames per second.
    return double(s.format.rate) * (1.0 + profile_.driftPpm * 1e-6);
}

uint64_t N2Device::FramesAt(const Stream &s, LONGLONG now) const
{
    // Times are in 100 ns units, hence the division by 1e7: e.g. 10 ms after start at 48000 Hz
    // gives 480 frames, truncated to frames already completed.
    if (now <= s.startTime) return 0;
    return uint64_t(double(now - s.startTime) * DeviceFramesPerSecond(s) / 1e7);
}

void N2Device::OnAlternateChanged(uint8_t interfaceNumber, uint8_t alternate, LONGLONG now)
{
    // Interfaces other than render and capture, such as MIDI, are ignored.
    Stream *s = interfaceNumber == renderInterface_ ? &render_ : interfaceNumber == captureInterface_ ? &capture_ : nullptr;
    if (!s) return;
    s->alternate = alternate;
    s->format = FormatOf(s->capture, alternate);
    s->active = alternate != 0 && s->format.FrameBytes() != 0;
    // Render waits to be primed again after every change.
    s->running = false;
    s->framesDone = 0;
    s->haveMicroframe = false;
    // An end marker owed for the previous capture setting is dropped.
    if (s->capture) captureEndOwed_ = false;
    s->startTime = now;
    uint64_t frameBytes = std::max<uint32_t>(s->format.FrameBytes(), 1);
    uint32_t depthMs = s->capture ? profile_.captureBacklogMs : profile_.fifoMs;
    // The ring holds depthMs of frames, at least 8 frames: e.g. 48000 Hz, 20 ms and 8-byte frames
    // give 960 * 8 = 7680 bytes.
    uint64_t capacity = std::max<uint64_t>(uint64_t(s->format.rate) * depthMs / 1000, 8) * frameBytes;
    if (!s->capture && depthMs == 0) {
        // Whole frames: the FIFO's bytes plus the frames of one microframe (rounded up).
        uint64_t perMicroframe = (uint64_t(s->format.rate) + 7999) / 8000;
        // E.g. fifoBytes 32 with 6-byte frames at 48000 Hz: ceil(32 / 6) = 6 frames plus
        // ceil(48000 / 8000) = 6, so 12 frames or 72 bytes.
        capacity = ((profile_.fifoBytes + frameBytes - 1) / frameBytes + perMicroframe) * frameBytes;
    }
    // An inactive stream gets an empty ring, which Push and Pop treat as zero capacity, while
    // capacity still records the computed size.
    s->fifo.Reset(s->active ? capacity : 0);
    s->capacity = capacity;
    // Priming is primeMs of frames, at least one, and never more than the FIFO holds, so a full
    // FIFO always starts the stream.
    s->prime = std::max<uint64_t>(uint64_t(s->format.rate) * profile_.primeMs / 1000, 1) * frameBytes;
    s->prime = std::min(s->prime, capacity);
    // Each active render setting opens a new recorded segment, so DecodeRender returns one entry
    // per setting used.
    if (!s->capture && s->active && RecordingData()) rendered_.push_back({s->format, {}});
}

void N2Device::StartStream(Stream &s, LONGLONG now)
{
    s.running = true;
    // The clock restarts here, so render frames count from the moment priming completed, not from
    // the alternate change.
    s.startTime = now;
    s.framesDone = 0;
    // Bulk capture counts its frames from its start time (isochronous capture from its first packet).
    if (!s.capture && profile_.transport == Transport::Bulk && captureSource_ == CaptureSource::Loopback &&
        capture_.active)
        AlignLoopback(now);
}

void N2Device::AlignLoopback(LONGLONG now)
{
    // Capture frames sampled before the first rendered frame sounds hold silence; each later one
    // holds the render frame playing at its instant. The first capture frame after `now` may begin
    // a fraction of a frame later: without its silence ahead of the render data the capture would
    // outrun the loop back once, where the fractions wrap, and record a frame of silence inside the
    // signal, every frame after it one later.
    const uint32_t fb = capture_.format.FrameBytes();
    if (!fb || now <= capture_.startTime) return;
    // elapsed is the capture clock's position at now in frames; its ceiling is the first capture
    // frame sampled at or after now, e.g. 100.3 gives 101.
    const double elapsed = double(now - capture_.startTime) * DeviceFramesPerSecond(capture_) / 1e7;
    const uint64_t first = uint64_t(std::ceil(elapsed));
    // Frames already produced plus whole frames waiting in the loopback are the ones that come out
    // before any new render data.
    const uint64_t owed = capture_.framesDone + loopback_.size / fb;
    if (first <= owed) return;
    std::vector<uint8_t> &silence = scratch_;
    silence.assign(size_t(first - owed) * fb, 0);
    // Silence is pushed only up to the ring's free space; the shortfall is not made up later.
    loopback_.Push(silence.data(), std::min(silence.size(), loopback_.Free()));
}

void N2Device::AdvanceRender(LONGLONG now)
{
    Stream &s = render_;
    if (!s.active || !s.running) return;
    // Every frame due since the last call is marked done, but only those held in the FIFO play;
    // the rest count as underruns and are not caught up later. E.g. 48 due with 40 buffered plays
    // 40 and counts 8 underruns.
    uint64_t due = FramesAt(s, now);
    if (due <= s.framesDone) return;
    uint64_t frames = due - s.framesDone;
    uint32_t fb = s.format.FrameBytes();
    uint64_t available = s.fifo.size / fb;
    uint64_t play = std::min(frames, available);
    // Played bytes are kept only while a loopback capture is active; they then feed capture in the
    // capture's format.
    if (captureSource_ == CaptureSource::Loopback && capture_.active) {
        // scratch_ is also used by AlignLoopback and ProduceCapture; each use ends before the next
        // begins.
        std::vector<uint8_t> &tmp = scratch_;
        tmp.resize(size_t(play * fb));
        s.fifo.Pop(tmp.data(), tmp.size());
        const StreamFormat &cf = capture_.format;
        const uint8_t *back = tmp.data();
        size_t backBytes = tmp.size();
        if (cf.channels != s.format.channels || cf.subslotBytes != s.format.subslotBytes) {
            // Convert to the capture format: channel by channel, left-justified in the container.
            const size_t inFrame = fb, outFrame = cf.FrameBytes();
            const uint32_t inSlot = s.format.subslotBytes, outSlot = cf.subslotBytes;
            // Channels beyond the smaller count stay zero in the output or are dropped from the
            // input.
            const uint32_t channels = std::min<uint32_t>(cf.channels, s.format.channels);
            std::vector<uint8_t> &conv = convert_;
            conv.assign(size_t(play * outFrame), 0);
            for (uint64_t f = 0; f < play; ++f) {
                const uint8_t *src = tmp.data() + f * inFrame;
                uint8_t *dst = conv.data() + f * outFrame;
                for (uint32_t c = 0; c < channels; ++c, src += inSlot, dst += outSlot) {
                    // Samples are little-endian and left-justified, so a narrower output keeps the
                    // high bytes and a wider one puts the sample in its high bytes with zero
                    // below: e.g. 4 into 3 copies bytes 1 to 3, 2 into 3 fills bytes 1 and 2.
                    if (inSlot >= outSlot)
                        std::memcpy(dst, src + (inSlot - outSlot), outSlot);
                    else
                        std::memcpy(dst + (outSlot - inSlot), src, inSlot);
                }
            }
            back = conv.data();
            backBytes = conv.size();
        }
        // Whatever exceeds the loopback's free space is lost.
        loopback_.Push(back, std::min(backBytes, loopback_.Free()));
    } else {
        s.fifo.Pop(nullptr, size_t(play * fb));
    }
    s.stats.framesConsumed += play;
    s.stats.underruns += frames - play;
    s.framesDone = due;
}

void N2Device::WriteCaptureFrames(uint8_t *out, uint64_t frames)
{
    const StreamFormat &f = capture_.format;
    uint32_t fb = f.FrameBytes();
    if (captureSource_ == CaptureSource::Loopback) {
        // Frames missing because render fell behind are zero-filled, so loopback always delivers
        // the requested count.
        size_t got = loopback_.Pop(out, size_t(frames * fb));
        std::memset(out + got, 0, size_t(frames * fb) - got);
        capture_.signalFrame += frames;
        return;
    }
    // Made a block at a time on the stack and copied out whole: the race checker then checks the
    // destination as one range instead of every byte.
    uint8_t block[4096];
    // A zero frame size or a frame larger than the 4096-byte block makes nothing and leaves
    // signalFrame where it was.
    uint64_t perBlock = fb && fb <= sizeof(block) ? sizeof(block) / fb : 0;
    if (!perBlock) return;
    while (frames) {
        uint64_t n = std::min(frames, perBlock);
        // signalFrame carries the test signal across calls, so successive blocks continue the same
        // sequence.
        MakeTestFrames(block, capture_.signalFrame, n, f.channels, f.bits, f.subslotBytes);
        std::memcpy(out, block, size_t(n * fb));
        capture_.signalFrame += n;
        out += n * fb;
        frames -= n;
    }
}

// Only this thread's stack is written here, so the race checker is left out of the inner loop.
__attribute__((no_sanitize("thread"))) void N2Device::MakeTestFrames(uint8_t *out, uint64_t first, uint64_t frames,
                                                                     uint32_t channels, uint32_t bits,
                                                                     uint32_t subslotBytes)
{
    for (uint64_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < channels; ++c) {
            // Samples are left-justified in the container, e.g. 24 bits in 4 bytes shift up by 8,
            // then go out least significant byte first.
            uint32_t v = uint32_t(TestSample(first + i, c, bits)) << (8 * subslotBytes - bits);
            for (uint32_t b = 0; b < subslotBytes; ++b) *out++ = uint8_t(v >> (8 * b));
        }
}

void N2Device::SkipCaptureFrames(uint64_t frames)
{
    // Skipped frames still advance the loopback and the signal position, so later frames carry the
    // values their timing implies.
    if (captureSource_ == CaptureSource::Loopback) loopback_.Pop(nullptr, size_t(frames * capture_.format.FrameBytes()));
    capture_.signalFrame += frames;
}

void N2Device::ProduceCapture(uint64_t frames)
{
    // Every elapsed frame counts as consumed, including those skipped below.
    capture_.stats.framesConsumed += frames;
    uint32_t fb = capture_.format.FrameBytes();
    Ring &fifo = capture_.fifo;
    // Without a frame size or a ring the frames are skipped without being counted as overruns.
    if (!fb || fifo.buf.empty()) {
        SkipCaptureFrames(frames);
        return;
    }
    // The oldest frames are lost when the host does not read; frames the backlog could not hold even
    // on its own are not made at all.
    uint64_t capacity = fifo.buf.size() / fb;
    // E.g. a ring of 100 frames with 130 due: the first 30 are skipped outright and only the last
    // 100 are made.
    uint64_t lost = frames > capacity ? frames - capacity : 0;
    SkipCaptureFrames(lost);
    uint64_t make = frames - lost;
    // Overruns count every frame beyond the free room, and the oldest held frames are popped to
    // make room, up to all of them: e.g. 60 frames free and 80 to make gives 20 overruns and 20
    // frames popped.
    uint64_t room = fifo.Free() / fb;
    if (frames > room) {
        capture_.stats.overruns += frames - room;
        if (make > room) fifo.Pop(nullptr, std::min(size_t(make - room) * fb, fifo.size));
    }
    // Straight into the ring, in at most two pieces.
    while (make > 0 && fifo.Free() >= fb) {
        // Frames are written straight into the free region up to the ring's physical end; e.g.
        // with 10 bytes left and 6-byte frames one frame fits, then the next straddles the end and
        // goes through scratch_ and Push.
        size_t tail = (fifo.head + fifo.size) % fifo.buf.size();
        uint64_t n = std::min<uint64_t>(make, (fifo.buf.size() - tail) / fb);
        if (n == 0) {  // a frame across the end of the ring
            scratch_.resize(fb);
            WriteCaptureFrames(scratch_.data(), 1);
            fifo.Push(scratch_.data(), fb);
            --make;
            continue;
        }
        WriteCaptureFrames(fifo.buf.data() + tail, n);
        // Growing size directly is Push's step without the copy; head stays put.
        fifo.size += size_t(n) * fb;
        make -= n;
    }
    // Frames that still found no room are skipped so the signal position keeps up with the time.
    SkipCaptureFrames(make);
}

void N2Device::AdvanceCapture(LONGLONG now)
{
    AdvanceRender(now);  // a loopback needs what was played up to now
    Stream &s = capture_;
    if (!s.active) return;
    // Capture counts frames from its start time, which OnAlternateChanged sets.
    uint64_t due = FramesAt(s, now);
    if (due <= s.framesDone) return;
    ProduceCapture(due - s.framesDone);
    s.framesDone = due;
}

void N2Device::RecordRender(const UCHAR *data, ULONG length, LONGLONG now)
{
    // Data is recorded only while a segment is open, which OnAlternateChanged opens for each
    // active render setting.
    if (!RecordingData() || rendered_.empty() || !length) return;
    // firstAt is the time of the segment's first nonempty write.
    if (rendered_.back().bytes.Size() == 0) rendered_.back().firstAt = now;
    rendered_.back().bytes.Append(data, length);
}

std::vector<uint32_t> N2Device::RenderPackets() const
{
    std::lock_guard g(lock_);
    return renderPackets_.ToVector();
}

namespace {
// Both buffers belong to the calling thread alone, so the race checker is left out of the loop.
__attribute__((no_sanitize("thread"))) void DecodeSamples(const uint8_t *bytes, int32_t *samples, size_t n,
                                                          uint32_t subslotBytes, uint32_t bits)
{
    for (size_t i = 0; i < n; ++i, bytes += subslotBytes) {
        uint32_t raw = 0;
        for (uint32_t b = 0; b < subslotBytes; ++b) raw |= uint32_t(bytes[b]) << (8 * b);
        // Bytes are assembled little-endian, moved to the top of 32 bits and shifted back
        // arithmetically: e.g. 0x00 0x00 0x80 as 24 bits in 3 bytes gives -8388608.
        int32_t left = int32_t(raw << (32 - 8 * subslotBytes));
        samples[i] = left >> (32 - bits);
    }
}
}  // namespace

std::vector<N2Device::Decoded> N2Device::DecodeRender() const
{
    std::lock_guard g(lock_);
    std::vector<Decoded> out;
    for (const auto &seg : rendered_) {
        Decoded d;
        d.format = seg.format;
        d.firstAt = seg.firstAt;
        uint32_t S = seg.format.subslotBytes;
        // Only containers of 1 to 4 bytes are decoded; other segments are left out of the result.
        if (S == 0 || S > 4) continue;
        const Bytes bytes = seg.bytes.ToVector();
        // A trailing partial sample is dropped.
        d.samples.resize(bytes.size() / S);
        DecodeSamples(bytes.data(), d.samples.data(), d.samples.size(), S, seg.format.bits);
        out.push_back(std::move(d));
    }
    return out;
}

// ---- data endpoints --------------------------------------------------------------------------

USBD_STATUS N2Device::OnBulkOut(uint8_t endpoint, const UCHAR *data, ULONG length, ULONG &taken, LONGLONG now)
{
    taken = 0;
    if (endpoint == kMidiOutEndpoint && midiInterface_ != 0xFF) {
        // MIDI OUT data is kept whole in midiOut_ without checking its packet framing.
        midiOut_.insert(midiOut_.end(), data, data + length);
        taken = length;
        return USBD_STATUS_SUCCESS;
    }
    // The render endpoint stalls while no audio alternate is set.
    if (endpoint != kRenderEndpoint || !render_.active) return USBD_STATUS_STALL_PID;
    // Time is advanced first so the FIFO has freed the room played since the last call.
    AdvanceRender(now);
    // Only what fits is taken; taken tells the caller how much is accepted, and OnBulkForecast
    // times when the rest can go.
    taken = ULONG(std::min<size_t>(length, render_.fifo.Free()));
    render_.fifo.Push(data, taken);
    RecordRender(data, taken, now);
    // Until the FIFO reaches the priming level nothing plays, so nothing underruns either.
    if (!render_.running && render_.fifo.size >= render_.prime) StartStream(render_, now);
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS N2Device::OnBulkIn(uint8_t endpoint, UCHAR *data, ULONG length, ULONG &given, LONGLONG now)
{
    given = 0;
    if (endpoint == kMidiInEndpoint && midiInterface_ != 0xFF) {
        // Only whole 4-byte MIDI event packets are handed out; less than 4 bytes queued or asked
        // for gives an empty success.
        size_t n = std::min<size_t>(length, midiIn_.size()) & ~size_t(3);
        std::copy(midiIn_.begin(), midiIn_.begin() + n, data);
        midiIn_.erase(midiIn_.begin(), midiIn_.begin() + n);
        given = ULONG(n);
        return USBD_STATUS_SUCCESS;
    }
    if (endpoint != kCaptureEndpoint || !capture_.active) return USBD_STATUS_STALL_PID;
    AdvanceCapture(now);
    if (captureEndOwed_) return USBD_STATUS_SUCCESS;  // the zero-length packet goes out first
    // Every packet carries the whole frames that fit in it; the rest of the packet is padding
    // (6-byte frames leave 4 bytes of each 1024-byte packet empty).
    const EndpointInfo *ep = FindActiveEndpoint(endpoint);
    // Without endpoint information the packet size falls back to 512.
    size_t mp = ep && ep->maxPacket ? ep->maxPacket : 512;
    size_t fb = capture_.format.FrameBytes();
    size_t perPacket = fb ? mp / fb : 0;
    if (!perPacket) return USBD_STATUS_SUCCESS;
    size_t framesHeld = capture_.fifo.size / fb;
    if (shortCount_ > 0 && length >= shortWhole_ + shortStray_) {
        // A shortened answer: the first shortWhole_ bytes carry as many frames as packets of that
        // size hold, with zero padding per packet, and it waits until they are held. E.g.
        // 1024-byte packets, 6-byte frames, shortWhole_ 1500: 170 frames in the first packet and
        // 476 / 6 = 79 in the second, 249 in all.
        size_t whole = shortWhole_ / mp * perPacket + shortWhole_ % mp / fb;
        if (framesHeld >= whole) {
            --shortCount_;
            std::memset(data, 0, shortWhole_);
            for (size_t off = 0, left = whole; left; off += mp) {
                size_t n = std::min(left, perPacket);
                capture_.fifo.Pop(data + off, n * fb);
                left -= n;
            }
            // The stray bytes after the whole ones are filled with 0x5A.
            std::memset(data + shortWhole_, 0x5A, shortStray_);
            given = shortWhole_ + shortStray_;
            return USBD_STATUS_SUCCESS;
        }
    }
    // Whole packets only, and only full ones: a packet the device cannot fill yet waits (NAK), and
    // a piece of the transfer shorter than a packet is not answered with a partial one.
    size_t packets = std::min(size_t(length) / mp, framesHeld / perPacket);
    for (size_t k = 0; k < packets; ++k) {
        capture_.fifo.Pop(data + k * mp, perPacket * fb);
        std::memset(data + k * mp + perPacket * fb, 0, mp - perPacket * fb);
    }
    given = ULONG(packets * mp);
    // The device sends what it has and marks the end of the burst when it runs out, so the host sees
    // captured frames about as they are captured rather than once its whole transfer is full. While
    // whole packets are left the burst goes on into the host's next transfer.
    if (packets && profile_.captureBurstEnds && capture_.fifo.size / fb < perPacket) captureEndOwed_ = true;
    return USBD_STATUS_SUCCESS;
}

LONGLONG N2Device::OnBulkForecast(uint8_t endpoint, ULONG pendingBytes, LONGLONG from) const
{
    constexpr LONGLONG kNever = LLONG_MAX;
    // The time from which the stream's clock has counted `frames` frames since its last bus call (a
    // hair early against rounding).
    auto whenCounted = [&](const Stream &s, uint64_t frames) {
        // Answers when the pending transfer on an endpoint can next make progress, in the same 100
        // ns time: from means at once and kNever not until something else changes.
        double fps = DeviceFramesPerSecond(s);
        if (fps <= 0) return from;
        double t = double(s.startTime) + double(s.framesDone + frames) * 1e7 / fps;
        // Beyond 9e18 the time would not fit a LONGLONG, so it counts as never.
        if (t >= 9e18) return kNever;
        return std::max(from, LONGLONG(t) - 1);
    };
    // MIDI IN is ready while at least one whole event packet is queued.
    if (endpoint == kMidiInEndpoint && midiInterface_ != 0xFF) return midiIn_.size() >= 4 ? from : kNever;
    if (endpoint == kRenderEndpoint && render_.active) {
        // The transfer ends once the FIFO has taken its last byte: room for it comes as frames play.
        const Stream &s = render_;
        uint32_t fb = s.format.FrameBytes();
        // Ready at once when everything fits, while the stream is not yet running and so only
        // fills, or without a frame size.
        if (pendingBytes <= s.fifo.Free() || !s.running || !fb) return from;
        // Otherwise wait for the frames whose playing frees the missing bytes, e.g. 100 bytes
        // short with 8-byte frames waits for 13 more frames.
        return whenCounted(s, (pendingBytes - s.fifo.Free() + fb - 1) / fb);
    }
    if (endpoint == kCaptureEndpoint && capture_.active) {
        // An owed end marker or a shortened answer is served without waiting on the clock.
        if (captureEndOwed_ || shortCount_ > 0) return from;
        const EndpointInfo *ep = FindActiveEndpoint(endpoint);
        size_t mp = ep && ep->maxPacket ? ep->maxPacket : 512;
        size_t fb = capture_.format.FrameBytes();
        size_t perPacket = fb ? mp / fb : 0;
        if (!perPacket) return from;
        // Whole packets only: a burst ends the transfer after its first packet, else it fills.
        size_t packets = profile_.captureBurstEnds ? 1 : pendingBytes / mp;
        // A transfer shorter than one packet is never answered, matching OnBulkIn's whole-packet
        // rule.
        if (packets == 0 || pendingBytes < mp) return kNever;
        uint64_t need = uint64_t(packets) * perPacket, held = capture_.fifo.size / fb;
        // E.g. 2 packets of 170 frames with 200 held waits for the clock to count 140 more frames.
        return held >= need ? from : whenCounted(capture_, need - held);
    }
    return from;
}

bool N2Device::OnBulkInEnded(uint8_t endpoint)
{
    // Reports the end of a capture burst once, clearing the owed marker so the next OnBulkIn sends
    // data again.
    if (endpoint != kCaptureEndpoint || !captureEndOwed_) return false;
    captureEndOwed_ = false;
    return true;
}

USBD_STATUS N2Device::OnIsoOut(uint8_t endpoint, const UCHAR *data, ULONG length, ULONGLONG, LONGLONG now)
{
    if (endpoint != kRenderEndpoint || !render_.active) return USBD_STATUS_SUCCESS;  // nobody listens
    AdvanceRender(now);
    if (profile_.packetHeader && length > 0) {
        // The little-endian 4-byte header must equal the payload length, e.g. a 196-byte packet
        // must begin with 192; shorter or mismatched packets are dropped whole, while empty ones
        // pass on.
        uint32_t count = length >= 4 ? uint32_t(data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24) : 0;
        if (length < 4 || count != length - 4) {
            ++render_.stats.malformed;  // the device drops what it cannot frame
            return USBD_STATUS_SUCCESS;
        }
        data += 4;
        length -= 4;
    }
    // Packet sizes are recorded after the header is stripped.
    if (RecordingData()) renderPackets_.Push(length);
    size_t take = std::min<size_t>(length, render_.fifo.Free());
    // Isochronous data is not offered again, so whatever does not fit counts as overrun and is
    // lost.
    render_.stats.overruns += length - take;
    render_.fifo.Push(data, take);
    RecordRender(data, ULONG(take), now);
    if (!render_.running && render_.fifo.size >= render_.prime) StartStream(render_, now);
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS N2Device::OnIsoIn(uint8_t endpoint, UCHAR *data, ULONG maxLength, ULONG &length, ULONGLONG microframe,
                              LONGLONG now)
{
    length = 0;
    const EndpointInfo *ep = FindActiveEndpoint(endpoint);
    // Interval is in 125 us microframes: 8 at full speed, otherwise 2^(bInterval - 1) with
    // bInterval clamped to 1 to 16, e.g. bInterval 4 gives 8.
    uint32_t interval = 1;
    // The host serves a full-speed isochronous endpoint every frame whatever its bInterval.
    if (ep) interval = profile_.speed == UsbSpeed::Full ? 8u : 1u << (std::clamp<uint8_t>(ep->interval, 1, 16) - 1);
    if (endpoint == kFeedbackEndpoint && profile_.feedback == Feedback::Explicit) {
        AdvanceRender(now);
        // The feedback reports the render rate plus drift, or alternate 1's rate while render is
        // idle.
        double fps = double(render_.active ? render_.format.rate : FormatOf(false, 1).rate) *
                     (1.0 + profile_.driftPpm * 1e-6);
        if (profile_.speed == UsbSpeed::Full) {
            // Frames per 1 ms frame, e.g. 48000 Hz gives 48 * 16384 = 786432.
            uint32_t v = uint32_t(std::llround(fps / 1000.0 * 16384.0));  // 10.14
            if (maxLength < 3) return USBD_STATUS_BABBLE_DETECTED;
            data[0] = uint8_t(v), data[1] = uint8_t(v >> 8), data[2] = uint8_t(v >> 16);
            length = 3;
        } else {
            // Frames per microframe, e.g. 48000 Hz gives 6 * 65536 = 393216, copied in host byte
            // order.
            uint32_t v = uint32_t(std::llround(fps / 8000.0 * 65536.0));  // 16.16
            if (maxLength < 4) return USBD_STATUS_BABBLE_DETECTED;
            std::memcpy(data, &v, 4);
            length = 4;
        }
        return USBD_STATUS_SUCCESS;
    }
    if (endpoint != kCaptureEndpoint || !capture_.active) return USBD_STATUS_SUCCESS;
    // Only render is advanced; a loopback capture takes what was played up to now.
    AdvanceRender(now);
    Stream &s = capture_;
    // Isochronous capture counts frames from the first microframe it is polled in, not from the
    // alternate change.
    if (!s.haveMicroframe) {
        s.haveMicroframe = true;
        s.lastMicroframe = microframe;
        s.framesDone = 0;
    }
    double fps = DeviceFramesPerSecond(s);
    ULONGLONG m0 = s.lastMicroframe;
    // A microframe before the first one seen gets an empty packet.
    if (microframe < m0) return USBD_STATUS_SUCCESS;
    // Each microframe is 1250 units of 100 ns: e.g. microframes 8 to 9 after the first at 48000 Hz
    // cover frames 48 to 54.
    uint64_t startFrames = uint64_t(double(microframe - m0) * 1250.0 * fps / 1e7);
    uint64_t endFrames = uint64_t(double(microframe + interval - m0) * 1250.0 * fps / 1e7);
    // Intervals the host skipped count as overruns, and the signal jumps over them so later
    // samples still match their time.
    if (startFrames > s.framesDone) {
        s.stats.overruns += startFrames - s.framesDone;  // intervals nobody collected
        s.signalFrame += startFrames - s.framesDone;
        s.framesDone = startFrames;
    }
    uint64_t frames = endFrames > s.framesDone ? endFrames - s.framesDone : 0;
    uint32_t fb = s.format.FrameBytes();
    uint64_t fit = fb ? maxLength / fb : 0;
    // Frames that do not fit the buffer are dropped and counted, and framesDone still moves to
    // endFrames.
    if (frames > fit) {
        s.stats.overruns += frames - fit;
        s.signalFrame += frames - fit;
        frames = fit;
    }
    WriteCaptureFrames(data, frames);
    s.stats.framesConsumed += frames;
    s.framesDone = endFrames;
    length = ULONG(frames * fb);
    return USBD_STATUS_SUCCESS;
}

// ---- requests --------------------------------------------------------------------------------

USBD_STATUS N2Device::OnRequest(const UsbSetup &setup, UCHAR *data, ULONG &length, LONGLONG)
{
    // Bits 5 and 6 of bmRequestType give the request type; standard requests stall here.
    uint8_t type = (setup.bmRequestType >> 5) & 3;
    if (type == BMREQUEST_VENDOR) return VendorRequest(setup, data, length);
    if (type == BMREQUEST_CLASS)
        return profile_.audioClass == AudioClass::Uac2 ? Uac2Request(setup, data, length)
                                                       : Uac1Request(setup, data, length);
    length = 0;
    return USBD_STATUS_STALL_PID;
}

USBD_STATUS N2Device::VendorRequest(const UsbSetup &setup, UCHAR *, ULONG &length)
{
    length = 0;
    // Both vendor requests carry their value in wValue with no data stage; a data stage stalls.
    if (setup.wLength != 0) return USBD_STATUS_STALL_PID;
    // The DSD switch goes to an interface (0x41), only on DSD-native profiles, for the render or
    // capture interface, with wValue 0 or 1.
    if (setup.bmRequestType == 0x41 && setup.bRequest == kVendorRequestDsdMode && profile_.dsdNative) {
        uint8_t iface = uint8_t(setup.wIndex);
        if ((iface != renderInterface_ && iface != captureInterface_) || setup.wValue > 1) return USBD_STATUS_STALL_PID;
        dsd_[iface] = setup.wValue == 1;
        return USBD_STATUS_SUCCESS;
    }
    // The transfer mode goes to the device (0x40) with wIndex 0; values 0 to 4 are stored as
    // given.
    if (setup.bmRequestType == 0x40 && setup.bRequest == kVendorRequestTransferMode && setup.wIndex == 0) {
        if (setup.wValue > 4) return USBD_STATUS_STALL_PID;
        transferMode_ = setup.wValue;
        return USBD_STATUS_SUCCESS;
    }
    return USBD_STATUS_STALL_PID;
}

namespace {
void Put(UCHAR *data, ULONG &length, const Bytes &reply)
{
    // Copies at most the requested length, so a longer reply is cut to wLength and a shorter one
    // reports its own size.
    ULONG n = std::min<ULONG>(length, ULONG(reply.size()));
    if (n) std::memcpy(data, reply.data(), n);
    length = n;
}
}  // namespace

USBD_STATUS N2Device::Uac2Request(const UsbSetup &setup, UCHAR *data, ULONG &length)
{
    bool get = (setup.bmRequestType & 0x80) != 0;
    uint8_t recipient = setup.bmRequestType & 0x1F;
    // wIndex holds the entity in its high byte and the interface in its low; wValue the control
    // selector high and the channel low.
    uint8_t entity = uint8_t(setup.wIndex >> 8), iface = uint8_t(setup.wIndex);
    uint8_t cs = uint8_t(setup.wValue >> 8), cn = uint8_t(setup.wValue);
    uint8_t request = setup.bRequest;  // 1 CUR, 2 RANGE
    if (recipient != BMREQUEST_TO_INTERFACE || iface != kControlInterface) return USBD_STATUS_STALL_PID;
    const bool cur = request == 1, range = request == 2;
    auto le = [](uint32_t v, int n) {
        Bytes b;
        desc::PutLe(b, v, n);
        return b;
    };
    // wLength is the size of a SET's data stage, checked before data is read.
    ULONG outLength = setup.wLength;

    // Any entity with a clockRates_ entry is treated as a clock source.
    if (clockRates_.count(entity)) {
        if (cs == 1 && cn == 0) {  // sampling frequency
            if (cur && get) {
                Put(data, length, le(clockRates_[entity], 4));
                return USBD_STATUS_SUCCESS;
            }
            if (cur && !get) {
                if (outLength < 4) return USBD_STATUS_STALL_PID;
                uint32_t rate = uint32_t(data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24);
                // Only a listed PCM or DSD rate is accepted; any other rate stalls and leaves the
                // clock unchanged.
                bool known = std::find(profile_.rates.begin(), profile_.rates.end(), rate) != profile_.rates.end() ||
                             std::find(profile_.dsdRates.begin(), profile_.dsdRates.end(), rate) != profile_.dsdRates.end();
                if (!known) return USBD_STATUS_STALL_PID;
                clockRates_[entity] = rate;
                // Streams on this clock with an alternate set take the new format at once, without
                // the FIFO and timing reset an alternate change does.
                for (Stream *s : {&render_, &capture_})
                    if (ClockOf(s->capture) == entity && s->alternate) {
                        s->format = FormatOf(s->capture, s->alternate);
                    }
                return USBD_STATUS_SUCCESS;
            }
            if (range && get) {
                // RANGE answers a 2-byte count, then one (min, max, res) triple per rate with min
                // equal to max and res 0, sorted ascending; e.g. 44100 and 48000 give 2 + 2 * 12 =
                // 26 bytes.
                std::vector<uint32_t> all = profile_.rates;
                all.insert(all.end(), profile_.dsdRates.begin(), profile_.dsdRates.end());
                std::sort(all.begin(), all.end());
                Bytes reply = le(uint32_t(all.size()), 2);
                for (uint32_t r : all) {
                    desc::PutLe(reply, r, 4);
                    desc::PutLe(reply, r, 4);
                    desc::PutLe(reply, 0, 4);
                }
                Put(data, length, reply);
                return USBD_STATUS_SUCCESS;
            }
        }
        if (cs == 2 && cn == 0 && cur && get) {  // clock validity
            // SetClockValid changes this answer.
            Put(data, length, {uint8_t(clockValid_[entity] ? 1 : 0)});
            return USBD_STATUS_SUCCESS;
        }
        return USBD_STATUS_STALL_PID;
    }
    if (profile_.clockSelector && entity == kClockSelector) {
        // The selector answers only CUR of control 1; a SET outside 1 to the number of inputs
        // stalls.
        if (cs != 1 || cn != 0 || !cur) return USBD_STATUS_STALL_PID;
        if (get) {
            Put(data, length, {selectorPin_});
            return USBD_STATUS_SUCCESS;
        }
        if (outLength < 1 || data[0] < 1 || data[0] > std::size(kSelectorClocks)) return USBD_STATUS_STALL_PID;
        selectorPin_ = data[0];
        // Every stream with an alternate set takes the format of the newly selected clock.
        for (Stream *s : {&render_, &capture_})
            if (s->alternate) s->format = FormatOf(s->capture, s->alternate);
        return USBD_STATUS_SUCCESS;
    }
    // Terminals with a connector control: the cluster of the connected channels.
    if ((entity == kRenderOutputTerminal && profile_.render) || (entity == kCaptureInputTerminal && profile_.capture)) {
        if (cs != 2 || cn != 0 || !cur || !get) return USBD_STATUS_STALL_PID;
        uint8_t channels = entity == kRenderOutputTerminal ? profile_.renderChannels : profile_.captureChannels;
        // The reply is the channel count, a 4-byte zero channel configuration and a zero string
        // index, 6 bytes in all.
        Bytes reply{channels};
        desc::PutLe(reply, 0, 4);
        reply.push_back(0);
        Put(data, length, reply);
        return USBD_STATUS_SUCCESS;
    }
    if ((entity == kRenderFeatureUnit && profile_.render) || (entity == kCaptureFeatureUnit && profile_.capture)) {
        uint8_t channels = entity == kRenderFeatureUnit ? profile_.renderChannels : profile_.captureChannels;
        // Channel 0 is the master; a channel above the count stalls.
        if (cn > channels) return USBD_STATUS_STALL_PID;
        if (cs == 1 && cn == 0 && cur) {  // mute, master only
            if (get) {
                Put(data, length, {uint8_t(mute_[{entity, cn}] ? 1 : 0)});
                return USBD_STATUS_SUCCESS;
            }
            if (outLength < 1) return USBD_STATUS_STALL_PID;
            mute_[{entity, cn}] = data[0] != 0;
            return USBD_STATUS_SUCCESS;
        }
        if (cs == 2) {  // volume
            // Volume is in 1/256 dB: -100 dB to 0 dB in 1 dB steps.
            const int16_t minV = -100 * 256, maxV = 0, res = 256;
            if (cur && get) {
                Put(data, length, le(uint16_t(volume_[{entity, cn}]), 2));
                return USBD_STATUS_SUCCESS;
            }
            if (cur) {
                if (outLength < 2) return USBD_STATUS_STALL_PID;
                int16_t v = int16_t(data[0] | data[1] << 8);
                // Out-of-range SET values are clamped instead of stalling.
                volume_[{entity, cn}] = std::clamp(v, minV, maxV);
                return USBD_STATUS_SUCCESS;
            }
            if (range && get) {
                // One subrange: a count of 1, then min, max and res as 2-byte fields.
                Bytes reply = le(1, 2);
                desc::PutLe(reply, uint16_t(minV), 2);
                desc::PutLe(reply, uint16_t(maxV), 2);
                desc::PutLe(reply, uint16_t(res), 2);
                Put(data, length, reply);
                return USBD_STATUS_SUCCESS;
            }
        }
        return USBD_STATUS_STALL_PID;
    }
    return USBD_STATUS_STALL_PID;
}

USBD_STATUS N2Device::Uac1Request(const UsbSetup &setup, UCHAR *data, ULONG &length)
{
    bool get = (setup.bmRequestType & 0x80) != 0;
    uint8_t recipient = setup.bmRequestType & 0x1F;
    // UAC1 sets the top bit of bRequest for GET requests; masking it leaves the request code.
    uint8_t request = setup.bRequest & 0x7F;  // 1 CUR, 2 MIN, 3 MAX, 4 RES
    ULONG outLength = setup.wLength;
    if (recipient == BMREQUEST_TO_ENDPOINT) {
        uint8_t ep = uint8_t(setup.wIndex);
        // Only CUR of the sampling-frequency control (wValue 0x0100) on a data endpoint is served.
        if ((ep != kRenderEndpoint && ep != kCaptureEndpoint) || setup.wValue != 0x0100 || request != 1)
            return USBD_STATUS_STALL_PID;
        if (get) {
            Bytes reply;
            // The rate is 3 bytes, so the reply carries its low 24 bits.
            desc::PutLe(reply, endpointRate_, 3);
            Put(data, length, reply);
            return USBD_STATUS_SUCCESS;
        }
        if (outLength < 3) return USBD_STATUS_STALL_PID;
        uint32_t rate = uint32_t(data[0] | data[1] << 8 | data[2] << 16);
        // Continuous profiles accept any rate between the first and last listed, e.g. 22050 with
        // {8000, 48000}.
        bool ok = profile_.uac1Continuous ? (rate >= profile_.rates.front() && rate <= profile_.rates.back())
                                          : std::find(profile_.rates.begin(), profile_.rates.end(), rate) != profile_.rates.end();
        if (!ok) return USBD_STATUS_STALL_PID;
        endpointRate_ = rate;
        // Both streams share the endpoint rate, so each with an alternate set takes the new
        // format.
        for (Stream *s : {&render_, &capture_})
            if (s->alternate) s->format = FormatOf(s->capture, s->alternate);
        return USBD_STATUS_SUCCESS;
    }
    // Interface requests must target the control interface; the entity is in wIndex's high byte.
    if (recipient != BMREQUEST_TO_INTERFACE || uint8_t(setup.wIndex) != kControlInterface) return USBD_STATUS_STALL_PID;
    uint8_t entity = uint8_t(setup.wIndex >> 8), cs = uint8_t(setup.wValue >> 8), cn = uint8_t(setup.wValue);
    bool fu = (entity == kRenderFeatureUnit && profile_.render) || (entity == kCaptureFeatureUnit && profile_.capture);
    if (!fu) return USBD_STATUS_STALL_PID;
    uint8_t channels = entity == kRenderFeatureUnit ? profile_.renderChannels : profile_.captureChannels;
    if (cn > channels) return USBD_STATUS_STALL_PID;
    if (cs == 1 && cn == 0 && request == 1) {
        if (get) {
            Put(data, length, {uint8_t(mute_[{entity, cn}] ? 1 : 0)});
            return USBD_STATUS_SUCCESS;
        }
        if (outLength < 1) return USBD_STATUS_STALL_PID;
        mute_[{entity, cn}] = data[0] != 0;
        return USBD_STATUS_SUCCESS;
    }
    if (cs == 2) {
        // values[2] to values[4] give MIN -100 dB, MAX 0 dB and RES 1 dB; CUR comes from volume_.
        const int16_t values[] = {0, 0, -100 * 256, 0, 256};  // index by request: CUR, MIN, MAX, RES
        if (get) {
            int16_t v = request == 1 ? volume_[{entity, cn}] : request <= 4 ? values[request] : 0;
            // Request codes outside 1 to 4 stall.
            if (request < 1 || request > 4) return USBD_STATUS_STALL_PID;
            Bytes reply;
            desc::PutLe(reply, uint16_t(v), 2);
            Put(data, length, reply);
            return USBD_STATUS_SUCCESS;
        }
        if (request != 1 || outLength < 2) return USBD_STATUS_STALL_PID;
        // A SET is clamped to -100 dB to 0 dB, like UAC2's.
        volume_[{entity, cn}] = std::clamp<int16_t>(int16_t(data[0] | data[1] << 8), -100 * 256, 0);
        return USBD_STATUS_SUCCESS;
    }
    return USBD_STATUS_STALL_PID;
}

// ---- WAV -------------------------------------------------------------------------------------

bool WriteWav(const std::string &path, const std::vector<int32_t> &samples, uint32_t channels, uint32_t rate,
              uint32_t bits)
{
    if (channels == 0 || bits == 0 || bits > 32) return false;
    // bytesPer rounds the bit depth up to whole bytes, e.g. 20 bits take 3; samples arrive already
    // interleaved, so channels only shape the header.
    uint32_t bytesPer = (bits + 7) / 8;
    Bytes out;
    uint32_t dataBytes = uint32_t(samples.size() * bytesPer);
    out.reserve(44 + size_t(dataBytes));
    auto tag = [&](const char *t) {
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(t[i]));
    };
    tag("RIFF");
    // The RIFF size is the file length minus 8: the 36 header bytes after it plus the data.
    desc::PutLe(out, 36 + dataBytes, 4);
    tag("WAVE");
    tag("fmt ");
    desc::PutLe(out, 16, 4);
    desc::PutLe(out, 1, 2);
    desc::PutLe(out, channels, 2);
    desc::PutLe(out, rate, 4);
    // Byte rate and block alignment follow from the container size, e.g. 48000 Hz, 2 channels, 3
    // bytes give 288000 and 6.
    desc::PutLe(out, rate * channels * bytesPer, 4);
    desc::PutLe(out, channels * bytesPer, 2);
    // The header gives the container width, e.g. 24 for 20-bit samples, since samples are
    // left-justified into it below.
    desc::PutLe(out, bytesPer * 8, 2);
    tag("data");
    desc::PutLe(out, dataBytes, 4);
    for (int32_t s : samples) {
        uint32_t v = uint32_t(s) << (bytesPer * 8 - bits);
        if (bytesPer == 1) v ^= 0x80;  // 8-bit WAV is unsigned
        desc::PutLe(out, v, int(bytesPer));
    }
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    // The result is true only when every byte was written and the file closed without error.
    return std::fclose(f) == 0 && ok;
}

}  // namespace sim
