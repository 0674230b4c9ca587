// The front driver over the real mode driver modules on the simulated machine: which mode driver it
// keeps for the devices present, the host's signal through it, its answers without a mode driver,
// two front objects in one process and the host's COM apartment.
#include <objbase.h>

#include <cstring>

#include "front_fixture.h"
#include "standin/registry.h"

using namespace standin;

namespace fronttest {
namespace {

class FrontDriver : public FrontTest {
protected:
    // Plays the host's signal through the driver for about `ms`; returns the switches seen.
    int Play(IASIO *asio, Host &host, DWORD ms)
    {
        // A half buffer of 512 frames. Dispose follows stop, so the session is torn down before
        // the switch count is read.
        EXPECT_EQ(host.Create(asio, 512), ASE_OK);
        EXPECT_EQ(asio->start(), ASE_OK);
        Sleep(ms);
        EXPECT_EQ(asio->stop(), ASE_OK);
        EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
        return host.switches.load();
    }
    static std::string Name(IASIO *asio)
    {
        char name[32];
        // The 'x' fill means a name that was never written cannot match the expected text.
        std::memset(name, 'x', sizeof(name));
        asio->getDriverName(name);
        return name;
    }
};

// One case: its printed name, whether an isochronous and a bulk device are plugged, and the driver
// name the front must then report.
struct Presence {
    const char *what;
    bool iso, bulk;
    const char *name;
};

// Gives gtest the case's name instead of a byte dump of the struct.
void PrintTo(const Presence &p, std::ostream *os) { *os << p.what; }

class FrontDevices : public FrontDriver, public ::testing::WithParamInterface<Presence> {
protected:
    // The drivers registered and the case's devices plugged.
    void PlugPresent()
    {
        RegisterDrivers();
        // The isochronous device is plugged before the bulk one.
        if (GetParam().iso) PlugIso(u"ISO1");
        if (GetParam().bulk) PlugBulk(u"BLK1");
    }
};

TEST_P(FrontDevices, KeepsTheModeDriverOfThePresentDeviceAndPlaysThroughIt)
{
    const Presence &c = GetParam();
    PlugPresent();
    Run([&] {
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        IASIO *asio = CreateFront();
        ASSERT_NE(asio, nullptr);
        EXPECT_EQ(asio->init(nullptr), ASIOTrue);
        EXPECT_EQ(Name(asio), c.name);
        Host host;
        // More than 20 switches in 600 ms shows the driver was actually clocking the host.
        EXPECT_GT(Play(asio, host, 600), 20);
        // 512 * 10 means at least ten half buffers of the counting signal reached the device in
        // order.
        if (c.iso) ExpectIsoPlayed(512 * 10);
        else ExpectBulkPlayed(u"BLK1", 512 * 10);
        // A count of 0 shows the host held the only reference, so releasing frees the front
        // object.
        EXPECT_EQ(asio->Release(), 0u);
        CoUninitialize();
    });
}

INSTANTIATE_TEST_SUITE_P(Present, FrontDevices,
                         ::testing::Values(Presence{"OnlyBulk", false, true, "KESTRAVO N-2 USB Audio (Bulk)"},
                                           Presence{"OnlyIsochronous", true, false, "KESTRAVO N-2 USB Audio (Isoch)"},
                                           // Both: the one loaded last is kept.
                                           Presence{"Both", true, true, "KESTRAVO N-2 USB Audio (Isoch)"}),
                         [](const ::testing::TestParamInfo<Presence> &i) { return std::string(i.param.what); });

// With the drivers registered but no device plugged, init fails. The front still answers with its
// own name, an error text and version -1000, and it reports ASE_NotPresent for every call that
// needs a mode driver.
TEST_F(FrontDriver, WithoutADeviceAnswersAsNotPresent)
{
    RegisterDrivers();
    Run([&] {
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        IASIO *asio = CreateFront();
        ASSERT_NE(asio, nullptr);
        EXPECT_EQ(asio->init(nullptr), ASIOFalse);
        EXPECT_EQ(Name(asio), "KESTRAVO N-2 USB Audio");
        char message[124];
        asio->getErrorMessage(message);
        EXPECT_STREQ(message, "No device found.");
        EXPECT_EQ(asio->getDriverVersion(), -1000);
        EXPECT_EQ(asio->canSampleRate(48000.0), ASE_NotPresent);
        LONG ins = -1, outs = -1;
        EXPECT_EQ(asio->getChannels(&ins, &outs), ASE_NotPresent);
        Host host;
        EXPECT_EQ(host.Create(asio, 512), ASE_NotPresent);
        EXPECT_EQ(asio->start(), ASE_NotPresent);
        EXPECT_EQ(asio->outputReady(), ASE_NotPresent);
        EXPECT_EQ(asio->Release(), 0u);
        CoUninitialize();
    });
}

TEST_F(FrontDriver, AfterTheTransferModeChangedTheOtherModeDriverIsKept)
{
    RegisterDrivers();
    PlugBulk(u"N2");
    Run([&] {
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        IASIO *asio = CreateFront();
        ASSERT_NE(asio, nullptr);
        // In the first run only the bulk device exists, so the bulk mode driver is reported.
        EXPECT_EQ(Name(asio), "KESTRAVO N-2 USB Audio (Bulk)");
        asio->Release();
        CoUninitialize();
    });
    // Sets xfermode to 1 under the shown key, between two separate runs, so the second front
    // object is made fresh.
    TheRegistry().SetDword(u"\\Registry\\Machine\\SYSTEM\\SOFTWARE\\QMB\\{16F83A1D-521B-4D0D-BD32-B1AB9F78D682}",
                           u"xfermode", 1);
    // The device comes back as a function of the other driver: another device instance.
    channels_->Unplug(u"N2");
    PlugIso(u"N2-ISO");
    Run([&] {
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        IASIO *asio = CreateFront();
        ASSERT_NE(asio, nullptr);
        // The second run must load the isochronous driver and play through it, with the bulk
        // device gone.
        EXPECT_EQ(asio->init(nullptr), ASIOTrue);
        EXPECT_EQ(Name(asio), "KESTRAVO N-2 USB Audio (Isoch)");
        Host host;
        EXPECT_GT(Play(asio, host, 600), 20);
        ExpectIsoPlayed(512 * 10);
        asio->Release();
        CoUninitialize();
    });
}

TEST_F(FrontDriver, ASecondObjectInTheProcessSharesTheModeDriverAndLeavesTheFirstStreaming)
{
    RegisterDrivers();
    PlugBulk(u"BLK1");
    Run([&] {
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        IASIO *first = CreateFront();
        ASSERT_NE(first, nullptr);
        // The first object streams for 200 ms before the second object is made.
        ASSERT_EQ(first->init(nullptr), ASIOTrue);
        Host host;
        ASSERT_EQ(host.Create(first, 512), ASE_OK);
        ASSERT_EQ(first->start(), ASE_OK);
        Sleep(200);
        IASIO *second = CreateFront();
        ASSERT_NE(second, nullptr);
        // The second object's init succeeds during the first one's stream and gives the same name,
        // so both use one loaded mode driver.
        EXPECT_EQ(second->init(nullptr), ASIOTrue) << "the loaded mode driver is shared";
        EXPECT_EQ(Name(second), "KESTRAVO N-2 USB Audio (Bulk)");
        // Releasing the second object must not stop the first. More than 10 further switches in
        // 400 ms show that it did not.
        EXPECT_EQ(second->Release(), 0u);
        int before = host.switches.load();
        Sleep(400);
        EXPECT_GT(host.switches.load(), before + 10) << "the first goes on streaming";
        EXPECT_EQ(first->stop(), ASE_OK);
        EXPECT_EQ(first->disposeBuffers(), ASE_OK);
        ExpectBulkPlayed(u"BLK1", 512 * 10);
        EXPECT_EQ(first->Release(), 0u);
        CoUninitialize();
    });
}

// The object that made the buffers is released while another object of the process lives: its
// session ends with it (its host receives nothing more), and the other object's host can make
// buffers of its own on the shared mode driver and stream.
TEST_P(FrontDevices, TheSessionOfAReleasedObjectEndsWithItAndTheOtherObjectStreams)
{
    const Presence &c = GetParam();
    PlugPresent();
    Run([&] {
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        IASIO *first = CreateFront();
        ASSERT_NE(first, nullptr);
        ASSERT_EQ(first->init(nullptr), ASIOTrue);
        // Slots 0 and 1 give the two hosts separate callback functions, so switches for one cannot
        // be counted by the other.
        Host released(0);
        ASSERT_EQ(released.Create(first, 512), ASE_OK);
        ASSERT_EQ(first->start(), ASE_OK);
        Sleep(200);
        IASIO *second = CreateFront();
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(second->init(nullptr), ASIOTrue);
        EXPECT_GT(released.switches.load(), 10);
        // Releasing the object that made the buffers must end its session: the count taken here
        // must not move afterwards.
        EXPECT_EQ(first->Release(), 0u);
        int atRelease = released.switches.load();
        Sleep(300);
        EXPECT_EQ(released.switches.load(), atRelease) << "the released object's host is called no more";
        EXPECT_EQ(Name(second), c.name);
        Host other(1);
        // Succeeding here shows the released object's buffers were given up, since the second host
        // makes its own on the same mode driver.
        EXPECT_EQ(other.Create(second, 512), ASE_OK) << "the released object's buffers are gone";
        EXPECT_EQ(second->start(), ASE_OK);
        Sleep(300);
        EXPECT_GT(other.switches.load(), 10);
        EXPECT_EQ(second->stop(), ASE_OK);
        EXPECT_EQ(second->disposeBuffers(), ASE_OK);
        EXPECT_EQ(released.switches.load(), atRelease);
        EXPECT_EQ(second->Release(), 0u);
        CoUninitialize();
    });
}

TEST_F(FrontDriver, AHostInTheMultithreadedApartmentKeepsItsCom)
{
    RegisterDrivers();
    PlugBulk(u"BLK1");
    Run([&] {
        // The host joins the multithreaded apartment before the front object exists.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        IASIO *asio = CreateFront();
        ASSERT_NE(asio, nullptr);
        EXPECT_EQ(asio->init(nullptr), ASIOTrue);
        EXPECT_EQ(asio->Release(), 0u);
        // Still initialised: joining again only counts.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        IASIO *again = CreateFront();
        ASSERT_NE(again, nullptr);
        again->Release();
        CoUninitialize();
        CoUninitialize();
    });
}

TEST_F(FrontDriver, OnlyModeDriversWithAServerFileAndAKnownNameLoad)
{
    // The isochronous driver's file lies deeper than 127 characters: it is still found.
    std::u16string deep = u"C:\\Program Files (x86)\\KESTRAVO\\" + std::u16string(110, u'd') + u"\\kestravo_n2_asio_iso.dll";
    // The deep path is mapped onto the real isochronous module so that its file exists.
    MapModule(deep, ISO_ASIO_MODULE_PATH);
    RegisterDrivers();
    Run([&] {
        WCHAR iso[40];
        StringFromGUID2(kIsoClsid, iso, 40);
        std::u16string server = std::u16string(u"CLSID\\") + iso + u"\\InprocServer32";
        HKEY key;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, server.c_str(), 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
        // The byte count is (characters + 1) * 2, so the terminating zero is stored.
        RegSetValueExW(key, nullptr, 0, REG_SZ, (const BYTE *)deep.c_str(), (DWORD)(deep.size() + 1) * 2);
        RegCloseKey(key);
        // The bulk driver's entry names a server whose file is gone.
        WCHAR bulk[40];
        StringFromGUID2(kBulkClsid, bulk, 40);
        server = std::u16string(u"CLSID\\") + bulk + u"\\InprocServer32";
        ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, server.c_str(), 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
        const char16_t gone[] = u"C:\\Program Files (x86)\\KESTRAVO\\gone.dll";
        // sizeof includes the terminator. No module is mapped at this path, so FindDriverPath
        // finds no file for the bulk entry.
        RegSetValueExW(key, nullptr, 0, REG_SZ, (const BYTE *)gone, sizeof(gone));
        RegCloseKey(key);
    });
    PlugBulk(u"BLK1");
    PlugIso(u"ISO1");
    Run([&] {
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        IASIO *asio = CreateFront();
        ASSERT_NE(asio, nullptr);
        EXPECT_EQ(asio->init(nullptr), ASIOTrue);
        EXPECT_EQ(Name(asio), "KESTRAVO N-2 USB Audio (Isoch)");
        asio->Release();
        CoUninitialize();
    });
    // No handle was ever opened on the bulk device, although it is plugged.
    EXPECT_EQ(channels_->BulkStream(u"BLK1").handles, 0) << "the bulk driver was never made";
    // A description of 40 characters is cut to 28 and "...": it names no mode driver.
    Run([&] {
        HKEY key;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\QMB\\KESTRAVO N-2 USB Audio (Isoch)", 0, KEY_ALL_ACCESS,
                                &key),
                  ERROR_SUCCESS);
        // The isochronous entry now holds the longer description. With the bulk entry already
        // unusable, no mode driver is left and init fails.
        const char16_t longer[] = u"KESTRAVO N-2 USB Audio (Isoch) 0123456789";
        RegSetValueExW(key, u"Description", 0, REG_SZ, (const BYTE *)longer, sizeof(longer));
        RegCloseKey(key);
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        IASIO *asio = CreateFront();
        ASSERT_NE(asio, nullptr);
        EXPECT_EQ(asio->init(nullptr), ASIOFalse);
        asio->Release();
        CoUninitialize();
    });
}

}  // namespace
}  // namespace fronttest
