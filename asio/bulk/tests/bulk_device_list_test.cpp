// The bulk device list against scripted channels: which devices are listed and in which order, the
// records' speed and serial, selection, range summaries and rate distribution.
#include <windows.h>

#include <cstring>
#include <string>

#include "blk_channel_codes.h"
#include "bulk_device_list.h"
#include "machine_test.h"
#include "sim/channel_fake.h"
#include "standin/iomgr.h"
#include "standin/usermode.h"

using namespace standin;
using sim::ChannelFake;

namespace {

// Copies the UTF-16 code units byte for byte in host order, with no terminator, as the body of the
// serial reply; u"A1" becomes 4 bytes.
std::vector<uint8_t> Utf16(const std::u16string &text)
{
    std::vector<uint8_t> bytes(text.size() * 2);
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

// Joins range records end to end, in the order given, into one reply body; an empty list gives an
// empty reply.
std::vector<uint8_t> Ranges(std::initializer_list<std::vector<uint8_t>> records)
{
    std::vector<uint8_t> all;
    for (const auto &r : records) all.insert(all.end(), r.begin(), r.end());
    return all;
}

class BulkDeviceListTest : public MachineTest {
protected:
    // The fake exists before the process and its scope; TearDown removes them in reverse order, so
    // the scope goes before its process ends and the fake goes last.
    void SetUp() override
    {
        MachineTest::SetUp();
        fake_ = new ChannelFake;
        process_ = CreateUserProcess();
        scope_ = new ProcessScope(process_);
    }
    void TearDown() override
    {
        delete scope_;
        EndUserProcess(process_);
        delete fake_;
        // The leak report is checked only after the scope, the process and the fake are all gone.
        EXPECT_EQ(IoLeakReport(), "");
        MachineTest::TearDown();
    }
    // A bulk device whose channel answers speed and serial.
    std::u16string Plug(const std::u16string &id, const std::u16string &serialText, ULONG speed = 3,
                        const std::u16string &service = u"KESTRAVO_N2_BLK")
    {
        // Both replies are scripted before the device is plugged, so the list's first enumeration
        // already gets answers; the returned id is what the tests compare instanceId against.
        fake_->Script(id, IOCTL_BLK_GET_USB_SPEED, sim::Word(speed));
        fake_->Script(id, IOCTL_BLK_GET_SERIAL_STRING, sim::BytesReply(Utf16(serialText)));
        return fake_->Plug({id, service, {u"zelwave"}, u"Bulk " + id});
    }
    // Relies on WCHAR and char16_t both being 16-bit code units, as they are on Windows.
    static std::u16string S(const WCHAR *t) { return std::u16string(t); }

    ChannelFake *fake_ = nullptr;
    Process *process_ = nullptr;
    ProcessScope *scope_ = nullptr;
};

// Of the devices plugged, only DEV1, DEV2 and DEV6 are listed. DEV3 has another service, and
// DEV4's lower-case service name is not matched. DEV5's serial request fails, and DEV6b offers
// only a Midi interface. The three come out by serial as "02", "A1", "b2", although they were
// plugged as DEV1, DEV2, DEV6.
TEST_F(BulkDeviceListTest, ListsOnlyTheBulkServiceSortedBySerialWhateverTheEnumerationOrder)
{
    std::u16string b = Plug(u"DEV1", u"b2", 2);
    std::u16string a = Plug(u"DEV2", u"A1", 0);
    Plug(u"DEV3", u"00", 3, u"KESTRAVO_N2");   // the isochronous service
    Plug(u"DEV4", u"01", 3, u"kestravo_n2_blk");  // the service name in other letter case
    fake_->Script(u"DEV5", IOCTL_BLK_GET_USB_SPEED, sim::Word(3));
    fake_->Script(u"DEV5", IOCTL_BLK_GET_SERIAL_STRING, sim::Failure(STATUS_UNSUCCESSFUL));
    fake_->Plug({u"DEV5", u"KESTRAVO_N2_BLK", {u"zelwave"}, u"no serial"});
    Plug(u"DEV6", u"02");
    fake_->Plug({u"DEV6b", u"KESTRAVO_N2_BLK", {u"Midi"}, u"midi only"});

    BulkDeviceList list;
    EXPECT_TRUE(list.makeActiveDeviceList());
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(S(list.GetAt(0)->serialNumber), u"02");
    EXPECT_EQ(S(list.GetAt(1)->serialNumber), u"A1");
    EXPECT_EQ(S(list.GetAt(2)->serialNumber), u"b2");
    EXPECT_EQ(S(list.GetAt(1)->instanceId), a);
    // The speeds come from the scripted answers: DEV2 answered 0 and is recorded as 1, DEV1
    // answered 2, and DEV6 used Plug's default of 3.
    EXPECT_EQ(list.GetAt(1)->speedClass, 1) << "a speed answer of 0 counts as 1";
    EXPECT_EQ(list.GetAt(2)->speedClass, 2);
    EXPECT_EQ(list.GetAt(0)->speedClass, 3);
    EXPECT_EQ(S(list.GetAt(2)->friendlyName), u"Bulk DEV1");
    std::u16string path = S(list.GetAt(2)->devicePath);
    EXPECT_EQ(path.substr(path.size() - 5), u"\\asio");
    // A freshly built list has nothing selected, and GetAt answers null for any index outside
    // 0..Count-1, negative ones included.
    EXPECT_EQ(list.GetCurrent(), nullptr);
    EXPECT_EQ(list.GetAt(3), nullptr);
    EXPECT_EQ(list.GetAt(-1), nullptr);
    // Each request opened the channel for itself.
    EXPECT_EQ(fake_->Opens(u"DEV1").size(), 2u);
    (void)b;
}

// With no device at all, the build still succeeds, while selecting and setting a rate fail rather
// than act on an empty list.
TEST_F(BulkDeviceListTest, EmptyListIsStillASuccess)
{
    BulkDeviceList list;
    EXPECT_TRUE(list.makeActiveDeviceList());
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.GetCurrent(), nullptr);
    EXPECT_FALSE(list.SelectByInstanceId(TEXT("x")));
    EXPECT_FALSE(list.SelectAt(0));
    EXPECT_FALSE(list.SetSampleRateAll(44100));
}

TEST_F(BulkDeviceListTest, SelectionByInstanceIdIgnoresCaseAndSurvivesAShorterList)
{
    std::u16string one = Plug(u"DEV1", u"S1");
    std::u16string two = Plug(u"DEV2", u"S2");
    BulkDeviceList list;
    list.makeActiveDeviceList();
    std::u16string lower = two;
    // Lowers every code unit of the id so that the selection can only succeed if the match ignores
    // case.
    for (auto &c : lower) c = (char16_t)towlower(c);
    EXPECT_TRUE(list.SelectByInstanceId(reinterpret_cast<const WCHAR *>(lower.c_str())));
    EXPECT_EQ(list.Current(), 1);
    EXPECT_TRUE(list.GetAt(1)->selected);
    EXPECT_FALSE(list.GetAt(0)->selected);
    // A selection that finds nothing leaves the current index at 1 yet clears the selected flag of
    // every record.
    EXPECT_FALSE(list.SelectByInstanceId(TEXT("USB\\NONE")));
    EXPECT_EQ(list.Current(), 1) << "kept";
    EXPECT_FALSE(list.GetAt(0)->selected || list.GetAt(1)->selected) << "every flag cleared";
    // Index 2 lies past the two entries, so the selection is refused.
    EXPECT_FALSE(list.SelectAt(2));
    EXPECT_TRUE(list.SelectAt(0));
    EXPECT_EQ(S(list.GetCurrent()->instanceId), one);
    EXPECT_TRUE(list.SelectAt(1));
    // The current index stays at 1 through the rebuild while only one entry remains, so GetCurrent
    // answers null.
    fake_->Unplug(u"DEV2");
    list.makeActiveDeviceList();
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list.GetCurrent(), nullptr) << "current points past the list until a select";
}

