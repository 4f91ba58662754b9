// As PID 1 of a PID namespace of its own, as in a container: the kernel
// drops every signal for which PID 1 has no handler, except SIGKILL and
// SIGSTOP from an ancestor namespace. So with no handler installed, SIGTERM,
// SIGINT, SIGHUP and the soft CPU limit's SIGXCPU change nothing, and only
// SIGKILL, or the hard CPU limit, ends it.
#include "checks.h"

#include <sys/wait.h>

#include <csignal>

using namespace spin;

namespace {

Launch as_pid1()
{
    Launch l;
    l.new_pid_namespace = true;
    return l;
}

#define SKIP_UNLESS_NAMESPACE(s)                                                                                 \
    if ((s).failed_step() == Step::Namespace)                                                                     \
    GTEST_SKIP() << "no new PID namespace here: " << (s).error()

} // namespace

TEST(PidOne, IgnoresTerminatingSignalsAndEndsOnlyBySIGKILL)
{
    Spinner s(as_pid1());
    SKIP_UNLESS_NAMESPACE(s);
    ASSERT_TRUE(spins(s));
    const std::string ids = proc_status(s.pid(), "NSpid");
    EXPECT_EQ(ids, std::to_string(s.pid()) + "\t1") << "it is not PID 1 of a namespace of its own";

    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        s.signal(sig);
    EXPECT_TRUE(spins(s)) << "the kernel drops these only while PID 1 has no handler";
    EXPECT_EQ(proc_status_mask(s.pid(), "SigCgt"), 0U) << "it installed a handler";

    s.signal(SIGKILL);
    EXPECT_TRUE(ended_by(s.wait_end(), SIGKILL));
}

TEST(PidOne, SoftCpuLimitIsDroppedAndTheHardOneEndsIt)
{
    Launch l = as_pid1();
    l.cpu_limit = rlimit{1, 3};
    Spinner s(l);
    SKIP_UNLESS_NAMESPACE(s);
    ASSERT_TRUE(s.started()) << s.error();
    EXPECT_TRUE(ended_by(s.wait_for(0, kPatience + std::chrono::seconds(3)), SIGKILL));
    ASSERT_TRUE(s.reaped());
    const double used = s.cpu_seconds();
    EXPECT_GE(used, 3 - 0.05) << "ended before the hard limit";
}
