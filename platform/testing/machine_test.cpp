#include "machine_test.h"

#include "as_administrator.h"
#include "standin/iomgr.h"
#include "standin/usermode.h"

namespace standin {

void MachineTest::SetUp()
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    machine_ = &Machine::Boot(Options());
}

void MachineTest::TearDown()
{
    EXPECT_EQ(PoolLeakReport(), "") << "pool left allocated at teardown";
    EXPECT_EQ(machine_->LiveThreadCount(), 0u) << "machine threads left running at teardown";
    EXPECT_EQ(KernelHandleCount(), 0u) << "kernel handles left open at teardown";
    EXPECT_EQ(KernelTimerResolutionRequests(), 0u) << "ExSetTimerResolution requests left unbalanced at teardown";
    if (!IoLeakReport().empty()) IoWaitForDeferredWork();  // closes still on their way
    EXPECT_EQ(IoLeakReport(), "") << "I/O objects left at teardown";
    Machine::Shutdown();
    machine_ = nullptr;
}

void MachineTest::RunOnThread(const std::string &name, std::function<void()> body)
{
    JoinThread(StartThread(name, std::move(body)));
}

void AsAdministrator(const std::function<void()> &body)
{
    ProcessOptions o;
    o.imagePath = u"C:\\Windows\\System32\\msiexec.exe";
    o.admin = true;
    Process *installer = CreateUserProcess(o);
    {
        ProcessScope scope(installer);
        body();
    }
}

}  // namespace standin
