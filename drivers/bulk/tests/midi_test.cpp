// The MIDI personality through the port: the filter of a MIDI function, notes out to the device
// as USB MIDI events, device events to the capture pins, cables, state steps and removal.
#include "bulk_fixture.h"

#include <array>
#include <atomic>
#include <map>
#include <thread>

#include "standin/ks_client.h"
#include "standin/machine.h"

using namespace standin;

namespace blktest {
namespace {

using Event = std::array<uint8_t, 4>;
// Pool tag of the driver's MIDI allocations; tests read its allocation count and make allocations
// under it fail.
constexpr ULONG kMsuaTag = 'AUSM';

// Test helpers shared by the cases below: opening and running pins, splitting the device's OUT
// bytes into events, and waiting in virtual time.
class MidiTest : public BulkDriverTest {
protected:
    // The data format each MIDI pin is created with: music major format, MIDI subformat, no
    // specifier, and every other field zeroed.
    static KSDATAFORMAT MidiFormat()
    {
        KSDATAFORMAT f{};
        f.FormatSize = sizeof(KSDATAFORMAT);
        f.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
        f.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI;
        f.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
        return f;
    }
    // A client with the "Midi" filter open and a pin created on it.
    static NTSTATUS OpenPin(KsClient &c, ULONG pin)
    {
        NTSTATUS status = c.OpenFilter(u"Midi");
        if (!NT_SUCCESS(status)) return status;
        KSDATAFORMAT f = MidiFormat();
        // pin is an index into the filter's pin list, whose order the first test pins down: render
        // streams, then capture bridges, capture streams and render bridges.
        return c.CreatePin(pin, &f);
    }
    // Steps through acquire, pause and run in that order, returning the first failure. The pipe
    // test shows that acquire is the step that opens the shared OUT pipe.
    static NTSTATUS Run(KsClient &c)
    {
        for (KSSTATE s : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) {
            NTSTATUS status = c.SetState(s);
            if (!NT_SUCCESS(status)) return status;
        }
        return STATUS_SUCCESS;
    }
    static void Sleep(LONGLONG ms)
    {
        LARGE_INTEGER t = RelativeMs(ms);
        KeDelayExecutionThread(KernelMode, FALSE, &t);
    }
    // Groups the bytes the device received on its MIDI OUT endpoint into four-byte events; a
    // trailing partial event is left out.
    static std::vector<Event> OutEvents(const Plugged &p)
    {
        sim::Bytes b = p.device->MidiOut();
        std::vector<Event> out;
        for (size_t i = 0; i + 4 <= b.size(); i += 4) out.push_back({b[i], b[i + 1], b[i + 2], b[i + 3]});
        return out;
    }
    // Waits (virtual time) until the device has received at least n events.
    static std::vector<Event> WaitOut(const Plugged &p, size_t n)
    {
        // Gives up after 2000 one-millisecond waits and returns what came, so a short list fails
        // the caller's EXPECT instead of hanging the test.
        for (int i = 0; i < 2000 && OutEvents(p).size() < n; ++i) Sleep(1);
        return OutEvents(p);
    }
    // Reads what a capture pin has, waiting (virtual time) until n bytes came or time ran out.
    static std::vector<uint8_t> ReadAll(KsClient &c, size_t n)
    {
        std::vector<uint8_t> got;
        // A read may return zero bytes, and the loop sleeps only while still short. A 64-byte read
        // can bring more than n, so callers compare the whole result.
        for (int i = 0; i < 2000 && got.size() < n; ++i) {
            UCHAR buf[64];
            ULONG_PTR r = 0;
            EXPECT_EQ(c.ReadBytes(buf, sizeof buf, &r), STATUS_SUCCESS);
            got.insert(got.end(), buf, buf + r);
            if (got.size() < n) Sleep(1);
        }
        return got;
    }
    // Expects the pin to take the whole buffer and returns the status for the caller to assert on.
    static NTSTATUS Write(KsClient &c, std::vector<uint8_t> bytes)
    {
        ULONG_PTR n = 0;
        NTSTATUS status = c.WriteBytes(bytes.data(), ULONG(bytes.size()), &n);
        EXPECT_EQ(n, bytes.size());
        return status;
    }
};

// BulkMidiFirst(2, 1) gives two render cables and one capture cable. Each render cable has a
// streaming pin taking data in and a bridge pin leading out; each capture cable has a bridge pin
// in and a streaming pin out, which makes six pins.
TEST_F(MidiTest, TheMidiFunctionGetsOneMidiFilterWithPinsNodesAndConnectionsPerCable)
{
    Plugged &p = Plug(sim::N2Profile::BulkMidiFirst(2, 1));
    ASSERT_TRUE(Started(p));
    EXPECT_EQ(AudioReferences(p), std::vector<std::u16string>{u"Midi"});
    // No private channel on a MIDI device.
    PFILE_OBJECT file = nullptr;
    // Opening the asio subpath of the MIDI interface must fail.
    EXPECT_FALSE(NT_SUCCESS(IoOpenFile(AudioInterfacePath(p) + u"\\asio", GENERIC_READ, 0, UserMode, &file)));

    KsClient ks;
    ASSERT_EQ(ks.OpenFilter(u"Midi"), STATUS_SUCCESS);
    std::vector<KsPinInfo> pins;
    ASSERT_EQ(ks.ReadPins(&pins), STATUS_SUCCESS);
    ASSERT_EQ(pins.size(), 6u);
    struct Expected {
        KSPIN_DATAFLOW flow;
        KSPIN_COMMUNICATION communication;
        GUID category;
    } expected[6] = {
        {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, KSNODETYPE_SYNTHESIZER},    // render cable 0
        {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, KSNODETYPE_SYNTHESIZER},    // render cable 1
        {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_BRIDGE, KSCATEGORY_AUDIO},        // capture bridge 0
        {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, KSNODETYPE_SYNTHESIZER},   // capture cable 0
        {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BRIDGE, KSCATEGORY_AUDIO},       // render bridge 0
        {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BRIDGE, KSCATEGORY_AUDIO},       // render bridge 1
    };
    for (ULONG k = 0; k < 6; ++k) {
        EXPECT_EQ(pins[k].dataFlow, expected[k].flow) << k;
        EXPECT_EQ(pins[k].communication, expected[k].communication) << k;
        EXPECT_TRUE(IsEqualGUID(pins[k].category, expected[k].category)) << k;
        EXPECT_EQ(pins[k].rangeCount, 1u) << k;
    }

    struct {
        KSPROPERTY property;
    } request{};
    request.property.Set = KSPROPSETID_Topology;
    request.property.Id = KSPROPERTY_TOPOLOGY_CONNECTIONS;
    request.property.Flags = KSPROPERTY_TYPE_GET;
    // 64 ULONGLONGs give a 512-byte, 8-aligned buffer for the KSMULTIPLE_ITEM header and the
    // entries that follow it.
    std::vector<ULONGLONG> buffer(64);
    ULONG_PTR got = 0;
    ASSERT_EQ(ks.Property(false, &request, sizeof request, buffer.data(), ULONG(buffer.size() * 8), &got),
              STATUS_SUCCESS);
    auto *item = reinterpret_cast<KSMULTIPLE_ITEM *>(buffer.data());
    // Each cable runs filter pin, jack node, jack node, filter pin, which is three connections per
    // cable and nine for three cables. For example, capture cable 0 is pin 2, node 2, node 3, pin
    // 3, and render cable 0 is pin 0, node 0, node 4, pin 4.
    ASSERT_EQ(item->Count, 9u);
    auto *c = reinterpret_cast<KSTOPOLOGY_CONNECTION *>(item + 1);
    // KSFILTER_NODE in a From or To node field stands for the filter's own pin rather than a node.
    const ULONG F = KSFILTER_NODE;
    const KSTOPOLOGY_CONNECTION want[9] = {{F, 0, 0, 1}, {F, 1, 1, 1}, {F, 2, 2, 1}, {2, 0, 3, 1}, {3, 0, F, 3},
                                           {0, 0, 4, 1}, {4, 0, F, 4}, {1, 0, 5, 1}, {5, 0, F, 5}};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(c[i].FromNode, want[i].FromNode) << i;
        EXPECT_EQ(c[i].FromNodePin, want[i].FromNodePin) << i;
        EXPECT_EQ(c[i].ToNode, want[i].ToNode) << i;
        EXPECT_EQ(c[i].ToNodePin, want[i].ToNodePin) << i;
    }
    request.property.Id = KSPROPERTY_TOPOLOGY_NODES;
    ASSERT_EQ(ks.Property(false, &request, sizeof request, buffer.data(), ULONG(buffer.size() * 8), &got),
              STATUS_SUCCESS);
    // The same buffer is reused, so item now points at the node list; six nodes, two per cable.
    ASSERT_EQ(item->Count, 6u);
    auto *types = reinterpret_cast<GUID *>(item + 1);
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(IsEqualGUID(types[i], KSNODETYPE_MIDI_JACK)) << i;

