// Everything `a` inherits stays as it was given: it changes nothing about
// itself, so the kernel's view of it is the parent's set-up. Each value given
// differs from the runner's own, so that a reset to the usual is seen.
#include "case.h"
#include "conditions.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <map>

using namespace spin;

namespace {

// Each test gets its own fixture, so its own child, launched by SetUp with these values and still
// running while the test reads what /proc and prlimit report for it. The const members are used
// twice, to launch the child and as the expected values, so both sides always agree on what was
// given.
class Inherited : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Opened without O_CLOEXEC. The file starts empty with its offset at 0, which lets a later
        // test notice a write or a seek by the child.
        extra_ = open((dir_.path() + "/extra").c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(extra_, 3);

        Launch l;
        l.ignored = {SIGINT, SIGPIPE};
        l.blocked = {SIGUSR1, SIGUSR2};
        apply(sched_, l);
        l.cwd = dir_.path();
        l.keep_fds = {extra_};
        l.umask = umask_;
        l.timer_slack_ns = slack_;
        l.limits = limits_;
        // Where the runner is not root, only a namespace that it owns lets it
        // read the timer slack.
        l.own_user_namespace = geteuid() != 0;
        child_.emplace(l);
        // A refused user namespace is dealt with before started() is asserted, so that it is told
        // apart from a start that failed for another reason.
        NEEDS(refused(*child_, Step::UserNamespace));
        ASSERT_TRUE(child_->started()) << child_->error();
        const auto st = child_->wait_for(0, kWindow);
        ASSERT_FALSE(st) << "it " << describe(st);
    }
    // GoogleTest calls this even when SetUp failed or skipped, so child_ may be empty and extra_
    // still -1.
    void TearDown() override
    {
        child_.reset();
        if (extra_ >= 0)
            close(extra_);
    }
    pid_t pid() const { return child_->pid(); }

    // Declared before child_, hence destroyed after it: the directory, which is the child's
    // working directory, outlasts the child.
    TempDir dir_;
    int extra_ = -1;
    const Scheduling sched_ = differing_scheduling();
    const mode_t umask_ = differing_umask();
    const unsigned long slack_ = differing_timer_slack();
    const std::vector<std::pair<int, rlimit>> limits_ = chosen_limits();
    std::optional<Child> child_;
};

} // namespace

TEST_F(Inherited, IgnoredAndBlockedSignalsDoNotEndIt)
{
    // SIGINT is ignored and not blocked, so the kernel discards it at once; SIGUSR1 is blocked, so
    // it stays queued.
    child_->signal(SIGINT);
    child_->signal(SIGUSR1);
    EXPECT_FALSE(child_->wait_for(0, kWindow)) << "it ended on an ignored or blocked signal";
    EXPECT_EQ(proc_stat(pid()).state, 'R');
    // A pending signal is recorded for the thread (SigPnd) or for the whole process (ShdPnd), so
    // the two masks are joined. SIGINT must be in neither.
    EXPECT_EQ(proc_status_mask(pid(), "SigPnd") | proc_status_mask(pid(), "ShdPnd"), signal_set({SIGUSR1}))
        << "the blocked signal should wait, pending";
    EXPECT_TRUE(ends_on(*child_, SIGTERM));
}

TEST_F(Inherited, SchedulingNiceAffinityAndPolicy)
{
    // Values that equal the runner's would not show a reset to them.
    NEEDS(sched_.why_same);
    const ProcStat p = proc_stat(pid());
    EXPECT_EQ(p.nice, sched_.nice);
    EXPECT_EQ(p.policy, static_cast<unsigned>(sched_.policy));
    // A mask of one processor is listed as its bare number, such as "3", so affinity to any
    // further processor fails too.
    EXPECT_EQ(proc_status(pid(), "Cpus_allowed_list"), std::to_string(sched_.cpu));
}

