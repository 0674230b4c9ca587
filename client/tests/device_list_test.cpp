// The device list and device records against a scripted stand-in of the private channels.
#include <windows.h>

#include <string>

#include "device_info_sets.h"
#include "device_list.h"
#include "machine_test.h"
#include "sim/channel_fake.h"
#include "standin/iomgr.h"
#include "standin/usermode.h"

using namespace standin;
using sim::ChannelFake;
using sim::FakeChannelDevice;

namespace {

// Fixture: each test gets a fresh scripted channel fake and a user process whose scope stays
// active for the test. TearDown undoes them in the reverse order: the scope goes before the
// process ends, the fake after, and only then must the I/O leak report be empty.
class DeviceListTest : public MachineTest {
protected:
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
        EXPECT_EQ(IoLeakReport(), "");
        MachineTest::TearDown();
    }
    // Scripts an isochronous device with the given range and DSD flag, then plugs it under the
    // isochronous service name with one interface per reference string. Returns the instance id
    // the fake assigns, which the tests compare against the records' instanceId.
    std::u16string PlugIso(const std::u16string &serial, ULONG lo = 44100, ULONG hi = 192000, ULONG dsd = 1,
                           std::vector<std::u16string> refs = {u"zelwave"})
    {
        fake_->ScriptIsoDevice(serial, lo, hi, dsd);
        return fake_->Plug({serial, u"KESTRAVO_N2", refs, u"Iso " + serial});
    }
    // Same as PlugIso for the bulk-mode service, scripting one range record per pair.
    std::u16string PlugBulk(const std::u16string &serial, std::vector<std::pair<ULONG, ULONG>> ranges,
                            ULONG dsd = 0, std::vector<std::u16string> refs = {u"zelwave"})
    {
        fake_->ScriptBulkDevice(serial, ranges, dsd);
        return fake_->Plug({serial, u"KESTRAVO_N2_BLK", refs, u"Bulk " + serial});
    }
    static std::u16string S(const WCHAR *t) { return std::u16string(t); }

    ChannelFake *fake_ = nullptr;
    Process *process_ = nullptr;
    ProcessScope *scope_ = nullptr;
};