    // Streaming pins map to their cables; bridge pins take no instance.
    KsClient capture, render1, bridge;
    EXPECT_EQ(OpenPin(capture, 3), STATUS_SUCCESS);
    EXPECT_EQ(OpenPin(render1, 1), STATUS_SUCCESS);
    EXPECT_FALSE(NT_SUCCESS(OpenPin(bridge, 4)));
}

// Seventeen capture jacks need more cables than the event's four-bit cable nibble can number, so
// the function gets no MIDI filter at all.
TEST_F(MidiTest, TooManyJacksLeaveTheFunctionWithoutMidi)
{
    Plugged &p = Plug(sim::N2Profile::BulkMidiFirst(1, 17));
    EXPECT_TRUE(AudioReferences(p).empty());
}

TEST_F(MidiTest, NotesOutArriveAsUsbMidiEventsOfTheirCables)
{
    Plugged &p = Plug(sim::N2Profile::BulkMidiFirst(2, 2));
    ASSERT_TRUE(Started(p));
    KsClient cable0, cable1;
    ASSERT_EQ(OpenPin(cable0, 0), STATUS_SUCCESS);
    ASSERT_EQ(OpenPin(cable1, 1), STATUS_SUCCESS);
    ASSERT_EQ(Run(cable0), STATUS_SUCCESS);
    ASSERT_EQ(Run(cable1), STATUS_SUCCESS);
    // Cable 1 is written first, so its events are expected first; in the second write, the SysEx
    // of four data bytes takes two events, F0 7E F7 fits one event with code 7, and F8 goes out
    // with code F.
    ASSERT_EQ(Write(cable1, {0x90, 0x3C, 0x40, 0x3C, 0x00}), STATUS_SUCCESS);
    ASSERT_EQ(Write(cable0, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7, 0xF0, 0x7E, 0xF7, 0xC0, 0x05, 0xF8}), STATUS_SUCCESS);
    std::vector<Event> got = WaitOut(p, 7);
    const std::vector<Event> want = {{0x19, 0x90, 0x3C, 0x40}, {0x19, 0x90, 0x3C, 0x00}, {0x04, 0xF0, 0x7E, 0x7F},
                                     {0x07, 0x09, 0x01, 0xF7}, {0x07, 0xF0, 0x7E, 0xF7}, {0x0C, 0xC0, 0x05, 0x00},
                                     {0x0F, 0xF8, 0x00, 0x00}};
    EXPECT_EQ(got, want);
}

