// Once `main` runs, `a` asks nothing of the kernel. Traced from exec to a
// breakpoint at `main`, the start-up's calls come first; from `main` on, no
// syscall stop ever comes.
#include "checks.h"

#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

using namespace spin;

TEST(Syscalls, NoneFromMainOn)
{
    const auto main_fn = find_symbol(A_PATH, "main");
    if (!main_fn)
        GTEST_SKIP() << A_PATH << " has no symbol for main at a fixed address (stripped, or position-independent)";
    Launch l;
    l.traced = true;
    Spinner s(l);
    if (s.failed_step() == Step::Trace)
        GTEST_SKIP() << "ptrace is refused here: " << s.error();
    ASSERT_TRUE(s.started()) << s.error();

    const Trace start = trace_to(s, *main_fn);
    ASSERT_EQ(start.error, "");
    EXPECT_FALSE(start.calls.empty()) << "no start-up call was seen: is the tracing working?";

    ASSERT_EQ(ptrace(PTRACE_SYSCALL, s.pid(), nullptr, nullptr), 0) << strerror(errno);
    const auto st = s.wait_for(0, kWindow);
    if (st && WIFSTOPPED(*st) && WSTOPSIG(*st) == (SIGTRAP | 0x80)) {
        user_regs_struct regs{};
        ptrace(PTRACE_GETREGS, s.pid(), nullptr, &regs);
        FAIL() << "main made the system call" << syscall_names({static_cast<long long>(regs.orig_rax)});
    }
    EXPECT_FALSE(st) << "from main on, it " << describe(st);
    EXPECT_TRUE(eventually([&] { return proc_stat(s.pid()).utime > 0; })) << "it is not running user code";
    EXPECT_EQ(proc_stat(s.pid()).state, 'R');
}
