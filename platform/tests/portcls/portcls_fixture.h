// A machine with the test adapter driver installed and one device plugged in.
#pragma once

#include "machine_test.h"
#include "standin/iomgr.h"
#include "standin/ks_client.h"
#include "standin/pnp.h"
#include "standin/portcls.h"
#include "test_miniport.h"

namespace pctest {

class PortClassFixture : public standin::MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        Log().Clear();
        Config() = DriverConfig{};
    }

    void TearDown() override
    {
        if (pdo_) Unplug();
        auto c = standin::PcLiveCounts();
        EXPECT_EQ(c.ports, 0);
        EXPECT_EQ(c.fileObjects, 0);
        EXPECT_EQ(c.streams, 0);
        EXPECT_EQ(c.serviceGroups, 0);
        EXPECT_EQ(standin::IoLiveCounts().fileObjects, 0);
        MachineTest::TearDown();
    }

    void Plug()
    {
        RunOnThread("plug", [&] {
            standin::RegisterBuiltinDriver(kService, TestDriverEntry);
            standin::DriverNode node;
            node.hardwareId = kHardwareId;
            node.service = kService;
            node.className = u"MEDIA";
            standin::ThePnpManager().AddDriverNode(node);
            standin::DeviceDescription d;
            d.deviceId = kHardwareId;
            d.instanceId = u"SN0001";
            d.hardwareIds = {kHardwareId};
            d.description = u"Port class test device";
            standin::ThePnpManager().Plug(d, std::make_shared<standin::BusDevice>(), &pdo_);
        });
        ASSERT_NE(pdo_, nullptr);
        ASSERT_NE(State().fdo, nullptr) << "the device did not start";
    }

    void Unplug()
    {
        RunOnThread("unplug", [&] { standin::ThePnpManager().Unplug(pdo_); });
        pdo_ = nullptr;
    }

    // Runs a body on a machine thread (all KS requests are made at PASSIVE_LEVEL there).
    void Run(std::function<void()> body) { RunOnThread("client", std::move(body)); }

    PDEVICE_OBJECT pdo_ = nullptr;
};

inline KSPROPERTY Prop(const GUID &set, ULONG id, ULONG flags)
{
    KSPROPERTY p{};
    p.Set = set;
    p.Id = id;
    p.Flags = flags;
    return p;
}

// A negotiated 16-bit stereo 48 kHz PCM format for the render pin.
inline std::vector<ULONGLONG> Negotiate(standin::KsClient &c, ULONG pin, standin::KsFormat f = {})
{
    std::vector<ULONGLONG> out;
    EXPECT_EQ(c.Intersect(pin, f, &out), STATUS_SUCCESS);
    return out;
}

inline const KSDATAFORMAT *AsFormat(const std::vector<ULONGLONG> &v)
{
    return reinterpret_cast<const KSDATAFORMAT *>(v.data());
}

}  // namespace pctest
