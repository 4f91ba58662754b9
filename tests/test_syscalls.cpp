// Once `main` runs, `a` asks nothing of the kernel: traced from exec, the
// start-up's system calls end and then no syscall stop comes.
#include "spinner.h"

using namespace spin;

TEST(Syscalls, NoneOnceItSpins)
{
    Launch l;
    l.traced = true;
    Spinner s(l);
    if (s.failed_step() == Step::Trace)
        GTEST_SKIP() << "ptrace is refused here: " << s.error();
    ASSERT_TRUE(s.started()) << s.error();

    const Trace t = trace_until_quiet(s);
    ASSERT_EQ(t.error, "");
    EXPECT_FALSE(t.calls.empty()) << "no start-up call was seen: is the tracing working?";
    EXPECT_TRUE(eventually([&] { return proc_stat(s.pid()).utime > 0; })) << "it is not running user code";
    EXPECT_EQ(proc_stat(s.pid()).state, 'R');
}
