// Small descriptor sets and a device that answers the audio-class requests of them, for the
// device-model tests, plus the test fixture that runs the model on a machine thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "fake_device.h"
#include "machine_test.h"
#include "standin/machine.h"
#include "sim/usb_descriptors.h"
#include "usbaudio.h"
#include "wpptrace.h"

// Test names and failure messages show the flavour by name, not as a byte.
inline void PrintTo(UsbAudioFlavour f, std::ostream *os) { *os << (f == UsbAudioFlavour::Bulk ? "Bulk" : "Iso"); }

namespace usbatest {

using namespace sim::desc;

constexpr uint8_t kClock = 0x29;
constexpr uint8_t kClock2 = 0x2A;
constexpr uint8_t kSelector = 0x28;
constexpr uint8_t kStreamIt = 0x02;
constexpr uint8_t kFeature = 0x0A;
constexpr uint8_t kSpeakerOt = 0x14;
constexpr uint8_t kLineIt = 0x01;
constexpr uint8_t kStreamOt = 0x16;

inline uint8_t AudioClassFor(UsbAudioFlavour f) { return f == UsbAudioFlavour::Bulk ? 0xFF : 0x01; }

inline Bytes DeviceDescriptor(uint16_t bcdUSB = 0x0200, uint8_t serialIndex = 3, uint16_t vid = 0xF1A0,
                              uint16_t pid = 0x2A03)
{
    return Device(bcdUSB, 0xEF, 2, 1, 64, vid, pid, 0x0100, 1, 2, serialIndex);
}

// A streaming interface: alternates 1.. with (channels, subslot bytes, bits) each.
struct AltShape {
    uint8_t channels = 2;
    uint8_t subslot = 4;
    uint8_t bits = 24;
    uint32_t formats = 1;  // UAC2 bmFormats
};

struct Uac2Shape {
    uint8_t cls = 0xFF;
    bool iso = false;
    bool render = true;
    bool capture = false;
    bool selector = false;                  // kSelector over kClock and kClock2
    std::vector<AltShape> renderAlts = {{2, 4, 24}, {2, 4, 32}};
    std::vector<AltShape> captureAlts = {{2, 4, 24}};
    uint32_t featureMaster = 0x0F;          // mute and volume, read and write, on the master channel
    uint32_t featureChannel1 = 0;
    std::vector<Bytes> extraEntities;       // appended after the standard ones
    uint16_t bcdADC = 0x0200;
    uint8_t terminalChannels = 2;           // bNrChannels of the streaming and line-in input terminals
};

inline Bytes StreamingInterface2(const Uac2Shape &s, uint8_t number, uint8_t terminal, bool in,
                                 const std::vector<AltShape> &alts)
{
    std::vector<Bytes> body{Interface(number, 0, 0, s.cls, 2, 0x20)};
    uint8_t alt = 1;
    for (const AltShape &a : alts) {
        body.push_back(Interface(number, alt++, 1, s.cls, 2, 0x20));
        body.push_back(uac2::AsGeneral(terminal, 0, 1, a.formats, a.channels, 3));
        body.push_back(uac2::FormatTypeI(a.subslot, a.bits));
        uint8_t attributes = s.iso ? 0x05 : 0x02;
        uint16_t maxPacket = s.iso ? uint16_t(a.channels * a.subslot * 7) : 512;
        body.push_back(Endpoint(in ? 0x82 : 0x01, attributes, maxPacket, s.iso ? 1 : 0));
        body.push_back(uac2::AsEndpoint());
    }
    return Join(body);
}

inline Bytes Uac2Configuration(const Uac2Shape &s)
{
    std::vector<Bytes> entities;
    entities.push_back(uac2::ClockSource(kClock, 0x03, 0x07));
    uint8_t clock = kClock;
    if (s.selector) {
        entities.push_back(uac2::ClockSource(kClock2, 0x00, 0x07));
        entities.push_back(uac2::ClockSelector(kSelector, {kClock, kClock2}, 0x03));
        clock = kSelector;
    }
    if (s.render) {
        entities.push_back(uac2::InputTerminal(kStreamIt, 0x0101, 0, clock, s.terminalChannels, 3, 0));
        entities.push_back(uac2::FeatureUnit(kFeature, kStreamIt, {s.featureMaster, s.featureChannel1, 0}));
        entities.push_back(uac2::OutputTerminal(kSpeakerOt, 0x0301, 0, kFeature, clock, 0));
    }
    if (s.capture) {
        entities.push_back(uac2::InputTerminal(kLineIt, 0x0603, 0, clock, s.terminalChannels, 3, 0));
        entities.push_back(uac2::OutputTerminal(kStreamOt, 0x0101, 0, kLineIt, clock, 0));
    }
    for (const Bytes &e : s.extraEntities) entities.push_back(e);
    std::vector<Bytes> body{Interface(0, 0, 0, s.cls, 1, 0x20), uac2::AcHeader(s.bcdADC, 8, 0, entities)};
    uint8_t number = 1;
    if (s.render) body.push_back(StreamingInterface2(s, number++, kStreamIt, false, s.renderAlts));
    if (s.capture) body.push_back(StreamingInterface2(s, number++, kStreamOt, true, s.captureAlts));
    return Configuration(1, 0x80 | 0x20, 50, body);
}

// Answers the UAC2 clock, selector and feature-unit requests of the fixtures above.
struct Uac2Answers {
    std::map<uint8_t, std::vector<SampleRateSubrange>> ranges{
        {kClock, {{44100, 48000, 3900}, {88200, 96000, 7800}, {176400, 192000, 15600}}},
        {kClock2, {{32000, 32000, 0}, {44100, 48000, 3900}}}};
    std::map<uint8_t, uint32_t> rates{{kClock, 48000}, {kClock2, 44100}};
    uint8_t selectorPin = 1;
    uint8_t clockValid = 1;
    std::optional<uint16_t> announceOverride;  // RANGE replies announce this many subranges
    std::optional<size_t> replyLimit;          // ... and transfer at most this many bytes
    uint8_t mute = 0;
    int16_t volume = -256;

