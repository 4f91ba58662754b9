// How `a` lives and ends: whatever it is started with, it spins until a
// signal ends it, and it writes nothing on the way.
#include "checks.h"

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

// Cases are told apart by name, in test names and in gtest's output.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}
template <class Case, class = decltype(Case::name)>
std::ostream& operator<<(std::ostream& os, const Case& c)
{
    return os << c.name;
}

// ---- Whatever the command line and environment, it never ends by itself.

struct Invocation {
    const char* name;
    std::vector<std::string> argv;
    std::optional<std::vector<std::string>> env;
};

std::vector<std::string> many_arguments()
{
    std::vector<std::string> v{A_PATH, "", "-", "--help", "--version", "\xff\xfe\xfd", "\xc3\x28", "caf\xc3\xa9"};
    for (int i = 0; i < 5000; ++i)
        v.push_back("argument-" + std::to_string(i) + (i % 2 ? "\x80\xbf" : ""));
    return v;
}

std::vector<std::string> large_environment()
{
    std::vector<std::string> v;
    for (int i = 0; i < 200; ++i)
        v.push_back("A_TEST_" + std::to_string(i) + "=" + std::string(4000, static_cast<char>('a' + i % 26)));
    v.push_back("NOT_UTF8=\xff\xfe");
    return v;
}

class Invoked : public ::testing::TestWithParam<Invocation> {};

TEST_P(Invoked, KeepsSpinningUntilKilled)
{
    Launch l;
    l.argv = GetParam().argv;
    l.env = GetParam().env;
    Spinner s(l);
    ASSERT_TRUE(spins(s));
    s.signal(SIGKILL);
    EXPECT_TRUE(ended_by(s.wait_end(), SIGKILL));
}

INSTANTIATE_TEST_SUITE_P(
    Lifetime, Invoked,
    ::testing::Values(
        Invocation{"NoArguments", {A_PATH}, std::nullopt},
        Invocation{"ThousandsOfArgumentsSomeNotUtf8", many_arguments(), std::nullopt},
        // Newer kernels hand such a process a single empty argument instead.
        Invocation{"EmptyArgumentVector", {}, std::nullopt},
        // Words a program with options would act on, first where it would look.
        Invocation{"HelpOptionFirst", {A_PATH, "--help"}, std::nullopt},
        Invocation{"ShortHelpOptionFirst", {A_PATH, "-h"}, std::nullopt},
        Invocation{"VersionOptionFirst", {A_PATH, "--version"}, std::nullopt},
        Invocation{"DashFirst", {A_PATH, "-"}, std::nullopt},
        Invocation{"DoubleDashFirst", {A_PATH, "--", "-x"}, std::nullopt},
        Invocation{"EmptyEnvironment", {A_PATH}, std::vector<std::string>{}},
        Invocation{"LargeEnvironment", {A_PATH}, large_environment()}),
    case_name<Invocation>);

// ---- It reads and writes nothing, whatever its standard descriptors are.

struct StdioCase {
    const char* name;
    Stdio stdio;
    std::vector<int> fds; // what /proc shows open
};

class Descriptors : public ::testing::TestWithParam<StdioCase> {};

TEST_P(Descriptors, SpinsAndTouchesNothing)
{
    TempDir dir;
    Launch l;
    l.stdio = GetParam().stdio;
    l.stdin_data = "input it must leave alone\n";
    l.cwd = dir.path();
    Spinner s(l);
    ASSERT_TRUE(spins(s));
    EXPECT_EQ(proc_fds(s.pid()), GetParam().fds);

    s.signal(SIGTERM);
    EXPECT_TRUE(ended_by(s.wait_end(), SIGTERM));
    EXPECT_EQ(s.read_stdout(), "");
    EXPECT_EQ(s.read_stderr(), "");
    if (GetParam().stdio == Stdio::Pipe) {
        EXPECT_EQ(s.read_stdin_back(), l.stdin_data);
    }
    EXPECT_TRUE(dir.entries().empty()) << "it left a file in its working directory";
}

INSTANTIATE_TEST_SUITE_P(Lifetime, Descriptors,
                         ::testing::Values(StdioCase{"Pipes", Stdio::Pipe, {0, 1, 2}},
                                           StdioCase{"DevNull", Stdio::DevNull, {0, 1, 2}},
                                           StdioCase{"AllClosed", Stdio::Closed, {}}),
                         case_name<StdioCase>);

// ---- Under the default dispositions, a terminating signal ends it at once,
// and the parent sees that signal, never an exit status.