TEST_F(DeviceListTest, ListsOnlyRegisteredServicesInEnumerationOrderWithTheirRecords)
{
    // Of the six devices plugged below, only SN1 and SN2 should be listed. SN3 has another
    // service, SN4 a service name that differs in case, SN5 only a Midi interface, and SN6 fails
    // the range request.
    std::u16string iso = PlugIso(u"SN1", 32000, 384000, 1);
    std::u16string bulk = PlugBulk(u"SN2", {{44100, 192000}}, 0, {u"zelwave_48000"});
    fake_->ScriptIsoDevice(u"SN3", 44100, 48000, 0);
    fake_->Plug({u"SN3", u"OTHER_AUDIO", {u"zelwave"}, u"Other"});
    fake_->ScriptIsoDevice(u"SN4", 44100, 48000, 0);
    fake_->Plug({u"SN4", u"kestravo_n2", {u"zelwave"}, u"Case"});  // differs only in case: not matched
    PlugBulk(u"SN5", {{44100, 48000}}, 0, {u"Midi"});                // no wave subdevice
    fake_->Script(u"SN6", 0x222000, sim::Failure(STATUS_INVALID_DEVICE_REQUEST));
    fake_->Plug({u"SN6", u"KESTRAVO_N2", {u"zelwave"}, u"Silent"});   // no range answer

    // Counts the open device-information sets first, so the check after EnumerateDevices can show
    // the listing freed its own set.
    size_t sets = OpenDeviceInfoSets();
    DeviceList both;
    both.AddServiceName(SERVICE_NAME_ISO);
    both.AddServiceName(SERVICE_NAME_BLK);
    ASSERT_TRUE(both.EnumerateDevices());
    EXPECT_EQ(OpenDeviceInfoSets(), sets) << "the device-information set is freed";
    ASSERT_EQ(both.GetCount(), 2);
    // A fresh listing selects nothing: the index is -1 and there is no current device.
    EXPECT_EQ(both.GetCurrentIndex(), -1);
    EXPECT_EQ(both.GetCurrentDevice(), nullptr);
    CDevInfo *first = both.GetDeviceAt(0);
    CDevInfo *second = both.GetDeviceAt(1);
    EXPECT_EQ(dynamic_cast<CDevInfoTessara *>(first), nullptr);
    EXPECT_NE(dynamic_cast<CDevInfoTessara *>(second), nullptr);
    EXPECT_EQ(S(first->instanceId), iso);
    EXPECT_EQ(S(second->instanceId), bulk);
    EXPECT_EQ(S(first->friendlyName), u"Iso SN1");
    EXPECT_EQ(first->minRate, 32000u);
    EXPECT_EQ(first->maxRate, 384000u);
    EXPECT_EQ(first->dsdSupported, 1u);
    // The range reply is written directly over minRate and maxRate, so the two fields must stay
    // adjacent and in this order.
    EXPECT_EQ(&first->maxRate, &first->minRate + 1) << "the range reply lands on the pair";
    EXPECT_EQ(second->minRate, 44100u);
    EXPECT_EQ(second->maxRate, 192000u);
    // The channel path: the lower-cased interface path up to the reference string, then "\asio".
    for (CDevInfo *d : {first, second}) {
        std::u16string path = S(d->devicePath);
        EXPECT_EQ(path.substr(path.size() - 5), u"\\asio") << std::string(path.begin(), path.end());
        EXPECT_EQ(path.find(u"zelwave"), std::u16string::npos);
        for (char16_t c : path) EXPECT_FALSE(c >= u'A' && c <= u'Z');
    }
    // The isochronous record opens the channel once for the range and once for the DSD flag. Each
    // open goes to the "\asio" path.
    EXPECT_EQ(fake_->Opens(u"SN1"), (std::vector<std::u16string>{u"\\asio", u"\\asio"}));
    EXPECT_EQ(fake_->Opens(u"SN2").size(), 3u) << "range count, ranges, DSD: one open each";
    // SN4 is never opened, because its service name does not match exactly.
    EXPECT_TRUE(fake_->Opens(u"SN4").empty());

    // A list given only the isochronous service name keeps just SN1.
    DeviceList isoOnly;
    isoOnly.AddServiceName(SERVICE_NAME_ISO);
    ASSERT_TRUE(isoOnly.EnumerateDevices());
    ASSERT_EQ(isoOnly.GetCount(), 1);
    EXPECT_EQ(S(isoOnly.GetDeviceAt(0)->instanceId), iso);
}

TEST_F(DeviceListTest, EmptyListStillEnumerates)
{
    DeviceList list;
    list.AddServiceName(SERVICE_NAME_ISO);
    EXPECT_TRUE(list.EnumerateDevices());
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_EQ(list.GetCurrentDevice(), nullptr);
    // With no records, index 0 is out of range, so selecting it fails.
    EXPECT_FALSE(list.SelectByIndex(0));
}

TEST_F(DeviceListTest, ChannelPathRule)
{
    struct Case {
        const char16_t *interfacePath;
        const char16_t *channel;  // null: no record
    };
    // A reference string starting with "zelwave" in any case, with or without a rate suffix or a
    // trailing part, becomes "\asio" after the whole path is lower-cased. "Midi", a plain "wave"
    // and an empty path give no channel.
    const Case cases[] = {
        {u"\\\\?\\USB#VID_F1A0&PID_2A01#SN1#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\zelwave",
         u"\\\\?\\usb#vid_f1a0&pid_2a01#sn1#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\asio"},
        {u"\\\\?\\USB#VID_F1A0&PID_2A01#SN1#{6994AD04-93EF-11D0-A3CC-00A0C9223196}\\ZELWAVE_96000",
         u"\\\\?\\usb#vid_f1a0&pid_2a01#sn1#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\asio"},
        {u"\\\\?\\USB#X#Y#{g}\\zelwave_44100\\extra", u"\\\\?\\usb#x#y#{g}\\asio"},
        {u"\\\\?\\USB#X#Y#{g}\\Midi", nullptr},
        {u"\\\\?\\USB#X#Y#{g}\\wave", nullptr},
        {u"", nullptr},
    };
    for (const Case &c : cases) {
        WCHAR out[DEVINFO_PATH_CHARS] = {};
        // The output buffer holds DEVINFO_PATH_CHARS characters, the same size the records use for
        // devicePath.
        BOOL ok = DeviceList::ChannelPathFromInterface(c.interfacePath, out, DEVINFO_PATH_CHARS);
        EXPECT_EQ(ok, c.channel != nullptr);
        if (c.channel) {
            EXPECT_EQ(S(out), c.channel);
        }
    }
}

