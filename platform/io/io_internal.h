// Internals shared by the I/O manager, the Plug and Play manager and the registry.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kernel/internal.h"
#include "standin/iomgr.h"
#include "standin/pnp.h"
#include "standin/registry.h"

namespace standin {

// ---- strings ----
inline char16_t Upper(char16_t c) { return towupper(c); }
bool EqualsCI(std::u16string_view a, std::u16string_view b);
bool StartsWithCI(std::u16string_view s, std::u16string_view prefix);
std::u16string UpperCase(std::u16string_view s);
std::string ToUtf8(std::u16string_view s);
std::u16string FromUtf8(std::string_view s);
// Copies a string into a caller's UNICODE_STRING allocated from paged pool (freed with RtlFreeUnicodeString).
NTSTATUS AllocateUnicodeString(std::u16string_view s, PUNICODE_STRING out);
std::vector<uint8_t> MultiSzBytes(const std::vector<std::u16string> &strings);
std::vector<uint8_t> SzBytes(std::u16string_view s);

struct CaseInsensitiveLess {
    bool operator()(const std::u16string &a, const std::u16string &b) const;
};

constexpr char16_t kServicesPath[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\";
constexpr char16_t kEnumPath[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\";
constexpr char16_t kClassPath[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\";
constexpr char16_t kDeviceClassesPath[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\";

// Opens a file relative to an open one (OBJECT_ATTRIBUTES.RootDirectory): the create goes to the
// related file's device with FileObject->RelatedFileObject set and the name as given; the new file
// keeps a reference on the related one until it is deleted.
NTSTATUS IoOpenRelativeFile(PFILE_OBJECT related, std::u16string_view name, ACCESS_MASK access, ULONG shareAccess,
                            KPROCESSOR_MODE mode, PFILE_OBJECT *file);

// ---- device object extension ----
struct DeviceNode;

}  // namespace standin

struct _DEVOBJ_EXTENSION {
    PDEVICE_OBJECT device = nullptr;
    PDEVICE_OBJECT attachedTo = nullptr;  // the device below this one
    bool deleted = false;
    std::u16string name;  // "\Device\..." when named
    standin::DeviceNode *node = nullptr;  // set on PDOs
    LONG openFiles = 0;  // file objects opened on this device as the top of its stack
    DEVICE_POWER_STATE devicePower = PowerDeviceD0;
    SYSTEM_POWER_STATE systemPower = PowerSystemWorking;
};

namespace standin {

// The I/O manager's per-machine state.
class IoManager : public Service {
public:
    IoManager();
    ~IoManager() override;
    void Stop() override;

    std::mutex lock;  // stacks, names, drivers, requests
    KSPIN_LOCK cancelLock = 0;

    // named devices and symbolic links
    std::map<std::u16string, PDEVICE_OBJECT, CaseInsensitiveLess> names;
    std::map<std::u16string, std::u16string, CaseInsensitiveLess> links;

    struct Driver {
        std::u16string service;
        PDRIVER_OBJECT object = nullptr;
        void *module = nullptr;
        std::u16string registryPath;
        std::u16string driverName;
        bool platform = false;
        std::map<PVOID, PVOID> extensions;  // IoAllocateDriverObjectExtension
    };
    std::map<std::u16string, std::unique_ptr<Driver>, CaseInsensitiveLess> drivers;
    ULONG nextDeviceNumber = 1;

    KMUTEX loader;  // driver loads and unloads, one at a time
    std::mutex deferLock;
    int deferred = 0;
    KEVENT deferredIdle;
};

IoManager &TheIoManager();
_DEVOBJ_EXTENSION *ExtOf(PDEVICE_OBJECT device);

// MmProbeAndLockPages with the failure returned instead of raised (the I/O manager's direct I/O).
// systemView: a process's buffer is seen by the kernel through a copy at a system address of its own,
// copied back at the unlock for a write lock; otherwise the kernel uses the process's address.
NTSTATUS ProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE mode, LOCK_OPERATION operation, bool systemView);
// Sends a PnP or power IRP to the top of the stack of the given device and waits for it (PASSIVE_LEVEL).
// setup fills the first stack location (MajorFunction, MinorFunction and Parameters).
NTSTATUS SendIrpAndWait(PDEVICE_OBJECT top, std::function<void(PIRP, PIO_STACK_LOCATION)> setup,
                        ULONG_PTR *information = nullptr, NTSTATUS initialStatus = STATUS_NOT_SUPPORTED,
                        bool *sent = nullptr);

// Called by the I/O manager when a file object on a stack is created and closed (the PnP manager
// holds the removal of a surprise-removed device until the last one is closed).
// Counts an open on the device's node (cookie for PnpFileClosed; null when the device has no node),
// or fails when the device is being removed or not started.
NTSTATUS PnpBeginOpen(PDEVICE_OBJECT device, void **cookie);
void PnpFileClosed(void *cookie);
PDEVICE_OBJECT BottomOf(PDEVICE_OBJECT device);

}  // namespace standin
