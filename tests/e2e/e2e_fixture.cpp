#include "e2e_fixture.h"

#include <windows.h>

#include "device_list.h"
#include "settings_store.h"
#include "standin/wide.h"
#include "sim/install/package_install.h"
#include "standin/iomgr.h"
#include "standin/pnp.h"
#include "sim/asio_host/front_registration.h"
#include "standin/usbsim.h"
#include "standin/usermode.h"

using namespace standin;

namespace e2e {

namespace {
constexpr char16_t kIsoAsioPath[] = u"C:\\Program Files\\QMB\\KESTRAVO N-2 USB Audio\\kestravo_n2_asio_iso.dll";
constexpr char16_t kSettingsKey[] = u"SOFTWARE\\QMB\\KESTRAVO N-2 USB Audio";
constexpr char16_t kBulkAsioPath[] = u"C:\\Program Files\\QMB\\KESTRAVO N-2 USB Audio\\kestravo_n2_asio_blk.dll";
}  // namespace

sim::AsioHostOptions FrontHost(double seconds)
{
    sim::AsioHostOptions o;
    o.wow64 = true;
    o.driverName = kFrontAsioName;
    o.seconds = seconds;
    return o;
}

void EndToEnd::SetUp()
{
    MachineTest::SetUp();
    ASSERT_EQ(sim::install::InstallPackage(), STATUS_SUCCESS);
    MapModule(kIsoAsioPath, E2E_ISO_ASIO_MODULE);
    MapModule(kBulkAsioPath, E2E_BLK_ASIO_MODULE);
    AsAdmin([] {
        ASSERT_TRUE(sim::RegisterAsioDriverKey(kIsoAsioName, kIsoAsioClsid, kIsoAsioName, kIsoAsioPath));
        ASSERT_TRUE(sim::RegisterAsioDriverKey(kBulkAsioName, kBulkAsioClsid, kBulkAsioName, kBulkAsioPath));
    });
}

void EndToEnd::TearDown()
{
    for (PDEVICE_OBJECT pdo : pdos_) UsbUnplug(pdo);
    pdos_.clear();
    UsbWaitForRemovals();
    ThePnpManager().WaitForNotifications();
    IoWaitForDeferredWork();
    devices_.clear();
    EXPECT_EQ(IoLeakReport(), "");
    MachineTest::TearDown();
}

std::shared_ptr<sim::N2Device> EndToEnd::Plug(const sim::N2Profile &profile)
{
    auto device = sim::N2Device::Create(profile);
    PDEVICE_OBJECT pdo = device->Plug();
    EXPECT_NE(pdo, nullptr);
    if (!pdo) return device;
    DeviceNodeInfo info;
    EXPECT_TRUE(ThePnpManager().DeviceOf(pdo, &info));
    EXPECT_TRUE(info.started) << profile.name << ": driver " << StandinNarrow(info.service.c_str()) << " problem 0x"
                              << std::hex << info.problem;
    devices_.push_back(device);
    pdos_.push_back(pdo);
    return device;
}

void EndToEnd::Unplug(const std::shared_ptr<sim::N2Device> &device)
{
    for (size_t i = 0; i < devices_.size(); ++i)
        if (devices_[i] == device) {
            UsbUnplug(pdos_[i]);
            pdos_.erase(pdos_.begin() + long(i));
            devices_.erase(devices_.begin() + long(i));
            UsbWaitForRemovals();
            return;
        }
}

void EndToEnd::StoreSettings(DWORD rate, DWORD index)
{
    Process *p = CreateUserProcess();
    RunOnThread("settings", [&] {
        ProcessScope scope(p);
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, TEXT("sampling_rate"), 0, REG_DWORD, (const BYTE *)&rate, 4);
        RegSetValueExW(key, TEXT("buffer_size_index"), 0, REG_DWORD, (const BYTE *)&index, 4);
        RegCloseKey(key);
    });
    EndUserProcess(p);
}

DWORD EndToEnd::StoredRate()
{
    DWORD rate = 0;
    Process *p = CreateUserProcess();
    RunOnThread("settings", [&] {
        ProcessScope scope(p);
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) return;
        DWORD type = 0, bytes = sizeof(rate);
        if (RegQueryValueExW(key, TEXT("sampling_rate"), nullptr, &type, (BYTE *)&rate, &bytes) != ERROR_SUCCESS ||
            type != REG_DWORD)
            rate = 0;
        RegCloseKey(key);
    });
    EndUserProcess(p);
    return rate;
}

std::u16string EndToEnd::InstanceOf(const std::shared_ptr<sim::N2Device> &device)
{
    DeviceNodeInfo info;
    for (size_t i = 0; i < devices_.size(); ++i)
        if (devices_[i] == device && ThePnpManager().DeviceOf(pdos_[i], &info)) return info.instancePath;
    return {};
}

void EndToEnd::PanelChoosesRate(DWORD rate, bool mayBeRefused)
{
    Process *p = CreateUserProcess();
    RunOnThread("panel", [&] {
        ProcessScope scope(p);
        HANDLE mutex = nullptr;
        ASSERT_TRUE(CreateSettingsMutex(mutex, SETTINGS_MUTEX_NAME));
        {
            SettingsLock lock(mutex);
            CCplRegUtil store;
            EXPECT_EQ(store.WriteSamplingRate(rate), SETTINGS_OK);
            DeviceList list;
            list.AddServiceName(SERVICE_NAME_ISO);
            list.AddServiceName(SERVICE_NAME_BLK);
            list.EnumerateDevices();
            for (LONG i = 0; i < list.GetCount(); ++i) {
                const bool taken = list.GetDeviceAt(i)->SetSampleRate(rate);
                if (!mayBeRefused) {
                    EXPECT_TRUE(taken);
                }
            }
        }
        CloseHandle(mutex);
    });
    EndUserProcess(p);
}

void EndToEnd::PanelChoosesBufferIndex(DWORD index)
{
    Process *p = CreateUserProcess();
    RunOnThread("panel", [&] {
        ProcessScope scope(p);
        CCplRegUtil store;
        EXPECT_EQ(store.WriteBufferSizeIndex(index), SETTINGS_OK);
    });
    EndUserProcess(p);
}

sim::AsioHostReport EndToEnd::Play(const sim::AsioHostOptions &options) { return sim::RunAsioHostProcess(options); }

void EndToEnd::AsAdmin(std::function<void()> body, bool wow64)
{
    ProcessOptions o;
    o.wow64 = wow64;
    o.admin = true;
    o.sessionId = 0;
    o.userSid = kLocalSystem;
    Process *p = CreateUserProcess(o);
    RunOnThread("admin", [&] {
        ProcessScope scope(p);
        body();
    });
    EndUserProcess(p);
}

}  // namespace e2e
