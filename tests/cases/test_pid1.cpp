// As PID 1 of a PID namespace of its own, as in a container: the kernel
// drops every signal for which PID 1 has no handler, except SIGKILL and
// SIGSTOP from an ancestor namespace. So with no handler installed, SIGTERM,
// SIGINT, SIGHUP and SIGQUIT change nothing, and only SIGKILL ends it (the
// CPU limit's share is in Lifetime/Limited).
#include "case.h"

#include <sys/wait.h>

#include <csignal>

using namespace spin;

TEST(PidOne, IgnoresTerminatingSignalsAndEndsOnlyBySIGKILL)
{
    Launch l;
    l.new_pid_namespace = true;
    Child s(l);
    SKIP_IF(refusal(s, Stage::Namespace));
    ASSERT_TRUE(spins(s));
    EXPECT_EQ(proc_status(s.pid(), "NSpid"), std::to_string(s.pid()) + "\t1")
        << "it is not PID 1 of a namespace of its own";

    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        s.signal(sig);
    EXPECT_TRUE(spins(s)) << "the kernel drops these only while PID 1 has no handler";
    EXPECT_EQ(proc_status_mask(s.pid(), "SigCgt"), 0U) << "it installed a handler";

    EXPECT_TRUE(ends_on(s, SIGKILL));
}

// Under an init as PID 1 (catatonit, which podman run --init uses, or tini),
// `a` is the init's child, and SIGTERM to the init, which it forwards, ends
// `a` at once: the advice for containers whose stop signal is SIGTERM.
TEST(PidOne, UnderAnInitSIGTERMEndsIt)
{
    const std::string init = A_INIT;
    SKIP_IF(unmet_where(init.empty(),
                        Skip::no_tool,
                        "neither catatonit nor tini was found at configure time (Debian: apt-get install catatonit)"));
    Launch l;
    l.new_pid_namespace = true;
    l.path = init;
    l.argv = {init, "--", programs().a};
    Child s(l);
    SKIP_IF(refusal(s, Stage::Namespace));
    ASSERT_TRUE(s.started()) << s.error();
    std::optional<std::vector<pid_t>> children;
    ASSERT_TRUE(eventually([&] {
        children = proc_children(s.pid());
        return children && children->size() == 1 && read_link(children->front(), "exe") == programs().a &&
               check::runs_user_code(children->front()).empty();
    })) << (children ? "the init did not start a" : "its children could not be read");
    const pid_t a = children->front();
    EXPECT_EQ(proc_status(a, "NSpid"), std::to_string(a) + "\t2");

    s.signal(SIGTERM);
    const auto st = s.wait_end();
    ASSERT_TRUE(st && (WIFEXITED(*st) || WIFSIGNALED(*st))) << "the init " << describe(st);
    // The init reports a's end as its own: 128 + SIGTERM, or SIGTERM itself.
    EXPECT_TRUE((WIFEXITED(*st) && WEXITSTATUS(*st) == 128 + SIGTERM) || (WIFSIGNALED(*st) && WTERMSIG(*st) == SIGTERM))
        << "the init " << describe(st);
    EXPECT_FALSE(read_link(a, "exe")) << "a outlived its init";
}
