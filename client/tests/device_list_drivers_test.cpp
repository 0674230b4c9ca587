// The device list and device records against the package's kernel drivers: simulated N-2 devices on
// the isochronous and the bulk-mode driver, listed through their audio interfaces and asked through
// their private channels.
#include <windows.h>
#include <ksmedia.h>

#include <deque>
#include <memory>
#include <string>

#include "device_list.h"
#include "machine_test.h"
#include "sim/install/package_install.h"
#include "sim/n2_device.h"
#include "standin/iomgr.h"
#include "standin/pnp.h"
#include "standin/usbsim.h"
#include "standin/usermode.h"
#include "standin/wide.h"

using namespace standin;

namespace {

class DeviceListOnDriversTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        ASSERT_EQ(sim::install::InstallIsoDriver(), STATUS_SUCCESS);
        ASSERT_EQ(sim::install::InstallBulkDriver(), STATUS_SUCCESS);
        process_ = CreateUserProcess();
        scope_ = std::make_unique<ProcessScope>(process_);
    }
    void TearDown() override
    {
        scope_.reset();
        EndUserProcess(process_);
        for (auto &p : plugged_)
            if (p.pdo) UsbUnplug(p.pdo);
        UsbWaitForRemovals();
        ThePnpManager().WaitForNotifications();
        IoWaitForDeferredWork();
        plugged_.clear();
        EXPECT_EQ(IoLeakReport(), "");
        MachineTest::TearDown();
    }

    struct Plugged {
        std::shared_ptr<sim::N2Device> device;
        PDEVICE_OBJECT pdo = nullptr;
        std::u16string instancePath;
    };
    // Plugs the profile's device and waits until its driver started and announced its interfaces.
    Plugged &Plug(const sim::N2Profile &profile)
    {
        Plugged p;
        p.device = sim::N2Device::Create(profile);
        p.pdo = p.device->Plug();
        EXPECT_NE(p.pdo, nullptr);
        DeviceNodeInfo info;
        if (p.pdo && ThePnpManager().DeviceOf(p.pdo, &info)) {
            EXPECT_TRUE(info.started) << profile.name;
            p.instancePath = info.instancePath;
        }
        ThePnpManager().WaitForNotifications();
        plugged_.push_back(p);
        return plugged_.back();
    }
    void Unplug(Plugged &p)
    {
        UsbUnplug(p.pdo);
        p.pdo = nullptr;
        UsbWaitForRemovals();
        ThePnpManager().WaitForNotifications();
    }
    static sim::N2Profile Iso(const std::u16string &serial)
    {
        sim::N2Profile p = sim::N2Profile::IsoDuplex();
        p.serial = serial;
        return p;
    }
    static sim::N2Profile Bulk(const std::u16string &serial)
    {
        sim::N2Profile p = sim::N2Profile::BulkHighSpeed();
        p.serial = serial;
        return p;
    }
    static std::u16string S(const WCHAR *t) { return std::u16string(t); }
    static std::string N(const WCHAR *t) { return StandinNarrow(t); }

    Process *process_ = nullptr;
    std::unique_ptr<ProcessScope> scope_;
    std::deque<Plugged> plugged_;  // references stay valid as devices are added
};

// The interfaces of KSCATEGORY_AUDIO as SetupAPI enumerates them (instance id and interface path),
// only the wave subdevices' when asked.
std::vector<std::pair<std::u16string, std::u16string>> AudioInterfaces(bool waveOnly = true)
{
    std::vector<std::pair<std::u16string, std::u16string>> out;
    HDEVINFO set = SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return out;
    SP_DEVICE_INTERFACE_DATA data = {};
    data.cbSize = sizeof(data);
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_AUDIO, i, &data); ++i) {
        union {
            SP_DEVICE_INTERFACE_DETAIL_DATA_W detail;
            BYTE bytes[sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) + 300 * sizeof(WCHAR)];
        } u = {};
        u.detail.cbSize = sizeof(u.detail);
        SP_DEVINFO_DATA device = {};
        device.cbSize = sizeof(device);
        WCHAR id[300] = {};
        if (!SetupDiGetDeviceInterfaceDetailW(set, &data, &u.detail, sizeof(u), nullptr, &device) ||
            !SetupDiGetDeviceInstanceIdW(set, &device, id, 300, nullptr))
            continue;
        std::u16string path = u.detail.DevicePath;
        std::u16string lower = path;
        for (auto &c : lower) c = (char16_t)towlower(c);
        if (!waveOnly || lower.find(u"\\zelwave") != std::u16string::npos) out.emplace_back(id, path);
    }
    SetupDiDestroyDeviceInfoList(set);
    return out;
}