TEST_F(Inherited, UmaskLimitsAndName)
{
    char want[8];
    // Four octal digits with leading zeros, as the kernel prints it: a umask of 027 becomes
    // "0027".
    std::snprintf(want, sizeof want, "%04o", umask_);
    EXPECT_EQ(proc_status(pid(), "Umask"), want);

    std::map<int, rlimit> expected;
    // Start from the runner's own limits, which a child inherits, then overlay the chosen ones: a
    // change to a limit that was not chosen shows as well.
    for (int r = 0; r < RLIM_NLIMITS; ++r)
        getrlimit(r, &expected[r]);
    for (const auto& [resource, value] : limits_)
        expected[resource] = value;
    for (const auto& [resource, value] : expected) {
        rlimit got{};
        // With a null new limit prlimit only reads.
        ASSERT_EQ(prlimit(pid(), static_cast<__rlimit_resource>(resource), nullptr, &got), 0) << strerror(errno);
        EXPECT_EQ(got.rlim_cur, value.rlim_cur) << "soft limit of resource " << resource;
        EXPECT_EQ(got.rlim_max, value.rlim_max) << "hard limit of resource " << resource;
    }

    std::string comm;
    std::ifstream("/proc/" + std::to_string(pid()) + "/comm") >> comm;
    EXPECT_EQ(comm, "a") << "it renamed itself";
}

TEST_F(Inherited, TimerSlack)
{
    unsigned long slack = 0;
    // The extraction fails whether the open or the read is refused, so one flag covers both.
    const bool readable =
        static_cast<bool>(std::ifstream("/proc/" + std::to_string(pid()) + "/timerslack_ns") >> slack);
    NEEDS(readable ? "" : "another process's timer slack can be read only with CAP_SYS_NICE over its user namespace");
    EXPECT_EQ(slack, slack_);
}

TEST_F(Inherited, DescriptorsAndWorkingDirectory)
{
    EXPECT_EQ(proc_fds(pid()), (std::vector<int>{0, 1, 2, extra_}));
    EXPECT_EQ(read_link(pid(), "fd/" + std::to_string(extra_)), dir_.path() + "/extra");
    EXPECT_EQ(read_link(pid(), "cwd"), dir_.path());
    // The offset belongs to the open file description, which parent and child share; the first
    // line of fdinfo gives it.
    std::ifstream info("/proc/" + std::to_string(pid()) + "/fdinfo/" + std::to_string(extra_));
    std::string pos;
    std::getline(info, pos);
    EXPECT_EQ(pos, "pos:\t0") << "it moved the inherited descriptor";
    struct stat st {};
    ASSERT_EQ(fstat(extra_, &st), 0);
    EXPECT_EQ(st.st_size, 0) << "it wrote to the inherited descriptor";
}

TEST_F(Inherited, ProcessGroupSessionAndTerminal)
{
    const ProcStat p = proc_stat(pid());
    EXPECT_EQ(p.ppid, getpid()) << "it detached from its parent";
    EXPECT_EQ(p.pgrp, getpgrp());
    EXPECT_EQ(p.session, getsid(0));
    EXPECT_EQ(p.tty_nr, proc_stat(getpid()).tty_nr);
}

TEST_F(Inherited, OneThreadAndNoChildren)
{
    EXPECT_EQ(proc_stat(pid()).threads, 1);
    EXPECT_EQ(proc_status(pid(), "Threads"), "1");
    EXPECT_TRUE(proc_children(pid()).empty());
}

// ---- Every signal that can be ignored, and every one that can be blocked,
// the C library's own included, stays so.

