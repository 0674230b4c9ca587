// Test setup that an installation does: the machine's registry keys are written by administrators.
#pragma once

#include <functional>

namespace standin {

// Runs the body on the calling thread inside a new administrator's process (it lives until shutdown).
void AsAdministrator(const std::function<void()> &body);

}  // namespace standin
