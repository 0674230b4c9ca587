/*
 * Tells whether the front ASIO driver's key exists under HKLM SOFTWARE\ASIO as a 32-bit host sees
 * it, by opening it inside a short-lived 32-bit user process.
 */
#include "sim/asio_host/front_registration.h"

#include <windows.h>
#include <objbase.h>

#include <functional>

#include "standin/machine.h"
#include "standin/usermode.h"

namespace sim {

namespace {

// A user's 32-bit process, as a host is.
void In32BitProcess(const std::function<void()> &body)
{
    standin::ProcessOptions o;
    o.wow64 = true;
    standin::Process *p = standin::CreateUserProcess(o);
    // The body runs on its own machine thread scoped to the new process, which is joined before
    // the process ends.
    PKTHREAD t = standin::StartThread("asio-list", [&] {
        standin::ProcessScope scope(p);
        body();
    });
    standin::JoinThread(t);
    standin::EndUserProcess(p);
}

}  // namespace

bool FrontAsioRegistered()
{
    bool found = false;
    In32BitProcess([&] {
        HKEY key;
        std::u16string path = std::u16string(u"SOFTWARE\\ASIO\\") + kFrontAsioKeyName;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
            found = true;
            RegCloseKey(key);
        }
    });
    return found;
}

}  // namespace sim