TEST_F(DeviceListTest, BulkRangesAggregateOverTheRecordsReturned)
{
    using sim::BytesReply;
    using sim::BulkRangeRecord;
    // Two range records back to back. Aggregated, B1 should give the lowest minimum, 32000, and
    // the highest maximum, 192000.
    auto two = BulkRangeRecord(44100, 192000);
    auto second = BulkRangeRecord(32000, 96000);
    two.insert(two.end(), second.begin(), second.end());
    struct Case {
        const char16_t *serial;
        ULONG count;
        sim::FakeReply ranges;
        bool listed;
        ULONG minRate, maxRate;
    };
    const Case cases[] = {
        {u"B1", 2, BytesReply(two), true, 32000, 192000},
        // The count says 2 but one record came back: only that one is read.
        {u"B2", 2, BytesReply(BulkRangeRecord(48000, 96000)), true, 48000, 96000},
        // Less than one record: no range.
        {u"B3", 1, BytesReply(std::vector<uint8_t>(50, 0xAB)), false, 0, 0},
        {u"B4", 0, BytesReply(two), false, 0, 0},
        {u"B5", 1, sim::Failure(STATUS_INVALID_DEVICE_REQUEST), false, 0, 0},
        // More bytes reported than asked for are never read past the buffer.
        {u"B6", 1, BytesReply(two, 176), true, 44100, 192000},
        // A huge count fails the allocation instead of wrapping.
        {u"B7", 0x7FFFFFFF, BytesReply(two), false, 0, 0},
    };
    for (const Case &c : cases) {
        // 0x22202C answers the record count, 0x222030 the records and 0x222034 the DSD flag. The
        // flag is 1 here, so every listed bulk device expects dsdSupported 1.
        fake_->Script(c.serial, 0x22202C, sim::Word(c.count));
        fake_->Script(c.serial, 0x222030, c.ranges);
        fake_->Script(c.serial, 0x222034, sim::Word(1));
        fake_->Plug({c.serial, u"KESTRAVO_N2_BLK", {u"zelwave"}, u"Bulk"});
    }
    DeviceList list;
    list.AddServiceName(SERVICE_NAME_BLK);
    ASSERT_TRUE(list.EnumerateDevices());
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.serial, c.serial + 2));
        // The fake builds an instance id from the service's hardware id, a backslash and the
        // serial, so no instance id is returned from Plug here.
        std::u16string id = ChannelFake::HardwareIdOf(u"KESTRAVO_N2_BLK") + u"\\" + c.serial;
        ASSERT_EQ((bool)list.FindByInstanceId(id.c_str()), c.listed);
        if (!c.listed) continue;
        ASSERT_TRUE(list.SelectByInstanceId(id.c_str()));
        EXPECT_EQ(list.GetCurrentDevice()->minRate, c.minRate);
        EXPECT_EQ(list.GetCurrentDevice()->maxRate, c.maxRate);
        EXPECT_EQ(list.GetCurrentDevice()->dsdSupported, 1u);
    }
    // The range requests carry the render direction.
    for (const auto &r : fake_->Requests(u"B1")) {
        if (r.code == 0x22202C || r.code == 0x222030) {
            EXPECT_EQ(r.input, std::vector<uint8_t>(4, 0));
        }
    }
}

