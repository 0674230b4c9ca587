// A machine with the bulk driver installed as the package installs it, helpers to plug simulated
// N-2 functions and to reach the driver's adapter through its device object, and a teardown that
// checks nothing of the driver is left behind.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "machine_test.h"
#include "sim/n2_device.h"
#include "sim/install/package_install.h"
#include "standin/iomgr.h"
#include "standin/pnp.h"
#include "standin/registry.h"
#include "standin/usbsim.h"

#include "blk.h"
#include "blkinterfaces.h"
#include "channel.h"

namespace blktest {

// A GUID from its documented text "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", so that tests hold the
// driver's identifiers against what its clients are told rather than against its own headers.
inline GUID DocumentedGuid(const char *text)
{
    std::u16string wide(text, text + std::strlen(text));
    GUID g{};
    standin::GuidFromString(wide, &g);  // a malformed text stays zero and matches nothing
    return g;
}

// The wave filter's DacControl property set as its clients know it.
inline const GUID kDocumentedDacControl = DocumentedGuid("{DF63878C-CBB4-47E1-94E6-9BF55F7BD0F7}");

// Holds one interface of the adapter and releases it.
template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T *p) : p_(p) {}
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    ~Ref()
    {
        if (p_) p_->Release();
    }
    T *operator->() const { return p_; }
    T *get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T *p_ = nullptr;
};

struct Plugged {
    std::shared_ptr<sim::N2Device> device;
    PDEVICE_OBJECT pdo = nullptr;
    std::u16string instancePath;
};

class BulkDriverTest : public standin::MachineTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // Installs with these options instead of the defaults (before any plug).
    void Reinstall(const sim::install::BulkOptions &options);

    Plugged &Plug(const sim::N2Profile &profile);
    void Unplug(Plugged &p);
    // The driver's device object (top of the stack) of a plugged device.
    PDEVICE_OBJECT Fdo(const Plugged &p);
    PUNKNOWN Adapter(const Plugged &p);
    template <class T>
    Ref<T> Ask(const Plugged &p, REFIID iid)
    {
        PUNKNOWN a = Adapter(p);
        T *out = nullptr;
        if (a) a->QueryInterface(iid, (PVOID *)&out);
        return Ref<T>(out);
    }
    bool Started(const Plugged &p);
    NTSTATUS Problem(const Plugged &p);

    // Device-key ("Device Parameters") path of a device, written before its plug.
    static std::u16string DeviceKey(const std::u16string &instancePath);
    static std::u16string InstancePathOf(const sim::N2Profile &profile);
    // Enabled KSCATEGORY_AUDIO interfaces of a device: their reference strings.
    std::vector<std::u16string> AudioReferences(const Plugged &p);
    std::u16string AudioInterfacePath(const Plugged &p);

    // The private channel: opens "<audio interface>\asio" as user mode does.
    NTSTATUS OpenChannel(const Plugged &p, PFILE_OBJECT *file);
    NTSTATUS Control(PFILE_OBJECT file, ULONG code, const void *in, ULONG inLength, void *out, ULONG outLength,
                     ULONG_PTR *information = nullptr);
    static void Close(PFILE_OBJECT file);

    // Requests the device received with this request type and number.
    std::vector<sim::ControlRecord> Requests(const Plugged &p, int bmRequestType, int bRequest);

private:
    std::vector<std::unique_ptr<Plugged>> plugged_;
};

}  // namespace blktest
