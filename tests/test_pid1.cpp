// As PID 1 of a PID namespace of its own, as in a container: the kernel
// drops every signal for which PID 1 has no handler, except SIGKILL and
// SIGSTOP from an ancestor namespace. So with no handler installed, SIGTERM,
// SIGINT, SIGHUP and SIGQUIT change nothing, and only SIGKILL ends it (the
// CPU limit's share is in Lifetime/Limited).
#include "checks.h"

#include <csignal>

using namespace spin;

TEST(PidOne, IgnoresTerminatingSignalsAndEndsOnlyBySIGKILL)
{
    Launch l;
    l.new_pid_namespace = true;
    Spinner s(l);
    NEEDS(refused(s, Step::Namespace));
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