TEST_F(DeviceListTest, IsoDeviceWithoutBothAnswersIsLeftOut)
{
    // Four bytes is shorter than the min/max pair, so I2's range answer is incomplete.
    std::vector<uint8_t> shortRange(4, 1);
    struct Case {
        const char16_t *serial;
        sim::FakeReply range, dsd;
        bool listed;
    };
    // I1 is the only case with a full range answer and a full DSD word. I5's two-byte DSD reply is
    // too short, and I4's DSD request fails.
    const Case cases[] = {
        {u"I1", sim::BytesReply({0x44, 0xAC, 0, 0, 0, 0xEE, 2, 0}), sim::Word(0), true},
        {u"I2", sim::BytesReply(shortRange), sim::Word(1), false},
        {u"I3", sim::Failure(STATUS_INVALID_DEVICE_REQUEST), sim::Word(1), false},
        {u"I4", sim::BytesReply({0x44, 0xAC, 0, 0, 0, 0xEE, 2, 0}), sim::Failure(STATUS_UNSUCCESSFUL), false},
        {u"I5", sim::BytesReply({0x44, 0xAC, 0, 0, 0, 0xEE, 2, 0}), sim::BytesReply({1, 0}), false},
    };
    for (const Case &c : cases) {
        fake_->Script(c.serial, 0x222000, c.range);
        fake_->Script(c.serial, 0x222010, c.dsd);
        fake_->Plug({c.serial, u"KESTRAVO_N2", {u"zelwave"}, u"Iso"});
    }
    DeviceList list;
    list.AddServiceName(SERVICE_NAME_ISO);
    ASSERT_TRUE(list.EnumerateDevices());
    ASSERT_EQ(list.GetCount(), 1);
    EXPECT_EQ(list.GetDeviceAt(0)->minRate, 44100u);
    EXPECT_EQ(list.GetDeviceAt(0)->maxRate, 192000u);
    // The range request is sent before the DSD request, and a failed range stops the probe. So I2
    // sees exactly one request.
    EXPECT_TRUE(fake_->Requests(u"I2").size() == 1) << "no DSD request after a failed range";
}

TEST_F(DeviceListTest, SelectionSurvivesReEnumerationAndIsCaseBlind)
{
    std::u16string a = PlugIso(u"SNA");
    std::u16string b = PlugIso(u"SNB");
    DeviceList list;
    list.AddServiceName(SERVICE_NAME_ISO);
    ASSERT_TRUE(list.EnumerateDevices());
    ASSERT_EQ(list.GetCount(), 2);
    // Both ends are checked: -1 and the count itself are rejected, and the selection stays unset.
    EXPECT_FALSE(list.SelectByIndex(-1));
    EXPECT_FALSE(list.SelectByIndex(2));
    EXPECT_EQ(list.GetCurrentIndex(), -1);
    std::u16string lower = b;
    for (auto &c : lower) c = (char16_t)towlower(c);
    // Instance ids match regardless of case, so the lower-cased id still finds and selects SNB.
    EXPECT_TRUE(list.FindByInstanceId(lower.c_str()));
    EXPECT_TRUE(list.SelectByInstanceId(lower.c_str()));
    EXPECT_EQ(list.GetCurrentIndex(), 1);
    // A failed selection leaves the previous selection in place.
    EXPECT_FALSE(list.SelectByInstanceId(TEXT("USB\\NOPE\\1")));
    EXPECT_EQ(list.GetCurrentIndex(), 1);

    fake_->Unplug(u"SNB");
    ASSERT_TRUE(list.EnumerateDevices());
    EXPECT_EQ(list.GetCount(), 1);
    // Re-enumeration keeps the index as a plain number, even past the end, so GetCurrentDevice
    // returns null until something is selected again.
    EXPECT_EQ(list.GetCurrentIndex(), 1) << "kept, now past the end";
    EXPECT_EQ(list.GetCurrentDevice(), nullptr);
    EXPECT_TRUE(list.SelectByInstanceId(a.c_str()));
    EXPECT_EQ(list.GetCurrentIndex(), 0);
}

