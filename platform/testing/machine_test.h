// A test fixture that boots a virtual-time machine and, at teardown, checks that nothing leaked:
// no pool outstanding (by tag) and no machine thread left running.
#pragma once

#include <gtest/gtest.h>

#include "standin/machine.h"

namespace standin {

class MachineTest : public ::testing::Test {
protected:
    virtual MachineOptions Options() { return {}; }
    void SetUp() override;
    void TearDown() override;
    Machine &M() { return *machine_; }
    // Runs the body on a new machine thread and waits for it.
    void RunOnThread(const std::string &name, std::function<void()> body);

private:
    Machine *machine_ = nullptr;
};

// Milliseconds as a relative kernel time-out.
inline LARGE_INTEGER RelativeMs(LONGLONG ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

}  // namespace standin