    FakeDevice::Handler Handler()
    {
        return [this](const standin::UsbSetup &s, const Bytes &out, Bytes &reply) -> USBD_STATUS {
            uint8_t cs = s.wValue >> 8, entity = s.wIndex >> 8;
            bool get = (s.bmRequestType & 0x80) != 0;
            if ((s.bmRequestType & 0x60) == 0x40) return USBD_STATUS_SUCCESS;  // vendor requests
            if (entity == kSelector && cs == 1) {
                if (get) reply = {selectorPin};
                else if (!out.empty()) selectorPin = out[0];
                return USBD_STATUS_SUCCESS;
            }
            if (ranges.count(entity)) {
                if (cs == 2 && get) {
                    reply = {clockValid};
                    return USBD_STATUS_SUCCESS;
                }
                if (cs != 1) return USBD_STATUS_STALL_PID;
                if (s.bRequest == 2) {
                    const auto &r = ranges[entity];
                    uint16_t n = announceOverride ? *announceOverride : uint16_t(r.size());
                    PutLe(reply, n, 2);
                    for (const auto &sr : r) {
                        PutLe(reply, sr.dMIN, 4);
                        PutLe(reply, sr.dMAX, 4);
                        PutLe(reply, sr.dRES, 4);
                    }
                    if (replyLimit && reply.size() > *replyLimit) reply.resize(*replyLimit);
                    return USBD_STATUS_SUCCESS;
                }
                if (get) PutLe(reply, rates[entity], 4);
                else if (out.size() >= 4) rates[entity] = out[0] | out[1] << 8 | out[2] << 16 | out[3] << 24;
                return USBD_STATUS_SUCCESS;
            }
            if (entity == kFeature) {
                if (cs == 1) {
                    if (get) reply = {mute};
                    else if (!out.empty()) mute = out[0];
                } else if (cs == 2 && s.bRequest == 2) {
                    reply = {1, 0, 0x00, 0x80, 0x00, 0x00, 0x80, 0x00};
                } else if (cs == 2) {
                    if (get) PutLe(reply, uint16_t(volume), 2);
                    else if (out.size() >= 2) volume = int16_t(out[0] | out[1] << 8);
                } else {
                    return USBD_STATUS_STALL_PID;
                }
                return USBD_STATUS_SUCCESS;
            }
            return USBD_STATUS_STALL_PID;
        };
    }
};

// A device on the machine's bus with no driver loaded: the model talks to its PDO directly.
inline PDEVICE_OBJECT PlugBare(std::shared_ptr<standin::UsbDeviceModel> device)
{
    return standin::UsbPlug(std::move(device));
}
inline void UnplugBare(PDEVICE_OBJECT pdo) { standin::UsbUnplug(pdo); }

// USBA_TRACE=1 in the environment prints the model's trace messages (debugging aid).
inline void MaybeEchoTraces()
{
    if (!getenv("USBA_TRACE")) return;
    // The test program has no driver module whose provider the model's messages would use.
    static standin::trace::Provider provider = {
        standin::trace::GuidFromParts(0x6F1C2B7A, 0x3D54, 0x4E0B, 0x9A1E, 0x5C0D7E2B4A10ULL), "UsbAudioModelTests", 0, 0,
        false};
    if (!standin::trace::g_ModuleProvider) {
        standin::trace::Register(&provider);
        standin::trace::g_ModuleProvider = &provider;
    }
    if (standin::trace::g_ModuleProvider) {
        standin::trace::EnableProvider(standin::trace::g_ModuleProvider->control, 0xFFFFFFFF, 5);
        standin::trace::SetEcho(true);
    }
}

// Runs the model on a machine thread and checks the pool tags of the model at the end.
class ModelTest : public standin::MachineTest, public ::testing::WithParamInterface<UsbAudioFlavour> {
protected:
    UsbAudioFlavour Flavour() const { return GetParam(); }

