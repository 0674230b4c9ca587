// Inside the channel stand-in: the streaming side of the bulk-mode channel (start, stop, buffer size,
// claims, the stop notification, reads of generated capture frames and writes played at the
// device's rate), for devices a test switched to it.
#pragma once

#include <string>

#include "standin/machine.h"

namespace sim {
namespace bulkstream {

// Each returns true when it handled the request (then *status holds the dispatch result).
bool Control(const std::u16string &serial, PIRP irp, NTSTATUS *status);
bool ReadWrite(const std::u16string &serial, PIRP irp, NTSTATUS *status);
void Cleanup(const std::u16string &serial, PFILE_OBJECT file);
// The device is gone: every request it holds ends.
void Gone(const std::u16string &serial);
void ResetAll();

}  // namespace bulkstream
}  // namespace sim