TEST_F(BulkDeviceListTest, RangeSummaryFoldsTheRangesThatHoldTheRate)
{
    Plug(u"DEV1", u"S1");
    // As the cases read, each record is minimum rate, maximum rate, channels, minimum bits and
    // maximum bits.
    auto two = Ranges({sim::BulkRangeRecord(44100, 96000, 2, 32, 32), sim::BulkRangeRecord(176400, 192000, 32, 24, 32)});
    fake_->Script(u"DEV1", IOCTL_BLK_GET_RANGE_COUNT, sim::Word(2));
    fake_->Script(u"DEV1", IOCTL_BLK_GET_RANGES, sim::BytesReply(two));
    BulkDeviceList list;
    list.makeActiveDeviceList();
    const BulkDeviceRecord *d = list.GetAt(0);
    ASSERT_NE(d, nullptr);
    BYTE out[BLK_RANGE_BYTES];
    // Rate 48000 lies only in the first range; rate 0 folds both, giving 32 channels, rates 44100
    // to 192000 and bits 24 to 32. Rate 32000 lies in no range and leaves the fold's starting
    // values: minimums at all ones, maximums and channels at 0.
    struct Case {
        DWORD rate;
        ULONG channels, minRate, maxRate, minBits, maxBits;
    } cases[] = {
        {48000, 2, 44100, 96000, 32, 32},
        {0, 32, 44100, 192000, 24, 32},
        {192000, 32, 176400, 192000, 24, 32},
        {32000, 0, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rate);
        ASSERT_TRUE(d->AggregateRange(BLK_DIRECTION_RENDER, c.rate, out));
        EXPECT_EQ(BlkRangeWord(out, BLK_RANGE_MAX_CHANNELS), c.channels);
        EXPECT_EQ(BlkRangeWord(out, BLK_RANGE_MIN_RATE), c.minRate);
        EXPECT_EQ(BlkRangeWord(out, BLK_RANGE_MAX_RATE), c.maxRate);
        EXPECT_EQ(BlkRangeWord(out, BLK_RANGE_MIN_BITS), c.minBits);
        EXPECT_EQ(BlkRangeWord(out, BLK_RANGE_MAX_BITS), c.maxBits);
    }
    // A null output buffer makes the fold refuse.
    EXPECT_FALSE(d->AggregateRange(BLK_DIRECTION_RENDER, 0, nullptr));
}