    std::shared_ptr<FakeDevice> MakeDevice(Bytes configuration, standin::UsbSpeed speed = standin::UsbSpeed::High,
                                           Bytes device = DeviceDescriptor())
    {
        return std::make_shared<FakeDevice>(speed, std::move(device), std::move(configuration));
    }

    // Creates the PDO, runs the body with a fresh model and tears everything down.
    void WithModel(std::shared_ptr<standin::UsbDeviceModel> device,
                   const std::function<void(CUSBAudioCL &, PDEVICE_OBJECT)> &body,
                   std::function<CUSBAudioCL *()> make = nullptr)
    {
        MaybeEchoTraces();
        RunOnThread("model", [&] {
            PDEVICE_OBJECT pdo = PlugBare(device);
            ASSERT_NE(pdo, nullptr);
            CUSBAudioCL *model = make ? make() : new (NonPagedPoolNx, USBA_POOL_TAG) CUSBAudioCL(Flavour());
            ASSERT_NE(model, nullptr);
            body(*model, pdo);
            delete model;
            UnplugBare(pdo);
        });
        ExpectNoModelPool();
    }

    // Initialize (and Configure when asked) must succeed.
    void WithStartedModel(std::shared_ptr<standin::UsbDeviceModel> device, bool configure,
                          const std::function<void(CUSBAudioCL &)> &body)
    {
        WithModel(device, [&](CUSBAudioCL &m, PDEVICE_OBJECT pdo) {
            BOOLEAN midi = FALSE;
            NTSTATUS status = m.Initialize(pdo, 0, &midi);
            ASSERT_EQ(status, STATUS_SUCCESS);
            if (configure) { ASSERT_EQ(m.Configure(), STATUS_SUCCESS); }
            body(m);
        });
    }

    static void ExpectNoModelPool()
    {
        for (ULONG tag : {USBA_POOL_TAG, DATR_POOL_TAG, PCNW_POOL_TAG})
            EXPECT_EQ(standin::PoolStats(tag).allocations, 0) << standin::TagName(tag);
    }
};

// Looks at a streaming interface's pipe record each time the thread that made the watch lets go
// of the last lock it holds (the model's USB lock, inside every selection): the moments another
// direction's thread could read the record. Counts the looks that found it other than it was.
class PipeRecordWatch {
public:
    explicit PipeRecordWatch(const StreamingInterface *si) : si_(si), thread_(KeGetCurrentThread()), before_(Take())
    {
        standin::OnLastMutantReleased([this] {
            if (KeGetCurrentThread() != thread_) return;
            looks_++;
            if (!Same(Take(), before_)) changed_++;
        });
    }
    ~PipeRecordWatch() { standin::OnLastMutantReleased({}); }
    PipeRecordWatch(const PipeRecordWatch &) = delete;
    PipeRecordWatch &operator=(const PipeRecordWatch &) = delete;
    int Looks() const { return looks_; }
    int Changed() const { return changed_; }
    bool StillAsBefore() const { return Same(Take(), before_); }

private:
    struct Record {
        BOOLEAN hasData, hasFeedback;
        USBD_PIPE_INFORMATION data, feedback;
    };
    Record Take() const { return {si_->HasDataPipe, si_->HasFeedbackPipe, si_->DataPipe, si_->FeedbackPipe}; }
    static bool Same(const USBD_PIPE_INFORMATION &a, const USBD_PIPE_INFORMATION &b)
    {
        return a.PipeHandle == b.PipeHandle && a.EndpointAddress == b.EndpointAddress && a.Interval == b.Interval &&
               a.MaximumPacketSize == b.MaximumPacketSize && a.PipeType == b.PipeType &&
               a.MaximumTransferSize == b.MaximumTransferSize && a.PipeFlags == b.PipeFlags;
    }
    static bool Same(const Record &a, const Record &b)
    {
        return a.hasData == b.hasData && a.hasFeedback == b.hasFeedback && Same(a.data, b.data) &&
               Same(a.feedback, b.feedback);
    }
    const StreamingInterface *si_;
    PKTHREAD thread_;
    Record before_;
    std::atomic<int> looks_{0}, changed_{0};
};

inline std::string FlavourName(const ::testing::TestParamInfo<UsbAudioFlavour> &info)
{
    return info.param == UsbAudioFlavour::Bulk ? "Bulk" : "Iso";
}

#define USBA_BOTH_FLAVOURS(suite)                                                                              \
    INSTANTIATE_TEST_SUITE_P(Flavours, suite, ::testing::Values(UsbAudioFlavour::Bulk, UsbAudioFlavour::Iso), \
                             usbatest::FlavourName)

}  // namespace usbatest