TEST_F(DeviceListOnDriversTest, ListsTheDevicesOfTheRegisteredServicesInEnumerationOrderWithTheirRecords)
{
    // Plugged bulk first: the list follows SetupAPI's order, not the plugging order.
    Plugged &bulk = Plug(Bulk(u"BLK0001"));
    Plugged &midi = Plug(sim::N2Profile::BulkMidi());  // the bulk driver's MIDI function: a "Midi" subdevice
    Plugged &iso = Plug(Iso(u"ISO0001"));
    ASSERT_EQ(AudioInterfaces(false).size(), 3u);
    auto waves = AudioInterfaces();
    ASSERT_EQ(waves.size(), 2u);

    DeviceList both;
    both.AddServiceName(SERVICE_NAME_ISO);
    both.AddServiceName(SERVICE_NAME_BLK);
    ASSERT_TRUE(both.EnumerateDevices());
    ASSERT_EQ(both.GetCount(), 2);
    EXPECT_EQ(both.GetCurrentIndex(), -1);
    for (LONG i = 0; i < 2; ++i) {
        CDevInfo *d = both.GetDeviceAt(i);
        SCOPED_TRACE(N(d->instanceId));
        EXPECT_EQ(S(d->instanceId), waves[(size_t)i].first) << "enumeration order";
        bool isIso = S(d->instanceId) == iso.instancePath;
        EXPECT_EQ(dynamic_cast<CDevInfoTessara *>(d) == nullptr, isIso);
        EXPECT_EQ(S(d->friendlyName), isIso ? sim::install::kIsoDescription : sim::install::kBulkDescription);
        // The channel: the lower-cased interface path up to its reference string, then "\asio".
        std::u16string lower = waves[(size_t)i].second;
        for (auto &c : lower) c = (char16_t)towlower(c);
        EXPECT_EQ(S(d->devicePath), lower.substr(0, lower.find(u"\\zelwave")) + u"\\asio");
        EXPECT_EQ(d->GetCurrentRate(), 44100u) << "the channel answers";
    }
    EXPECT_FALSE(both.FindByInstanceId(midi.instancePath.c_str())) << "no wave subdevice, no record";

    // Each driver's own list; a service name is matched exactly (case and length).
    struct Case {
        std::vector<const WCHAR *> services;
        std::vector<const Plugged *> listed;
    };
    const Case cases[] = {
        {{SERVICE_NAME_ISO}, {&iso}},
        {{SERVICE_NAME_BLK}, {&bulk}},
        {{TEXT("kestravo_n2")}, {}},
        {{TEXT("KESTRAVO_N2_BL")}, {}},
        {{}, {}},
    };
    for (const Case &c : cases) {
        DeviceList list;
        for (const WCHAR *s : c.services) list.AddServiceName(s);
        ASSERT_TRUE(list.EnumerateDevices());
        ASSERT_EQ(list.GetCount(), (LONG)c.listed.size()) << (c.services.empty() ? "none" : N(c.services[0]));
        for (const Plugged *p : c.listed) EXPECT_TRUE(list.FindByInstanceId(p->instancePath.c_str()));
    }
}

TEST_F(DeviceListOnDriversTest, RateRangesComeThroughBothDriversChannels)
{
    // The bulk-mode driver reports one range record per format and rate group: the record's
    // range is the lowest minimum and the highest maximum over all of them.
    struct Case {
        std::u16string serial;
        bool bulk;
        std::vector<uint32_t> rates, dsdRates;
        ULONG minRate, maxRate, dsd;
    };
    const Case cases[] = {
        {u"BLK0001", true, {44100, 48000, 88200, 96000}, {}, 44100, 96000, 1},
        {u"BLK0002", true, {32000, 44100, 48000, 96000, 192000}, {2822400, 5644800}, 32000, 5644800, 1},
        // The isochronous driver answers one pair: with a shared clock its minimum is the fixed rate.
        {u"ISO0001", false, {44100, 48000, 88200, 96000, 176400, 192000}, {}, 44100, 192000, 0},
    };
    for (const Case &c : cases) {
        sim::N2Profile p = c.bulk ? Bulk(c.serial) : Iso(c.serial);
        p.rates = c.rates;
        p.dsdRates = c.dsdRates;
        Plug(p);
    }
    DeviceList list;
    list.AddServiceName(SERVICE_NAME_ISO);
    list.AddServiceName(SERVICE_NAME_BLK);
    ASSERT_TRUE(list.EnumerateDevices());
    ASSERT_EQ(list.GetCount(), 3);
    for (size_t i = 0; i < 3; ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(N(c.serial.c_str()));
        ASSERT_TRUE(list.SelectByInstanceId(plugged_[i].instancePath.c_str()));
        CDevInfo *d = list.GetCurrentDevice();
        EXPECT_EQ(d->minRate, c.minRate);
        EXPECT_EQ(d->maxRate, c.maxRate);
        EXPECT_EQ(d->dsdSupported, c.dsd);
        if (!c.bulk) continue;
        // More than one record, none of which spans the whole range alone.
        auto *tessara = static_cast<CDevInfoTessara *>(d);
        ULONG count = tessara->GetRangeCount();
        ASSERT_GE(count, 2u);
        std::vector<BYTE> records(count * 88);
        ULONG direction = 0;
        DWORD got = 0;
        ASSERT_TRUE(d->DeviceIoctl(0x222030, &direction, 4, records.data(), (DWORD)records.size(), &got));
        ASSERT_EQ(got, count * 88);
        for (ULONG r = 0; r < count; ++r) {
            ULONG lo = *(const ULONG *)&records[r * 88 + 76], hi = *(const ULONG *)&records[r * 88 + 80];
            EXPECT_FALSE(lo == c.minRate && hi == c.maxRate) << "record " << r;
        }
    }
}

