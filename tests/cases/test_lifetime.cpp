// How `a` lives and ends: whatever it is started with, it spins until a
// signal ends it, and it writes nothing on the way.
#include "case.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

using namespace spin;

namespace {

// ---- Under the default dispositions, a terminating signal ends it at once,
// and the parent sees that signal, never an exit status.

struct Terminating {
    const char* name;
    int sig{};
};

class Terminated : public ::testing::TestWithParam<Terminating> {};

TEST_P(Terminated, ByThatSignalWithoutOutput)
{
    Launch l;
    l.core_limit = rlimit{0, 0}; // SIGQUIT would leave a core file
    Child s(l);
    ASSERT_TRUE(spins(s));
    s.signal(GetParam().sig);
    const auto st = s.wait_end();
    EXPECT_TRUE(ended_by(st, GetParam().sig));
    EXPECT_FALSE(st && WIFEXITED(*st));
    EXPECT_EQ(s.read_stdout(), "");
    EXPECT_EQ(s.read_stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Lifetime, Terminated,
                         ::testing::Values(Terminating{.name = "SIGTERM", .sig = SIGTERM},
                                           Terminating{.name = "SIGINT", .sig = SIGINT},
                                           Terminating{.name = "SIGHUP", .sig = SIGHUP},
                                           Terminating{.name = "SIGQUIT", .sig = SIGQUIT},
                                           Terminating{.name = "SIGKILL", .sig = SIGKILL}),
                         case_name<Terminating>);

// ---- A stop signal suspends the spin and SIGCONT resumes it. The kernel
// drops the terminal stop signals for an orphaned process group, so the child
// gets a group of its own whose parent, the runner, is in the same session.

class Stopped : public ::testing::TestWithParam<Terminating> {};

TEST_P(Stopped, ThenContinuedSpinsAsBefore)
{
    Launch l;
    l.own_process_group = true;
    Child s(l);
    EXPECT_TRUE(holds(check::stops_and_continues(s, GetParam().sig)));
}

INSTANTIATE_TEST_SUITE_P(Lifetime, Stopped,
                         ::testing::Values(Terminating{.name = "SIGSTOP", .sig = SIGSTOP},
                                           Terminating{.name = "SIGTSTP", .sig = SIGTSTP},
                                           Terminating{.name = "SIGTTIN", .sig = SIGTTIN},
                                           Terminating{.name = "SIGTTOU", .sig = SIGTTOU}),
                         case_name<Terminating>);

// ---- Under a processor-time limit it runs to the soft limit and is then
// ended by SIGXCPU, or by SIGKILL where the hard limit is as low. As PID 1 of
// a PID namespace, which the kernel gives only the signals it handles, the
// soft limit's SIGXCPU is dropped, and only the hard limit ends it.

struct CpuLimit {
    const char* name;
    rlimit cpu_limit{};
    bool new_pid_namespace = false;
    int sig{};            // what ends it
    double cpu_seconds{}; // at the least, when it ends
};

class Limited : public ::testing::TestWithParam<CpuLimit> {};

TEST_P(Limited, EndsAtTheLimit)
{
    Launch l;
    l.cpu_limit = GetParam().cpu_limit;
    l.new_pid_namespace = GetParam().new_pid_namespace;
    l.core_limit = rlimit{0, 0}; // SIGXCPU would leave a core file
    Child s(l);
    NEEDS(refused(s, Step::Namespace));
    EXPECT_TRUE(holds(check::ends_at_cpu_limit(s, GetParam().cpu_limit, GetParam().sig, GetParam().cpu_seconds)));
}

INSTANTIATE_TEST_SUITE_P(Lifetime, Limited,
                         ::testing::Values(CpuLimit{.name = "SoftBelowHardSendsSIGXCPU",
                                                    .cpu_limit = {.rlim_cur = 1, .rlim_max = 3},
                                                    .sig = SIGXCPU,
                                                    .cpu_seconds = 1},
                                           CpuLimit{.name = "SoftAtHardKills",
                                                    .cpu_limit = {.rlim_cur = 1, .rlim_max = 1},
                                                    .sig = SIGKILL,
                                                    .cpu_seconds = 1},
                                           CpuLimit{.name = "AsPidOneOnlyTheHardLimitEndsIt",
                                                    .cpu_limit = {.rlim_cur = 1, .rlim_max = 3},
                                                    .new_pid_namespace = true,
                                                    .sig = SIGKILL,
                                                    .cpu_seconds = 3}),
                         case_name<CpuLimit>);

// ---- SIGQUIT, and the soft processor-time limit's SIGXCPU, end it with a core
// dump where RLIMIT_CORE allows one, and without where it is 0: it neither
// turns dumps off nor on. The core goes to its working directory where
// core_pattern is a plain name.

struct Dump {
    const char* name;
    std::optional<int> sent{}; // sent once it spins; unset: the soft CPU limit's SIGXCPU ends it
    bool cores_allowed{};      // RLIMIT_CORE as high as the runner may set it, or 0
};

class Dumped : public ::testing::TestWithParam<Dump> {};

TEST_P(Dumped, AsTheCoreLimitAllows)
{
    std::string pattern = read_file("/proc/sys/kernel/core_pattern").value_or("");
    pattern = pattern.substr(0, pattern.find('\n'));
    NEEDS(pattern.rfind('|', 0) == 0 ? "core_pattern hands cores to a program: " + pattern : "");
    rlimit runner{};
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &runner), 0);
    NEEDS(GetParam().cores_allowed && runner.rlim_max == 0 ? "the runner's hard RLIMIT_CORE is 0" : "");

    TempDir dir;
    Launch l;
    l.cwd = dir.path();
    l.core_limit = GetParam().cores_allowed ? rlimit{runner.rlim_max, runner.rlim_max} : rlimit{0, 0};
    if (!GetParam().sent)
        l.cpu_limit = rlimit{1, 3};
    Child s(l);
    ASSERT_TRUE(spins(s));
    if (GetParam().sent)
        s.signal(*GetParam().sent);
    const auto st = s.wait_for(0, kPatience + std::chrono::seconds(3));
    ASSERT_TRUE(ended_by(st, GetParam().sent.value_or(SIGXCPU)));
    EXPECT_EQ(WCOREDUMP(*st) != 0, GetParam().cores_allowed) << "it " << describe(st);
    if (pattern.find('/') == std::string::npos) {
        EXPECT_EQ(dir.entries().size(), GetParam().cores_allowed ? 1U : 0U)
            << "core_pattern " << pattern << ": the core file belongs in its working directory";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lifetime, Dumped,
    ::testing::Values(Dump{.name = "SIGQUITWithCoresAllowed", .sent = SIGQUIT, .cores_allowed = true},
                      Dump{.name = "SoftCpuLimitWithCoresAllowed", .cores_allowed = true},
                      Dump{.name = "SIGQUITWithCoresOff", .sent = SIGQUIT, .cores_allowed = false},
                      Dump{.name = "SoftCpuLimitWithCoresOff", .cores_allowed = false}),
    case_name<Dump>);

// ---- While it spins, its processor time is user time, and it never gives up
// the processor of its own accord.

TEST(Lifetime, SpinsInUserModeWithoutYielding)
{
    Child s(Launch{});
    EXPECT_TRUE(holds(check::spins_without_yielding(s)));
}

} // namespace