struct Terminating {
    const char* name;
    int sig;
};

class Terminated : public ::testing::TestWithParam<Terminating> {};

TEST_P(Terminated, ByThatSignalWithoutOutput)
{
    Spinner s(Launch{});
    ASSERT_TRUE(spins(s));
    s.signal(GetParam().sig);
    const auto st = s.wait_end();
    EXPECT_TRUE(ended_by(st, GetParam().sig));
    EXPECT_FALSE(st && WIFEXITED(*st));
    EXPECT_EQ(s.read_stdout(), "");
    EXPECT_EQ(s.read_stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Lifetime, Terminated,
                         ::testing::Values(Terminating{"SIGTERM", SIGTERM}, Terminating{"SIGINT", SIGINT},
                                           Terminating{"SIGHUP", SIGHUP}, Terminating{"SIGQUIT", SIGQUIT},
                                           Terminating{"SIGKILL", SIGKILL}),
                         case_name<Terminating>);

// ---- A stop signal suspends the spin and SIGCONT resumes it. The kernel
// drops the terminal stop signals for an orphaned process group, so the child
// gets a group of its own whose parent, the runner, is in the same session.

class Stopped : public ::testing::TestWithParam<Terminating> {};

TEST_P(Stopped, ThenContinuedSpinsAsBefore)
{
    Launch l;
    l.own_process_group = true;
    Spinner s(l);
    ASSERT_TRUE(spins(s));

    s.signal(GetParam().sig);
    const auto stopped = s.wait_for(WUNTRACED, kPatience);
    ASSERT_TRUE(stopped && WIFSTOPPED(*stopped) && WSTOPSIG(*stopped) == GetParam().sig)
        << "it " << describe(stopped);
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
                         ::testing::Values(Terminating{"SIGSTOP", SIGSTOP}, Terminating{"SIGTSTP", SIGTSTP},
                                           Terminating{"SIGTTIN", SIGTTIN}, Terminating{"SIGTTOU", SIGTTOU}),
                         case_name<Terminating>);

// ---- Under a processor-time limit it runs to the soft limit and is then
// ended by SIGXCPU, or by SIGKILL where the hard limit is as low.

struct CpuLimit {
    const char* name;
    rlim_t soft, hard;
    int sig;
};

class Limited : public ::testing::TestWithParam<CpuLimit> {};

TEST_P(Limited, EndsAtTheLimit)
{
    Launch l;
    l.cpu_limit = rlimit{GetParam().soft, GetParam().hard};
    Spinner s(l);
    ASSERT_TRUE(s.started()) << s.error();
    EXPECT_TRUE(ended_by(s.wait_for(0, kPatience + std::chrono::seconds(GetParam().hard)), GetParam().sig));
    ASSERT_TRUE(s.reaped());
    const double used = s.cpu_seconds();
    EXPECT_GE(used, static_cast<double>(GetParam().soft) - 0.05) << "ended before it had used its limit";
}

INSTANTIATE_TEST_SUITE_P(Lifetime, Limited,
                         ::testing::Values(CpuLimit{"SoftBelowHardSendsSIGXCPU", 1, 3, SIGXCPU},
                                           CpuLimit{"SoftAtHardKills", 1, 1, SIGKILL}),
                         case_name<CpuLimit>);

// ---- While it spins, its processor time is user time, and it never gives up
// the processor of its own accord.

TEST(Lifetime, SpinsInUserModeWithoutYielding)
{
    Spinner s(Launch{});
    ASSERT_TRUE(spins(s));
    // Past start-up: it has been seen running user code.
    ASSERT_TRUE(eventually([&] { return proc_stat(s.pid()).utime >= 2; })) << "no user time accrued";
    const ProcStat a = proc_stat(s.pid());
    const std::string switches = proc_status(s.pid(), "voluntary_ctxt_switches");

    // Half a second of processor time, however long the machine takes to give it.
    ASSERT_TRUE(eventually([&] { return proc_stat(s.pid()).utime >= a.utime + 50; })) << "user time stopped growing";
    const ProcStat b = proc_stat(s.pid());
    const auto user = b.utime - a.utime, sys = b.stime - a.stime;
    EXPECT_LE(sys, std::max<unsigned long long>(2, user / 20)) << user << " ticks user, " << sys << " ticks system";
    EXPECT_EQ(proc_status(s.pid(), "voluntary_ctxt_switches"), switches);
    EXPECT_TRUE(spins(s));
}

} // namespace