TEST_F(DeviceListOnDriversTest, OperationsReachTheDeviceThroughItsDriver)
{
    Plugged &iso = Plug(Iso(u"ISO0001"));
    Plugged &bulk = Plug(Bulk(u"BLK0001"));
    DeviceList list;
    list.AddServiceName(SERVICE_NAME_ISO);
    list.AddServiceName(SERVICE_NAME_BLK);
    ASSERT_TRUE(list.EnumerateDevices());
    ASSERT_EQ(list.GetCount(), 2);
    for (Plugged *p : {&iso, &bulk}) {
        SCOPED_TRACE(N(p->instancePath.c_str()));
        ASSERT_TRUE(list.SelectByInstanceId(p->instancePath.c_str()));
        CDevInfo *d = list.GetCurrentDevice();
        EXPECT_EQ(d->GetCurrentRate(), 44100u);
        EXPECT_TRUE(d->SetSampleRate(96000));
        EXPECT_EQ(d->GetCurrentRate(), 96000u);
        // The isochronous driver sets the device's clock at once, the bulk-mode driver at its next
        // format selection.
        if (p == &iso) {
            EXPECT_EQ(p->device->SampleRate(), 96000u);
        }
        EXPECT_FALSE(d->SetSampleRate(12345)) << "a rate the device does not have";
        EXPECT_EQ(d->GetCurrentRate(), 96000u);
        EXPECT_TRUE(d->IsModeSwitchSupported());
        EXPECT_TRUE(d->SetTransferMode(3));
        EXPECT_EQ(p->device->TransferMode(), 3u);
        ULONG dsd = 7;
        EXPECT_EQ(d->GetDsdSupport(&dsd), TRUE);
        EXPECT_EQ(dsd, d->dsdSupported);
    }
    // Both drivers register their wave subdevice again under the new rate's name; the channel path
    // stays the same and the range is the device's, whatever its rate.
    std::vector<std::u16string> paths = {S(list.GetDeviceAt(0)->devicePath), S(list.GetDeviceAt(1)->devicePath)};
    ASSERT_TRUE(list.EnumerateDevices());
    ASSERT_EQ(list.GetCount(), 2);
    for (LONG i = 0; i < 2; ++i) {
        CDevInfo *d = list.GetDeviceAt(i);
        EXPECT_EQ(S(d->devicePath), paths[(size_t)i]);
        EXPECT_EQ(d->minRate, 44100u);
        EXPECT_EQ(d->GetCurrentRate(), 96000u);
    }
    bool rateNamed = false;
    for (auto &w : AudioInterfaces()) rateNamed |= w.second.find(u"zelwave_96000") != std::u16string::npos;
    EXPECT_TRUE(rateNamed);
}

TEST_F(DeviceListOnDriversTest, ARemovedDeviceFailsItsRequestsAndLeavesTheList)
{
    Plugged &iso = Plug(Iso(u"ISO0001"));
    Plugged &bulk = Plug(Bulk(u"BLK0001"));
    DeviceList list;
    list.AddServiceName(SERVICE_NAME_ISO);
    list.AddServiceName(SERVICE_NAME_BLK);
    ASSERT_TRUE(list.EnumerateDevices());
    ASSERT_EQ(list.GetCount(), 2);
    ASSERT_TRUE(list.SelectByInstanceId(bulk.instancePath.c_str()));
    LONG at = list.GetCurrentIndex();
    ASSERT_EQ(at, 1) << "listed after the isochronous device";
    CDevInfo *gone = list.GetCurrentDevice();
    Unplug(bulk);
    // The record stays until the next listing; its requests fail at the open.
    EXPECT_EQ(gone->GetCurrentRate(), 0u);
    EXPECT_FALSE(gone->SetSampleRate(48000));
    SetLastError(0);
    EXPECT_FALSE(gone->IsModeSwitchSupported());
    EXPECT_NE(GetLastError(), 0u);
    ULONG range[2] = {1, 2};
    EXPECT_FALSE(gone->GetRateRange(range));

    ASSERT_TRUE(list.EnumerateDevices());
    ASSERT_EQ(list.GetCount(), 1);
    EXPECT_EQ(S(list.GetDeviceAt(0)->instanceId), iso.instancePath);
    EXPECT_EQ(list.GetCurrentIndex(), at) << "kept as it was, now past the end";
    EXPECT_EQ(list.GetCurrentDevice(), nullptr);
    EXPECT_FALSE(list.FindByInstanceId(bulk.instancePath.c_str()));
    EXPECT_TRUE(list.SelectByInstanceId(iso.instancePath.c_str()));
    EXPECT_EQ(list.GetCurrentDevice()->GetCurrentRate(), 44100u);
}

}  // namespace
