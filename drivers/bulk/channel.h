// The private channel: the request table of a client handle, its read queue.
#pragma once

#include <wdm.h>

#include "asioclient.h"
#include "blkchannel.h"

NTSTATUS DispatchChannelRequest(AsioClientContext *context, PIRP irp);
// A READ of a started client: pends on its queue until capture data fills it or it is cancelled.
NTSTATUS QueueRead(AsioClientContext *context, PIRP irp);
