// The session's own code runs in this test binary too, so a test can play the engine's part (captured
// bytes into the ring, queued reads served, a reset) on the adapter object of the loaded module.
// What that code reaches outside itself is given here; the module has its own.
#include "adapter.h"

POOL_TYPE g_IsoNonPagedPool = NonPagedPoolNx;
ULONG g_IsoPagePriority = NormalPagePriority | MdlMappingNoExecute;

VOID CUSBAudioAdapter::SetAsioTapPercent(ULONG) {}
NTSTATUS CUSBAudioAdapter::StartAsioTap() { return STATUS_SUCCESS; }
VOID CUSBAudioAdapter::StopAsioTap() {}