TEST_F(BulkDeviceListTest, RangeRepliesAreCountedByWhatArrived)
{
    Plug(u"DEV1", u"S1");
    BulkDeviceList list;
    list.makeActiveDeviceList();
    const BulkDeviceRecord *d = list.GetAt(0);
    ASSERT_NE(d, nullptr);
    auto one = sim::BulkRangeRecord(44100, 48000, 8, 32, 32);
    // Count 0 succeeds with no range even though the range reply would fail. A reply holding one
    // record against a count of 3 lists 1. One full record plus 40 bytes of a cut record lists 1.
    // A failing range request answers FALSE with 0 listed.
    struct Case {
        const char *name;
        ULONG count;
        sim::FakeReply ranges;
        BOOL ok;
        ULONG listed;
    } cases[] = {
        {"count 0 is no range", 0, sim::Failure(STATUS_UNSUCCESSFUL), TRUE, 0},
        {"reply shorter than the count", 3, sim::BytesReply(one), TRUE, 1},
        {"reply cut inside a record", 2, sim::BytesReply(Ranges({one, std::vector<uint8_t>(40, 0)})), TRUE, 1},
        {"request fails", 1, sim::Failure(STATUS_INVALID_PARAMETER), FALSE, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_->Script(u"DEV1", IOCTL_BLK_GET_RANGE_COUNT, sim::Word(c.count));
        fake_->Script(u"DEV1", IOCTL_BLK_GET_RANGES, c.ranges);
        BYTE *ranges = nullptr;
        // count starts at 99 so that every case proves GetRanges writes it, on failure too.
        ULONG count = 99;
        EXPECT_EQ(d->GetRanges(BLK_DIRECTION_CAPTURE, &ranges, &count), c.ok);
        EXPECT_EQ(count, c.listed);
        delete[] ranges;
    }
    // Null output pointers are refused with ERROR_INVALID_PARAMETER before any request goes out,
    // so the last logged request is the failing case's capture request.
    EXPECT_FALSE(d->GetRanges(0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // The direction travels in the low byte.
    auto requests = fake_->Requests(u"DEV1");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().input, (std::vector<uint8_t>{1, 0, 0, 0}));
}

// Sorted by serial, the list walks DEV1, DEV2, DEV3; DEV2 refuses, so SetSampleRateAll answers
// FALSE and DEV3 is never asked.
TEST_F(BulkDeviceListTest, RateGoesToEveryDeviceUntilTheFirstRefusal)
{
    Plug(u"DEV1", u"S1");
    Plug(u"DEV2", u"S2");
    Plug(u"DEV3", u"S3");
    fake_->Script(u"DEV1", IOCTL_BLK_SET_SAMPLE_RATE, sim::Word(0));
    fake_->Script(u"DEV2", IOCTL_BLK_SET_SAMPLE_RATE, sim::Failure(STATUS_NO_MATCH));
    fake_->Script(u"DEV3", IOCTL_BLK_SET_SAMPLE_RATE, sim::Word(0));
    BulkDeviceList list;
    list.makeActiveDeviceList();
    EXPECT_FALSE(list.SetSampleRateAll(96000));
    // Counts only rate requests whose input is exactly the four bytes expected for the rate set
    // above.
    auto sent = [&](const std::u16string &id) {
        int n = 0;
        for (auto &r : fake_->Requests(id))
            if (r.code == IOCTL_BLK_SET_SAMPLE_RATE && r.input == std::vector<uint8_t>{0x00, 0x77, 0x01, 0x00}) ++n;
        return n;
    };
    EXPECT_EQ(sent(u"DEV1"), 1);
    EXPECT_EQ(sent(u"DEV2"), 1);
    EXPECT_EQ(sent(u"DEV3"), 0) << "the walk ends at the refusal";
}

}  // namespace
