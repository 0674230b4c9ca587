// Shared fixture of the user-mode tests: simulated processes and a thread per process.
#pragma once

#include <functional>

#include "machine_test.h"
#include "standin/usermode.h"

namespace standin {

class Win32Test : public MachineTest {
protected:
    Process *NewProcess(ULONG session, const char16_t *user = kUserAlice, bool wow64 = false, bool admin = false)
    {
        ProcessOptions o;
        o.sessionId = session;
        o.userSid = user;
        o.wow64 = wow64;
        o.admin = admin;
        return CreateUserProcess(o);
    }
    // Runs the body on a new machine thread inside the process and waits for it.
    void RunIn(Process *p, std::function<void()> body)
    {
        RunOnThread("in process", [p, &body] {
            ProcessScope scope(p);
            body();
        });
    }
    void TearDown() override
    {
        for (Process *p : processes_) EndUserProcess(p);
        MachineTest::TearDown();
    }
    Process *Track(Process *p)
    {
        processes_.push_back(p);
        return p;
    }

private:
    std::vector<Process *> processes_;
};

}  // namespace standin