TEST_F(DeviceListTest, OperationsSendOneRequestEachAndReportFailure)
{
    PlugIso(u"SN1");
    PlugBulk(u"SN2", {{44100, 96000}});
    // SN1's scripted codes: 0x222008 returns the current rate, 0x22200C takes a new rate, 0x222100
    // sets the transfer mode and fails busy, and 0x222104 asks for mode-switch support and fails.
    fake_->Script(u"SN1", 0x222008, sim::Word(48000));
    fake_->Script(u"SN1", 0x22200C, sim::Word(0));
    fake_->Script(u"SN1", 0x222100, sim::Failure(STATUS_DEVICE_BUSY));
    fake_->Script(u"SN1", 0x222104, sim::Failure(STATUS_UNSUCCESSFUL));
    // SN2 reads its current rate through 0x222018. The reply reports only two bytes, yet 48000 is
    // still read from the buffer.
    fake_->Script(u"SN2", 0x222018, sim::BytesReply({0x80, 0xBB, 0, 0}, 2));  // any byte count counts
    fake_->Script(u"SN2", 0x22200C, sim::Word(0));
    fake_->Script(u"SN2", 0x222104, sim::Word(0));
    DeviceList list;
    list.AddServiceName(SERVICE_NAME_ISO);
    list.AddServiceName(SERVICE_NAME_BLK);
    ASSERT_TRUE(list.EnumerateDevices());
    ASSERT_EQ(list.GetCount(), 2);
    CDevInfo *iso = list.GetDeviceAt(0);
    CDevInfo *bulk = list.GetDeviceAt(1);

    EXPECT_EQ(iso->GetCurrentRate(), 48000u);
    EXPECT_TRUE(iso->SetSampleRate(88200));
    SetLastError(0);
    EXPECT_FALSE(iso->SetTransferMode(3));
    // STATUS_DEVICE_BUSY surfaces as ERROR_BUSY, and later STATUS_UNSUCCESSFUL as
    // ERROR_GEN_FAILURE. The failed request's status becomes the thread's last error.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_BUSY) << "the request's error stays the last error";
    EXPECT_FALSE(iso->IsModeSwitchSupported());
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_GEN_FAILURE);
    auto requests = fake_->Requests(u"SN1");
    ASSERT_GE(requests.size(), 4u);
    // The last three SN1 requests are, in order, set rate, set transfer mode and the mode-switch
    // query.
    const auto &setRate = requests[requests.size() - 3];
    EXPECT_EQ(setRate.code, 0x22200Cu);
    // 88200 is 0x00015888, sent little-endian as four bytes.
    EXPECT_EQ(setRate.input, (std::vector<uint8_t>{0x88, 0x58, 0x01, 0x00}));
    EXPECT_EQ(requests[requests.size() - 2].input, (std::vector<uint8_t>{3, 0, 0, 0}));

    EXPECT_EQ(bulk->GetCurrentRate(), 48000u);
    EXPECT_TRUE(bulk->SetSampleRate(96000));
    EXPECT_TRUE(bulk->IsModeSwitchSupported());
    ULONG dsd = 7;
    fake_->Script(u"SN2", 0x222034, sim::Failure(STATUS_UNSUCCESSFUL));
    // On failure GetDsdSupport overwrites the caller's value with 0 rather than leaving the
    // earlier 7.
    EXPECT_FALSE(bulk->GetDsdSupport(&dsd));
    EXPECT_EQ(dsd, 0u);
    // Every operation opened and closed its own handle.
    size_t opens = fake_->Opens(u"SN1").size();
    // Each request was preceded by its own open, so the counts of opens and requests are equal.
    EXPECT_EQ(opens, fake_->Requests(u"SN1").size());

    // A device that went away fails at the open.
    fake_->Unplug(u"SN1");
    EXPECT_EQ(iso->GetCurrentRate(), 0u);
    EXPECT_FALSE(iso->SetSampleRate(44100));
    // Requests to an unplugged device fail at the open, so no new request reaches the fake.
    EXPECT_EQ(fake_->Requests(u"SN1").size(), requests.size());
}

TEST_F(DeviceListTest, FactoryTakesEitherCaseBulkFirst)
{
    struct Case {
        const WCHAR *name;
        int kind;  // 0 none, 1 iso, 2 bulk
    };
    // Service names are matched regardless of case. A bare prefix and an empty name give no
    // record.
    const Case cases[] = {{TEXT("KESTRAVO_N2"), 1}, {TEXT("kestravo_n2"), 1}, {TEXT("KESTRAVO_N2_BLK"), 2},
                          {TEXT("Kestravo_N2_Blk"), 2}, {TEXT("KESTRAVO"), 0}, {TEXT(""), 0}};
    for (const Case &c : cases) {
        CDevInfo *d = DeviceList::CreateDevInfo(c.name);
        // kind is 0 for no record, 2 for a CDevInfoTessara record and 1 for any other record.
        int kind = !d ? 0 : dynamic_cast<CDevInfoTessara *>(d) ? 2 : 1;
        EXPECT_EQ(kind, c.kind);
        delete d;
    }
}

}  // namespace