// BulkMidiFirst(1, 2) gives one render and two capture cables, so the capture streams sit at pins
// 3 and 4, after render pin 0 and bridges 1 and 2.
TEST_F(MidiTest, DeviceEventsReachTheCapturePinOfTheirCableInOrder)
{
    Plugged &p = Plug(sim::N2Profile::BulkMidiFirst(1, 2));
    ASSERT_TRUE(Started(p));
    KsClient cable0, cable1;
    // Capture streaming pins follow the render pin and the two capture bridges.
    ASSERT_EQ(OpenPin(cable0, 3), STATUS_SUCCESS);
    ASSERT_EQ(OpenPin(cable1, 4), STATUS_SUCCESS);
    ASSERT_EQ(Run(cable0), STATUS_SUCCESS);
    ASSERT_EQ(Run(cable1), STATUS_SUCCESS);
    // Each event's high nibble picks the capture pin, and its code index gives how many of its
    // bytes are passed on; padding is dropped. Cable 5 has no pin, so its F8 reaches nobody, and
    // the last event's code 0 yields no bytes.
    p.device->QueueMidiIn({0x09, 0x90, 0x40, 0x7F, 0x1C, 0xC1, 0x05, 0x00, 0x5F, 0xF8, 0x00, 0x00,  // cable 5: nobody
                           0x0F, 0xFA, 0x00, 0x00, 0x14, 0xF0, 0x01, 0x02, 0x16, 0x03, 0xF7, 0x00,
                           0x08, 0x80, 0x40, 0x00, 0x00, 0x11, 0x22, 0x33});  // CIN 0: no bytes
    EXPECT_EQ(ReadAll(cable0, 7), (std::vector<uint8_t>{0x90, 0x40, 0x7F, 0xFA, 0x80, 0x40, 0x00}));
    EXPECT_EQ(ReadAll(cable1, 7), (std::vector<uint8_t>{0xC1, 0x05, 0xF0, 0x01, 0x02, 0x03, 0xF7}));
}


