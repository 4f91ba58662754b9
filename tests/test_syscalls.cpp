// Once `main` runs, `a` asks nothing of the kernel: traced from exec, the
// start-up's system calls end and then no syscall stop comes.
#include "spinner.h"

#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>

#include <csignal>
#include <sstream>

using namespace spin;

TEST(Syscalls, NoneOnceItSpins)
{
    Launch l;
    l.traced = true;
    Spinner s(l);
    if (s.failed_step() == Step::Trace)
        GTEST_SKIP() << "ptrace is refused here: " << s.error();
    ASSERT_TRUE(s.started()) << s.error();

    const auto exec_stop = s.wait_end();
    ASSERT_TRUE(exec_stop && WIFSTOPPED(*exec_stop) && WSTOPSIG(*exec_stop) == SIGTRAP)
        << "expected the stop after exec, but it " << describe(exec_stop);
    ASSERT_EQ(ptrace(PTRACE_SETOPTIONS, s.pid(), nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL), 0);

    // Syscall stops alternate entry and exit; the first after exec is an entry.
    std::vector<long long> calls;
    bool entry = true;
    const auto give_up = Clock::now() + kPatience;
    for (;;) {
        ASSERT_EQ(ptrace(PTRACE_SYSCALL, s.pid(), nullptr, nullptr), 0);
        const auto st = s.wait_for(0, kWindow);
        if (!st)
            break; // a whole window without a system call
        ASSERT_TRUE(WIFSTOPPED(*st) && WSTOPSIG(*st) == (SIGTRAP | 0x80)) << "it " << describe(st);
        if (entry) {
            user_regs_struct regs{};
            ASSERT_EQ(ptrace(PTRACE_GETREGS, s.pid(), nullptr, &regs), 0);
            calls.push_back(static_cast<long long>(regs.orig_rax));
        }
        entry = !entry;
        std::ostringstream seen;
        for (auto c : calls)
            seen << ' ' << c;
        ASSERT_TRUE(calls.size() < 200 && Clock::now() < give_up) << "system calls keep coming:" << seen.str();
    }
    EXPECT_FALSE(calls.empty()) << "no start-up call was seen: is the tracing working?";
    EXPECT_TRUE(eventually([&] { return proc_stat(s.pid()).utime > 0; })) << "it is not running user code";
    EXPECT_EQ(proc_stat(s.pid()).state, 'R');
}
