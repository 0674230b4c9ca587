// A device pulled and plugged back while a host still holds the driver it had opened on it: once the
// host lets the old objects go, a new one finds the device and streams.
#include <objbase.h>

#include "e2e_fixture.h"
#include "standin/usermode.h"

namespace e2e {
namespace {

TEST_F(EndToEnd, AHostThatHeldTheDeviceAcrossAReplugStreamsOnceItReleasesTheOldObject)
{
    struct ModeCase {
        const char *name;
        sim::N2Profile profile;
    } cases[] = {{"bulk mode", sim::N2Profile::BulkSuperSpeed()}, {"isochronous mode", sim::N2Profile::IsoDuplex()}};
    for (const ModeCase &m : cases) {
        SCOPED_TRACE(m.name);
        StoreSettings(48000, 3);
        auto device = Plug(m.profile);
        standin::ProcessOptions po;
        po.imagePath = u"C:\\Program Files (x86)\\Host\\asiohost.exe";
        po.wow64 = true;
        standin::Process *host = standin::CreateUserProcess(po);
        RunOnThread("host", [&] {
            standin::ProcessScope scope(host);
            ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
            auto create = [] {
                IASIO *asio = nullptr;
                EXPECT_TRUE(SUCCEEDED(CoCreateInstance(kFrontClsid, nullptr, CLSCTX_INPROC_SERVER, kFrontClsid,
                                                       reinterpret_cast<void **>(&asio))));
                return asio;
            };
            // Idle and initialised: the mode driver holds the device open.
            IASIO *old = create();
            ASSERT_TRUE(old);
            ASSERT_EQ(old->init(nullptr), ASIOTrue);
            Unplug(device);
            Sleep(300);
            device = Plug(m.profile);
            old->Release();

            IASIO *fresh = create();
            ASSERT_TRUE(fresh);
            char message[128] = "";
            ASIOBool found = fresh->init(nullptr);
            if (found != ASIOTrue) fresh->getErrorMessage(message);
            EXPECT_EQ(found, ASIOTrue) << message;
            fresh->Release();
            CoUninitialize();
        });
        device->SetCaptureSource(sim::CaptureSource::Loopback);
        sim::AsioHostReport r = sim::RunAsioHostIn(host, FrontLoopback());
        standin::EndUserProcess(host);
        EXPECT_TRUE(r.ok()) << r.Describe();
        sim::PlayedCheck played = sim::CheckPlayedSignal(*device, 2);
        EXPECT_TRUE(played.ok()) << played.firstError;
        EXPECT_GT(played.framesVerified, 40000u);
        Unplug(device);
    }
}

}  // namespace
}  // namespace e2e