TEST_F(MidiTest, CablesShareTheOutPipeWhichOpensWithTheFirstAndClosesWithTheLast)
{
    Plugged &p = Plug(sim::N2Profile::BulkMidiFirst(2, 1));
    ASSERT_TRUE(Started(p));
    KsClient a, b;
    ASSERT_EQ(OpenPin(a, 0), STATUS_SUCCESS);
    ASSERT_EQ(OpenPin(b, 1), STATUS_SUCCESS);
    // The render event ring and one capture ring per stream; the pipe's buffer comes on top.
    const int64_t closed = PoolStats(kMsuaTag).allocations;
    ASSERT_EQ(a.SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    EXPECT_EQ(PoolStats(kMsuaTag).allocations, closed + 1);
    // The second cable joins the open pipe and allocates nothing more.
    ASSERT_EQ(Run(b), STATUS_SUCCESS);
    EXPECT_EQ(PoolStats(kMsuaTag).allocations, closed + 1);
    ASSERT_EQ(a.SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(a.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // Pausing one cable leaves the pipe running for the other.
    ASSERT_EQ(a.SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(Write(b, {0x91, 0x10, 0x20}), STATUS_SUCCESS);
    EXPECT_EQ(WaitOut(p, 1), (std::vector<Event>{{0x19, 0x91, 0x10, 0x20}}));
    // Stop and start again: notes still go out.
    ASSERT_EQ(b.SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    // Cable 0 runs again while cable 1 is paused, and its note must still go out.
    ASSERT_EQ(a.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(Write(a, {0x80, 0x10, 0x00}), STATUS_SUCCESS);
    EXPECT_EQ(WaitOut(p, 2).back(), (Event{0x08, 0x80, 0x10, 0x00}));
    ASSERT_EQ(a.SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(a.SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    ASSERT_EQ(a.SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(PoolStats(kMsuaTag).allocations, closed + 1) << "cable 1 still holds the pipe";
    ASSERT_EQ(b.SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    ASSERT_EQ(b.SetState(KSSTATE_STOP), STATUS_SUCCESS);
    // The pipe's buffer is released only once both cables are back in stop.
    EXPECT_EQ(PoolStats(kMsuaTag).allocations, closed);
    // After a full close, a new acquire opens the pipe again and notes flow.
    ASSERT_EQ(Run(a), STATUS_SUCCESS);
    ASSERT_EQ(Write(a, {0xB0, 0x07, 0x64}), STATUS_SUCCESS);
    EXPECT_EQ(WaitOut(p, 3).back(), (Event{0x0B, 0xB0, 0x07, 0x64}));
}

TEST_F(MidiTest, ASecondOpenOfACapturePinIsRefusedAndTheFirstKeepsWorking)
{
    Plugged &p = Plug(sim::N2Profile::BulkMidiFirst(1, 1));
    ASSERT_TRUE(Started(p));
    KsClient first, second;
    ASSERT_EQ(OpenPin(first, 2), STATUS_SUCCESS);
    // Capture pin 2 allows one instance, so the second create fails.
    EXPECT_FALSE(NT_SUCCESS(OpenPin(second, 2)));
    ASSERT_EQ(Run(first), STATUS_SUCCESS);
    p.device->QueueMidiIn({0x0B, 0xB0, 0x40, 0x7F});
    EXPECT_EQ(ReadAll(first, 3), (std::vector<uint8_t>{0xB0, 0x40, 0x7F}));
}

TEST_F(MidiTest, AFailedPipeOpenLeavesTheCableStoppedSoTheNextAcquireOpensIt)
{
    Plugged &p = Plug(sim::N2Profile::BulkMidiFirst(1, 1));
    ASSERT_TRUE(Started(p));
    KsClient render;
    ASSERT_EQ(OpenPin(render, 0), STATUS_SUCCESS);
    // Tagged allocations now fail, so the acquire that needs the pipe's buffer fails. The full run
    // afterwards succeeds only if that failed acquire left the cable in stop, so that the next
    // acquire tries to open the pipe again.
    PoolFailTag(kMsuaTag, true);
    EXPECT_FALSE(NT_SUCCESS(render.SetState(KSSTATE_ACQUIRE)));
    PoolFailReset();
    ASSERT_EQ(Run(render), STATUS_SUCCESS);
    ASSERT_EQ(Write(render, {0x90, 0x01, 0x02}), STATUS_SUCCESS);
    EXPECT_EQ(WaitOut(p, 1), (std::vector<Event>{{0x09, 0x90, 0x01, 0x02}}));
}

TEST_F(MidiTest, ARemovalMidStreamEndsBothDirectionsWithoutLeaksOrHangs)
{
    Plugged &p = Plug(sim::N2Profile::BulkMidiFirst(1, 1));
    ASSERT_TRUE(Started(p));
    // Held through unique_ptr so reset can destroy each client inside the test after the unplug;
    // closing the pins must then end both directions.
    auto render = std::make_unique<KsClient>(), capture = std::make_unique<KsClient>();
    ASSERT_EQ(OpenPin(*render, 0), STATUS_SUCCESS);
    ASSERT_EQ(OpenPin(*capture, 2), STATUS_SUCCESS);
    ASSERT_EQ(Run(*render), STATUS_SUCCESS);
    ASSERT_EQ(Run(*capture), STATUS_SUCCESS);
    // Fifty writes leave OUT transfers likely still pending when the unplug comes.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(Write(*render, {0x90, uint8_t(i), 0x40}), STATUS_SUCCESS);
    p.device->QueueMidiIn({0x09, 0x90, 0x40, 0x7F});
    Unplug(p);
    // Whatever the pins answer now, nothing crashes, and closing them ends everything.
    ULONG_PTR n = 0;
    const UCHAR more[] = {0x80, 0x01, 0x00};
    render->WriteBytes(more, sizeof more, &n);
    UCHAR buf[16];
    capture->ReadBytes(buf, sizeof buf, &n);
    render.reset();
    capture.reset();
}

// Notes written after the device was pulled reach nobody: the writer is told the device is gone
// (as the private channel answers then), not that they went out.
TEST_F(MidiTest, WritesAfterASurpriseRemovalAreToldTheDeviceIsGone)
{
    Plugged &p = Plug(sim::N2Profile::BulkMidiFirst(1, 1));
    ASSERT_TRUE(Started(p));
    // The test reads the device's output through this copy after Unplug rather than through p.
    std::shared_ptr<sim::N2Device> device = p.device;
    auto render = std::make_unique<KsClient>();
    ASSERT_EQ(OpenPin(*render, 0), STATUS_SUCCESS);
    ASSERT_EQ(Run(*render), STATUS_SUCCESS);
    ASSERT_EQ(Write(*render, {0x90, 0x01, 0x40}), STATUS_SUCCESS);
    // Makes sure the note from before the removal went out, so the count of four bytes below is
    // that one event alone.
    ASSERT_EQ(WaitOut(p, 1).size(), 1u);
    Unplug(p);
    size_t refused = 0, taken = 0;
    for (int i = 0; i < 250; ++i) {
        const UCHAR note[] = {0x90, uint8_t(i & 0x7F), 0x40};
        ULONG_PTR n = 0;
        NTSTATUS status = render->WriteBytes(note, sizeof note, &n);
        if (status == STATUS_DELETE_PENDING) refused++;
        taken += n;
    }
    // Every write after the removal must answer STATUS_DELETE_PENDING and take nothing.
    EXPECT_EQ(refused, 250u);
    EXPECT_EQ(taken, 0u);
    // Twenty milliseconds let any write that did get queued reach the device before its output is
    // counted.
    Sleep(20);
    EXPECT_EQ(device->MidiOut().size(), 4u) << "only the note written before the removal went out";
    render.reset();
}

TEST_F(MidiTest, PowerDownAndBackResumesReading)
{
    Plugged &p = Plug(sim::N2Profile::BulkMidiFirst(1, 1));
    ASSERT_TRUE(Started(p));
    KsClient capture;
    ASSERT_EQ(OpenPin(capture, 2), STATUS_SUCCESS);
    ASSERT_EQ(Run(capture), STATUS_SUCCESS);
    auto power = Ask<IAdapterPowerManagement>(p, IID_IAdapterPowerManagement);
    ASSERT_TRUE(power);
    POWER_STATE d3, d0;
    d3.DeviceState = PowerDeviceD3;
    d0.DeviceState = PowerDeviceD0;
    // A failed read stops reading.
    p.device->FailTransfers(sim::n2::kMidiInEndpoint, USBD_STATUS_XACT_ERROR, 1);
    Sleep(2);
    p.device->QueueMidiIn({0x09, 0x90, 0x01, 0x01});
    Sleep(5);
    UCHAR buf[16];
    ULONG_PTR n = 0;
    ASSERT_EQ(capture.ReadBytes(buf, sizeof buf, &n), STATUS_SUCCESS);
    EXPECT_EQ(n, 0u) << "no read in flight";
    // Down and back to full power: reading resumes.
    power->PowerChangeState(d3);
    power->PowerChangeState(d0);
    p.device->QueueMidiIn({0x0E, 0xE0, 0x00, 0x40});
    // The note queued while reading was stopped may come before the pitch bend, so up to six bytes
    // are awaited and only the last three are checked.
    std::vector<uint8_t> got = ReadAll(capture, 6);
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(std::vector<uint8_t>(got.end() - 3, got.end()), (std::vector<uint8_t>{0xE0, 0x00, 0x40}));
}

// Two writers on two cables against the OUT completions: every note arrives once, in order per cable.
TEST_F(MidiTest, ConcurrentWritersOnTwoCablesDeliverEveryEventOnce)
{
    Plugged &p = Plug(sim::N2Profile::BulkMidiFirst(2, 1));
    ASSERT_TRUE(Started(p));
    KsClient a, b;
    ASSERT_EQ(OpenPin(a, 0), STATUS_SUCCESS);
    ASSERT_EQ(OpenPin(b, 1), STATUS_SUCCESS);
    ASSERT_EQ(Run(a), STATUS_SUCCESS);
    ASSERT_EQ(Run(b), STATUS_SUCCESS);
    constexpr int kNotes = 300;
    // Only the first write carries the status byte; each later write holds two data bytes that
    // make one note through running status kept across writes. i is split into seven-bit halves,
    // so for i = 200 the bytes are 0x48 and 1, and e[2] | e[3] << 7 gives 200 again.
    auto writer = [](KsClient *c, uint8_t status) {
        return [c, status] {
            for (int i = 0; i < kNotes; ++i) {
                // Running status after the first note; odd splits across writes.
                std::vector<uint8_t> bytes;
                if (i == 0) bytes.push_back(status);
                bytes.push_back(uint8_t(i & 0x7F));
                bytes.push_back(uint8_t(i >> 7));
                ULONG_PTR n = 0;
                EXPECT_EQ(c->WriteBytes(bytes.data(), ULONG(bytes.size()), &n), STATUS_SUCCESS);
                EXPECT_EQ(n, bytes.size());
                // Pauses every seventh note so the two writers' notes interleave with the OUT
                // completions.
                if (i % 7 == 0) Sleep(1);
            }
        };
    };
    PKTHREAD t0 = StartThread("writer0", writer(&a, 0x90));
    PKTHREAD t1 = StartThread("writer1", writer(&b, 0x91));
    JoinThread(t0);
    JoinThread(t1);
    std::vector<Event> got = WaitOut(p, 2 * kNotes);
    ASSERT_EQ(got.size(), size_t(2 * kNotes));
    int next[2] = {0, 0};
    for (const Event &e : got) {
        // The high nibble of the first byte is the cable; each cable's notes must come as 0, 1, 2
        // and so on, with none missing and none repeated.
        int cable = e[0] >> 4;
        ASSERT_LT(cable, 2);
        EXPECT_EQ(e[0] & 0xF, 0x9);
        EXPECT_EQ(e[1], 0x90 + cable);
        EXPECT_EQ(e[2] | (e[3] << 7), next[cable]) << "cable " << cable;
        next[cable]++;
    }
    EXPECT_EQ(next[0], kNotes);
    EXPECT_EQ(next[1], kNotes);
}


TEST_F(MidiTest, AFailedOutTransferDropsWhatWaitedAndTheNextNotesGoOut)
{
    Plugged &p = Plug(sim::N2Profile::BulkMidiFirst(1, 1));
    ASSERT_TRUE(Started(p));
    KsClient render;
    ASSERT_EQ(OpenPin(render, 0), STATUS_SUCCESS);
    ASSERT_EQ(Run(render), STATUS_SUCCESS);
    // The failed transfer carries the first note, which is dropped, not sent again; the next note
    // goes out alone.
    p.device->FailTransfers(sim::n2::kMidiOutEndpoint, USBD_STATUS_XACT_ERROR, 1);
    ASSERT_EQ(Write(render, {0x90, 0x01, 0x7F}), STATUS_SUCCESS);
    Sleep(5);
    EXPECT_TRUE(OutEvents(p).empty());
    ASSERT_EQ(Write(render, {0x90, 0x02, 0x7F}), STATUS_SUCCESS);
    EXPECT_EQ(WaitOut(p, 1), (std::vector<Event>{{0x09, 0x90, 0x02, 0x7F}}));
    // A stall halts the endpoint until the pipe is reset, which a pause does.
    p.device->FailTransfers(sim::n2::kMidiOutEndpoint, USBD_STATUS_STALL_PID, 1);
    ASSERT_EQ(Write(render, {0x90, 0x03, 0x7F}), STATUS_SUCCESS);
    Sleep(5);
    ASSERT_EQ(render.SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(render.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(Write(render, {0x90, 0x04, 0x7F}), STATUS_SUCCESS);
    EXPECT_EQ(WaitOut(p, 2).back(), (Event{0x09, 0x90, 0x04, 0x7F}));
    EXPECT_EQ(OutEvents(p).size(), 2u);
}

TEST_F(MidiTest, AFailedInTransferStopsReadingUntilTheNextStart)
{
    Plugged &p = Plug(sim::N2Profile::BulkMidiFirst(1, 1));
    ASSERT_TRUE(Started(p));
    KsClient capture;
    ASSERT_EQ(OpenPin(capture, 2), STATUS_SUCCESS);
    ASSERT_EQ(Run(capture), STATUS_SUCCESS);
    // The stalled read may or may not carry the first note, so only the tail of what comes after
    // pause and run is checked.
    p.device->FailTransfers(sim::n2::kMidiInEndpoint, USBD_STATUS_STALL_PID, 1);
    p.device->QueueMidiIn({0x09, 0x90, 0x01, 0x7F});
    Sleep(5);
    ASSERT_EQ(capture.SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(capture.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    p.device->QueueMidiIn({0x09, 0x90, 0x02, 0x7F});
    std::vector<uint8_t> got = ReadAll(capture, 3);
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(std::vector<uint8_t>(got.end() - 3, got.end()), (std::vector<uint8_t>{0x90, 0x02, 0x7F}));
}

TEST_F(MidiTest, NoMemoryForTheMidiRingsFailsTheStartAndLeavesNothing)
{
    // Tagged allocations fail during the plug: the start fails, no MIDI interface is left, and no
    // allocation under the tag stays outstanding.
    PoolFailTag(kMsuaTag, true);
    Plugged &p = Plug(sim::N2Profile::BulkMidiFirst(1, 1));
    PoolFailReset();
    EXPECT_FALSE(Started(p));
    EXPECT_TRUE(AudioReferences(p).empty());
    EXPECT_EQ(PoolStats(kMsuaTag).allocations, 0);
}


}  // namespace
}  // namespace blktest
