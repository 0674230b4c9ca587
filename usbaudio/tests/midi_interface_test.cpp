// Finding the USB MIDI streaming interface: cables, endpoints, and malformed descriptor sets.
#include "fixtures.h"
#include "sim/n2_device.h"

namespace usbatest {
namespace {

using Descriptors = std::vector<Bytes>;

// Walks descriptors by their first byte, bLength, stopping at a length under 2 or when fewer than
// 2 bytes remain. The final descriptor is clipped to the buffer end.
Descriptors Split(const Bytes &config)
{
    Descriptors out;
    for (size_t at = 0; at + 1 < config.size() && config[at] >= 2; at += config[at])
        out.emplace_back(config.begin() + at, config.begin() + std::min(config.size(), at + config[at]));
    return out;
}

// Concatenates the descriptors and rewrites wTotalLength, bytes 2 and 3 of the first descriptor in
// little-endian, so edits that add or remove bytes keep the configuration header consistent.
Bytes Join(const Descriptors &ds)
{
    Bytes out;
    for (const auto &d : ds) out.insert(out.end(), d.begin(), d.end());
    out[2] = uint8_t(out.size());
    out[3] = uint8_t(out.size() >> 8);
    return out;
}

// Index of the MIDI streaming interface descriptor.
size_t MidiInterfaceAt(const Descriptors &ds)
{
    // Interface descriptor (type 4) with bInterfaceClass 1 (audio) and bInterfaceSubClass 3 (MIDI
    // streaming). SIZE_MAX means none was found.
    for (size_t i = 0; i < ds.size(); ++i)
        if (ds[i][1] == 4 && ds[i][5] == 1 && ds[i][6] == 3) return i;
    return SIZE_MAX;
}

struct Result {
    // STATUS_PENDING and -1 mark values the search never set; in and out hold bEndpointAddress.
    NTSTATUS status = STATUS_PENDING;
    ULONG render = 0, capture = 0;
    int in = -1, out = -1;
};

class MidiInterfaceTest : public ModelTest {
protected:
    Result Find(const Bytes &config, standin::UsbSpeed speed = standin::UsbSpeed::High)
    {
        Result r;
        WithModel(
            MakeDevice(config, speed),
            [&](CUSBAudioCL &m, PDEVICE_OBJECT pdo) {
                // A configuration the USB layer itself refuses never reaches the MIDI search.
                r.status = m.CUSBCL::Initialize(pdo, 0);
                // Cable counts and endpoints are read only when the USB layer accepted the
                // configuration.
                if (!NT_SUCCESS(r.status)) return;
                r.status = m.FindMidiInterface();
                r.render = m.MidiRenderCableCount();
                r.capture = m.MidiCaptureCableCount();
                // Byte 2 of an endpoint descriptor is bEndpointAddress.
                if (m.MidiInEndpoint()) r.in = m.MidiInEndpoint()[2];
                if (m.MidiOutEndpoint()) r.out = m.MidiOutEndpoint()[2];
            },
            [] { return new (NonPagedPoolNx, USBA_POOL_TAG) CUSBAudioCL(UsbAudioFlavour::Bulk); });
        return r;
    }
};

// Render and capture counts come from the profile's embedded jacks; the MIDI interface can sit
// before or after the audio-streaming interfaces. Both endpoints must be the MIDI interface's own
// fixed addresses.
TEST_F(MidiInterfaceTest, CountsEmbeddedJacksAndTakesOnlyTheInterfacesOwnEndpoints)
{
    struct Case {
        const char *what;
        sim::N2Profile profile;
        ULONG render, capture;
    } cases[] = {
        {"MIDI last", sim::N2Profile::BulkMidi(), 1, 1},
        {"MIDI last, SuperSpeed companions", sim::N2Profile::BulkMidi(standin::UsbSpeed::Super), 1, 1},
        {"MIDI before the audio-streaming interfaces", sim::N2Profile::BulkMidiFirst(2, 1), 2, 1},
        {"sixteen cables each way", sim::N2Profile::BulkMidiFirst(16, 16), 16, 16},
    };
    for (const auto &c : cases) {
        Result r = Find(sim::BuildConfigurationDescriptor(c.profile), c.profile.speed);
        EXPECT_EQ(r.status, STATUS_SUCCESS) << c.what;
        EXPECT_EQ(r.render, c.render) << c.what;
        EXPECT_EQ(r.capture, c.capture) << c.what;
        EXPECT_EQ(r.in, sim::n2::kMidiInEndpoint) << c.what;
        EXPECT_EQ(r.out, sim::n2::kMidiOutEndpoint) << c.what;
    }
}

TEST_F(MidiInterfaceTest, MalformedOrUnusableInterfacesAreNotSupported)
{
    const Descriptors first = Split(sim::BuildConfigurationDescriptor(sim::N2Profile::BulkMidiFirst(2, 1)));
    const size_t midi = MidiInterfaceAt(first);
    ASSERT_NE(midi, SIZE_MAX);
    // first[midi + 1] is the MS_HEADER, then 2 + 1 + 1 + 2 jacks, then OUT endpoint, MS_GENERAL,
    // IN endpoint, MS_GENERAL.
    const size_t outEp = midi + 1 + 1 + 6, inEp = outEp + 2;
    // Checks that both indices land on endpoint descriptors (type 5) before the cases edit around
    // them.
    ASSERT_EQ(first[outEp][1], 5);
    ASSERT_EQ(first[inEp][1], 5);
    struct Case {
        const char *what;
        std::function<Bytes()> config;
    } cases[] = {
        {"seventeen embedded OUT jacks",
         [] { return sim::BuildConfigurationDescriptor(sim::N2Profile::BulkMidiFirst(1, 17)); }},
        {"header of another version",
         [&] {
             auto d = first;
             // Sets bcdMSC, bytes 3 and 4 of the header, to 0x0200.
             d[midi + 1][3] = 0x00, d[midi + 1][4] = 0x02;
             return Join(d);
         }},
        {"an element descriptor among the jacks",
         [&] {
             auto d = first;
             // Changes the first jack's subtype, byte 2, to 0x04.
             d[midi + 2][2] = 0x04;
             return Join(d);
         }},
        {"an endpoint without MS_GENERAL",
         [&] {
             auto d = first;
             // Changes the type of the descriptor after the OUT endpoint, which held its
             // MS_GENERAL.
             d[outEp + 1][1] = 0x26;
             return Join(d);
         }},
        // The audio-streaming capture endpoint that follows is not taken for the missing IN pipe.
        {"no IN endpoint of its own",
         [&] {
             auto d = first;
             // Removes the IN endpoint and its MS_GENERAL; Join shrinks wTotalLength to match.
             d.erase(d.begin() + inEp, d.begin() + inEp + 2);
             return Join(d);
         }},
        {"no IN endpoint of its own, one endpoint declared",
         [&] {
             auto d = first;
             // Sets bNumEndpoints to 1, leaving the IN endpoint descriptors in place but outside
             // the declared count.
             d[midi][4] = 1;
             return Join(d);
         }},
        {"no interface with two endpoints",
         [&] {
             auto d = first;
             d[midi][4] = 0;
             return Join(d);
         }},
        {"a zero-length descriptor inside",
         [&] {
             Bytes b = Join(first);
             size_t at = 0;
             // Byte offset of the first jack descriptor in the joined configuration; zeroing its
             // bLength stops a walk there.
             for (size_t i = 0; i < midi + 2; ++i) at += first[i].size();
             b[at] = 0;
             return b;
         }},
        {"a descriptor that runs past wTotalLength",
         [] {
             Bytes b = sim::BuildConfigurationDescriptor(sim::N2Profile::BulkMidi());
             Descriptors d = Split(b);
             // Gives the last descriptor a bLength one byte longer than what remains, leaving
             // wTotalLength as built.
             b[b.size() - d.back().size()] = uint8_t(d.back().size() + 1);
             return b;
         }},
        {"header block longer than the configuration",
         [&] {
             auto d = first;
             // Sets the header's wTotalLength, bytes 5 and 6, to 0x0FFF.
             d[midi + 1][5] = 0xFF, d[midi + 1][6] = 0x0F;
             return Join(d);
         }},
    };
    for (const auto &c : cases) {
        Result r = Find(c.config());
        // Every case must end in STATUS_NOT_SUPPORTED with neither endpoint reported.
        EXPECT_EQ(r.status, STATUS_NOT_SUPPORTED) << c.what;
        EXPECT_EQ(r.in, -1) << c.what;
        EXPECT_EQ(r.out, -1) << c.what;
    }
}

}  // namespace
}  // namespace usbatest