namespace {

struct SignalCase {
    const char* name;
    std::vector<int> ignored{}, blocked{};
};

class InheritedSignals : public ::testing::TestWithParam<SignalCase> {};

// The masks must match exactly, so a signal added counts as much as one dropped. No signal is sent
// to end the child, as some cases ignore or block every catchable one.
TEST_P(InheritedSignals, StayAsGiven)
{
    Launch l;
    l.ignored = GetParam().ignored;
    l.blocked = GetParam().blocked;
    Child s(l);
    ASSERT_TRUE(spins(s));
    EXPECT_EQ(proc_status_mask(s.pid(), "SigIgn"), signal_set(l.ignored));
    EXPECT_EQ(proc_status_mask(s.pid(), "SigBlk"), signal_set(l.blocked));
    // exec resets caught signals to their default action, so a bit set here can only come from a
    // handler installed since.
    EXPECT_EQ(proc_status_mask(s.pid(), "SigCgt"), 0U) << "it installed a handler";
}

INSTANTIATE_TEST_SUITE_P(
    Inherited, InheritedSignals,
    ::testing::Values(
        SignalCase{.name = "NoneIgnoredNoneBlocked"},
        SignalCase{.name = "SomeIgnoredSomeBlocked", .ignored = {SIGINT, SIGPIPE}, .blocked = {SIGUSR1, SIGUSR2}},
        SignalCase{.name = "EveryIgnorableIgnored", .ignored = every_catchable_signal(), .blocked = {SIGUSR1, SIGUSR2}},
        SignalCase{.name = "EveryBlockableBlocked", .ignored = {SIGINT, SIGPIPE}, .blocked = every_catchable_signal()},
        SignalCase{
            .name = "AllIgnoredAndBlocked", .ignored = every_catchable_signal(), .blocked = every_catchable_signal()}),
    case_name<SignalCase>);

} // namespace

// ---- On a terminal: a pseudo-terminal whose slave is its controlling
// terminal, its group in the foreground. It keeps the terminal, the group
// and the terminal's modes, and writes nothing to it.

TEST(Terminal, KeptAsControllingTerminalAndLeftUntouched)
{
    // A fresh pseudo-terminal shows what an untouched one looks like.
    const int fresh = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fresh, 0) << strerror(errno);
    termios untouched{};
    // On Linux, tcgetattr on the master side reports the slave's modes, so the slave need not be
    // opened.
    const int got_untouched = tcgetattr(fresh, &untouched);
    close(fresh);
    ASSERT_EQ(got_untouched, 0) << strerror(errno);

    Launch l;
    l.stdio = Stdio::Terminal;
    Child s(l);
    ASSERT_TRUE(spins(s));

    const ProcStat p = proc_stat(s.pid());
    char slave[128];
    ASSERT_EQ(ptsname_r(s.terminal(), slave, sizeof slave), 0);
    struct stat st {};
    ASSERT_EQ(stat(slave, &st), 0);
    // Both encode major and minor alike: a slave with major 136 and minor 3 is 136 * 256 + 3 =
    // 34819 in each.
    EXPECT_EQ(static_cast<dev_t>(p.tty_nr), st.st_rdev) << "it left its controlling terminal";
    // Only a session leader can acquire a controlling terminal, so here the child leads its own
    // session and group, unlike the fixture's child, which stays in the runner's.
    EXPECT_EQ(p.session, s.pid());
    EXPECT_EQ(p.pgrp, s.pid());
    EXPECT_EQ(p.tpgid, s.pid()) << "its group is no longer the terminal's foreground group";
    EXPECT_EQ(read_link(s.pid(), "fd/0"), slave);
    EXPECT_EQ(read_link(s.pid(), "fd/1"), slave);

    termios now{};
    ASSERT_EQ(tcgetattr(s.terminal(), &now), 0) << strerror(errno);
    EXPECT_EQ(now.c_iflag, untouched.c_iflag);
    EXPECT_EQ(now.c_oflag, untouched.c_oflag);
    EXPECT_EQ(now.c_cflag, untouched.c_cflag);
    EXPECT_EQ(now.c_lflag, untouched.c_lflag);
    EXPECT_EQ(std::memcmp(now.c_cc, untouched.c_cc, sizeof now.c_cc), 0)
        << "it changed the terminal's control characters";

    EXPECT_EQ(s.read_terminal(), "") << "it wrote to the terminal";
    EXPECT_TRUE(ends_on(s, SIGTERM));
    // Read again after the end, to catch anything written while it was terminating.
    EXPECT_EQ(s.read_terminal(), "") << "it wrote to the terminal";
}
