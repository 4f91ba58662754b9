// How `a` lives and ends: whatever it is started with, it spins until a
// signal ends it, and it writes nothing on the way.
#include "case.h"
#include "conditions.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

using namespace spin;

namespace {

unsigned long long cpu_ticks(pid_t pid)
{
    const ProcStat p = proc_stat(pid);
    return p.utime + p.stime;
}

// ---- Whatever the command line and environment, it never ends by itself.

struct Invocation {
    const char* name;
    std::vector<std::string> argv{A_PATH};
    std::optional<std::vector<std::string>> env{}; // unset: the runner's own
};

class Invoked : public ::testing::TestWithParam<Invocation> {};

TEST_P(Invoked, KeepsSpinningUntilKilled)
{
    Launch l;
    l.argv = GetParam().argv;
    l.env = GetParam().env;
    Child s(l);
    ASSERT_TRUE(spins(s));
    EXPECT_TRUE(ends_on(s, SIGKILL));
}

INSTANTIATE_TEST_SUITE_P(Lifetime, Invoked,
                         ::testing::Values(Invocation{.name = "NoArguments"},
                                           Invocation{.name = "ThousandsOfArgumentsSomeNotUtf8",
                                                      .argv = many_arguments()},
                                           // Newer kernels hand such a process a single empty argument instead.
                                           Invocation{.name = "EmptyArgumentVector", .argv = {}},
                                           // Words a program with options would act on, first where it would look.
                                           Invocation{.name = "HelpOptionFirst", .argv = {A_PATH, "--help"}},
                                           Invocation{.name = "ShortHelpOptionFirst", .argv = {A_PATH, "-h"}},
                                           Invocation{.name = "VersionOptionFirst", .argv = {A_PATH, "--version"}},
                                           Invocation{.name = "DashFirst", .argv = {A_PATH, "-"}},
                                           Invocation{.name = "DoubleDashFirst", .argv = {A_PATH, "--", "-x"}},
                                           Invocation{.name = "EmptyEnvironment", .env = std::vector<std::string>{}},
                                           Invocation{.name = "LargeEnvironment", .env = large_environment()}),
                         case_name<Invocation>);

// ---- It reads and writes nothing, whatever its standard descriptors are.

struct StdioCase {
    const char* name;
    Stdio stdio{};
    std::vector<int> fds{}; // what /proc shows open
};

class Descriptors : public ::testing::TestWithParam<StdioCase> {};

TEST_P(Descriptors, SpinsAndTouchesNothing)
{
    TempDir dir;
    Launch l;
    l.stdio = GetParam().stdio;
    l.stdin_data = "input it must leave alone\n";
    l.cwd = dir.path();
    Child s(l);
    ASSERT_TRUE(spins(s));
    EXPECT_EQ(proc_fds(s.pid()), GetParam().fds);

    EXPECT_TRUE(ends_on(s, SIGTERM));
    EXPECT_EQ(s.read_stdout(), "");
    EXPECT_EQ(s.read_stderr(), "");
    if (GetParam().stdio == Stdio::Pipe) {
        EXPECT_EQ(s.read_stdin_back(), l.stdin_data);
    }
    EXPECT_TRUE(dir.entries().empty()) << "it left a file in its working directory";
}

INSTANTIATE_TEST_SUITE_P(Lifetime, Descriptors,
                         ::testing::Values(StdioCase{.name = "Pipes", .stdio = Stdio::Pipe, .fds = {0, 1, 2}},
                                           StdioCase{.name = "DevNull", .stdio = Stdio::DevNull, .fds = {0, 1, 2}},
                                           StdioCase{.name = "AllClosed", .stdio = Stdio::Closed, .fds = {}}),
                         case_name<StdioCase>);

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
    ASSERT_TRUE(spins(s));

    s.signal(GetParam().sig);
    const auto stopped = s.wait_for(WUNTRACED, kPatience);
    ASSERT_TRUE(stopped && WIFSTOPPED(*stopped) && WSTOPSIG(*stopped) == GetParam().sig) << "it " << describe(stopped);
    EXPECT_EQ(proc_stat(s.pid()).state, 'T');

    const auto before = cpu_ticks(s.pid());
    EXPECT_FALSE(s.wait_for(WUNTRACED | WCONTINUED, kWindow)) << "it changed while stopped";
    EXPECT_EQ(cpu_ticks(s.pid()), before) << "processor time grew while stopped";

    s.signal(SIGCONT);
    const auto continued = s.wait_for(WCONTINUED, kPatience);
    ASSERT_TRUE(continued && WIFCONTINUED(*continued)) << "it " << describe(continued);
    EXPECT_TRUE(eventually([&] { return cpu_ticks(s.pid()) > before; })) << "processor time did not grow again";
    EXPECT_TRUE(spins(s));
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
    ASSERT_TRUE(s.started()) << s.error();
    const auto hard = std::chrono::seconds(GetParam().cpu_limit.rlim_max);
    ASSERT_TRUE(s.ended_unreaped(kPatience + hard)) << "it did not end";
    // The clock the kernel checks the limit against, read from the zombie.
    const auto charged = charged_cpu_seconds(s.pid());
    EXPECT_TRUE(ended_by(s.wait_end(), GetParam().sig));
    ASSERT_TRUE(charged) << "its CPU-time clock cannot be read";
    EXPECT_GE(*charged, GetParam().cpu_seconds)
        << "ended before it had used its limit (" << s.cpu_seconds() << " s of run time)";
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

// ---- Its parent exits, and the reaper takes it in (the runner, a child
// subreaper, as init or a service manager would); or its session leader
// exits, hanging up its terminal, with SIGHUP ignored as nohup leaves it. It
// spins on, and a signal still ends it. That nothing else changed, the
// difference from the reference under the same conditions shows.

struct Orphan {
    const char* name;
    Stdio stdio{};
    std::vector<int> ignored{};
};

class Orphaned : public ::testing::TestWithParam<Orphan> {};

TEST_P(Orphaned, SpinsOnUntilASignalEndsIt)
{
    Launch l;
    l.via_parent = true;
    l.stdio = GetParam().stdio;
    l.ignored = GetParam().ignored;
    l.cpu_limit = kEndsWithinAMinute;
    Child s(l);
    ASSERT_TRUE(spins_in_user_code(s));
    s.end_parent();
    EXPECT_EQ(proc_stat(s.pid()).ppid, getpid()) << "the reaper did not take it in";
    EXPECT_TRUE(spins_in_user_code(s));
    EXPECT_TRUE(ends_on(s, SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(
    Lifetime, Orphaned,
    ::testing::Values(Orphan{.name = "ParentExits", .stdio = Stdio::Pipe},
                      Orphan{.name = "SessionLeaderExitsUnderNohup", .stdio = Stdio::Terminal, .ignored = {SIGHUP}}),
    case_name<Orphan>);

// ---- While it spins, its processor time is user time, and it never gives up
// the processor of its own accord.

TEST(Lifetime, SpinsInUserModeWithoutYielding)
{
    Child s(Launch{});
    ASSERT_TRUE(spins(s));
    // Past start-up: it has been seen running user code.
    ASSERT_TRUE(eventually([&] { return proc_stat(s.pid()).utime >= 2; })) << "no user time accrued";
    const ProcStat a = proc_stat(s.pid());
    const auto switches = proc_status(s.pid(), "voluntary_ctxt_switches");
    ASSERT_TRUE(switches) << "its voluntary switches cannot be read";

    // Half a second of processor time, however long the machine takes to give it.
    const unsigned long long half_a_second = static_cast<unsigned long long>(clock_ticks_per_second()) / 2;
    ASSERT_TRUE(eventually([&] { return proc_stat(s.pid()).utime >= a.utime + half_a_second; }))
        << "user time stopped growing";
    const ProcStat b = proc_stat(s.pid());
    const auto user = b.utime - a.utime, sys = b.stime - a.stime;
    EXPECT_LE(sys, std::max<unsigned long long>(2, user / 20)) << user << " ticks user, " << sys << " ticks system";
    EXPECT_EQ(proc_status(s.pid(), "voluntary_ctxt_switches"), switches);
    EXPECT_TRUE(spins(s));
}

} // namespace
