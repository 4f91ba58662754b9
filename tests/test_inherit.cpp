// Everything `a` inherits stays as it was given: it changes nothing about
// itself, so the kernel's view of it is the parent's set-up. Each value given
// differs from the runner's own, so that a reset to the usual is seen.
#include "checks.h"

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

// Soft below hard, and both within the runner's hard limit, so that neither
// raising the soft limit nor resetting it goes unseen.
std::vector<std::pair<int, rlimit>> chosen_limits()
{
    // Each pair is soft limit, then hard limit, in the resource's own unit.
    const std::pair<int, rlimit> wanted[] = {
        {RLIMIT_NOFILE, {123, 456}},
        {RLIMIT_FSIZE, {1ULL << 30, 1ULL << 31}},
        {RLIMIT_MEMLOCK, {48 << 10, 96 << 10}},
        {RLIMIT_MSGQUEUE, {12345, 23456}},
        {RLIMIT_SIGPENDING, {1234, 2345}},
        {RLIMIT_STACK, {7 << 20, 15 << 20}},
    };
    std::vector<std::pair<int, rlimit>> out;
    for (auto [resource, value] : wanted) {
        rlimit mine{};
        getrlimit(resource, &mine);
        // Raising a hard limit takes privilege, so the wanted one is cut to the runner's, and the
        // soft one to half of that. With a runner's hard limit of 200 open files, {123, 456}
        // becomes {100, 200}; with 4096 it stays as it is. An unlimited hard limit is the largest
        // value and cuts nothing.
        value.rlim_max = std::min(value.rlim_max, mine.rlim_max);
        value.rlim_cur = std::min(value.rlim_cur, value.rlim_max / 2);
        out.emplace_back(resource, value);
    }
    return out;
}

// Picks the values, starts one child with all of them and checks that it survives a first window,
// so each test begins with a running child. The tests compare /proc with the members kept here.
// The two `differs` flags record where no different value could be found, which turns a pass into
// a skip.
class Inherited : public ::testing::Test {
protected:
    void SetUp() override
    {
        extra_ = open((dir_.path() + "/extra").c_str(), O_RDWR | O_CREAT, 0600);
        // Numbers 0 to 2 are the child's standard streams, so the extra descriptor must not be one
        // of them.
        ASSERT_GE(extra_, 3);

        // One processor of the runner's where it has several, or else
        // another that the machine has.
        cpu_set_t mine;
        ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
        const bool several = CPU_COUNT(&mine) > 1;
        // Goes from the highest processor down. On a machine with four, a runner allowed on all of
        // them gives 3, and so does one pinned to 2. A runner on the sole processor finds none,
        // and cpu_ stays -1.
        for (int c = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)) - 1; c >= 0 && cpu_ < 0; --c)
            if (several ? CPU_ISSET(c, &mine) : !CPU_ISSET(c, &mine))
                cpu_ = c;
        // Must be set before the next loop, which falls back to a processor of the runner's own
        // and so makes cpu_ valid without making it different.
        affinity_differs_ = cpu_ >= 0;
        for (int c = 0; c < CPU_SETSIZE && cpu_ < 0; ++c)
            if (CPU_ISSET(c, &mine))
                cpu_ = c;

        // Lowering the nice value takes privilege; without it, a runner at
        // 15 or more leaves no different value to give.
        const int runner_nice = getpriority(PRIO_PROCESS, 0);
        // A runner at 0 gives 5, and one at 14 gives 19, the highest there is. At 15, root gives
        // 10, and anyone else gives 15 again, which nice_differs_ then records.
        nice_ = runner_nice <= 14 ? runner_nice + 5 : geteuid() == 0 ? runner_nice - 5 : runner_nice;
        nice_differs_ = nice_ != runner_nice;
        policy_ = sched_getscheduler(0) == SCHED_BATCH ? SCHED_IDLE : SCHED_BATCH;
        // The mask can be read only by setting another, so the second call puts the runner's own
        // back at once.
        const mode_t runner_umask = umask(0);
        umask(runner_umask);
        umask_ = runner_umask == 027 ? 077 : 027;
        // If this cannot be read, runner_slack_ stays 0 and the first of the two values is chosen.
        std::ifstream("/proc/self/timerslack_ns") >> runner_slack_;
        slack_ = runner_slack_ == 123457 ? 223457 : 123457;
        limits_ = chosen_limits();

        Launch l;
        l.ignored = {SIGINT, SIGPIPE};
        l.blocked = {SIGUSR1, SIGUSR2};
        l.nice = nice_;
        l.cpu = cpu_;
        l.policy = policy_;
        l.cwd = dir_.path();
        l.keep_fds = {extra_};
        l.umask = umask_;
        l.timer_slack_ns = slack_;
        l.limits = limits_;
        spinner_.emplace(l);
        ASSERT_TRUE(spinner_->started()) << spinner_->error();
        const auto st = spinner_->wait_for(0, kWindow);
        ASSERT_FALSE(st) << "it " << describe(st);
    }
    void TearDown() override
    {
        // The child goes first, before its descriptor is closed here and before dir_, its working
        // directory, is removed with the fixture.
        spinner_.reset();
        if (extra_ >= 0)
            close(extra_);
    }
    pid_t pid() const { return spinner_->pid(); }

    TempDir dir_;
    int extra_ = -1;
    int cpu_ = -1;
    bool affinity_differs_ = false;
    int nice_ = 0, policy_ = 0;
    bool nice_differs_ = false;
    mode_t umask_ = 0;
    unsigned long slack_ = 0, runner_slack_ = 0;
    std::vector<std::pair<int, rlimit>> limits_;
    std::optional<Spinner> spinner_;
};

} // namespace

TEST_F(Inherited, IgnoredAndBlockedSignalsDoNotEndIt)
{
    spinner_->signal(SIGINT);
    spinner_->signal(SIGUSR1);
    EXPECT_FALSE(spinner_->wait_for(0, kWindow)) << "it ended on an ignored or blocked signal";
    EXPECT_EQ(proc_stat(pid()).state, 'R');
    // An ignored signal is dropped on arrival, so SIGINT must not show up here. A signal can wait
    // in the thread's set or in the process's, and joining the two accepts either.
    EXPECT_EQ(proc_status_mask(pid(), "SigPnd") | proc_status_mask(pid(), "ShdPnd"), signal_set({SIGUSR1}))
        << "the blocked signal should wait, pending";
    spinner_->signal(SIGTERM);
    EXPECT_TRUE(ended_by(spinner_->wait_end(), SIGTERM));
}

TEST_F(Inherited, SchedulingNiceAffinityAndPolicy)
{
    const ProcStat p = proc_stat(pid());
    EXPECT_EQ(p.nice, nice_);
    EXPECT_EQ(p.policy, static_cast<unsigned>(policy_));
    EXPECT_EQ(proc_status(pid(), "Cpus_allowed_list"), std::to_string(cpu_));
    // A skip ends the test at once, so both stand after the checks, which therefore still run and
    // can fail.
    if (!affinity_differs_)
        GTEST_SKIP() << "one processor only: the affinity given cannot differ from the runner's";
    if (!nice_differs_)
        GTEST_SKIP() << "the runner's nice value is 15 or more, and lowering it needs root";
}

TEST_F(Inherited, UmaskLimitsNameAndTimerSlack)
{
    char want[8];
    // Four octal digits, as /proc prints it: 027 becomes "0027".
    std::snprintf(want, sizeof want, "%04o", umask_);
    EXPECT_EQ(proc_status(pid(), "Umask"), want);

    // Starts from the runner's limits for every resource and then lays the launch's over them, in
    // that order. A resource that nobody set must therefore match the runner's.
    std::map<int, rlimit> expected;
    for (int r = 0; r < RLIM_NLIMITS; ++r)
        getrlimit(r, &expected[r]);
    expected[RLIMIT_CORE] = {0, 0}; // the launcher's own
    for (const auto& [resource, value] : limits_)
        expected[resource] = value;
    for (const auto& [resource, value] : expected) {
        rlimit got{};
        // With no new limit passed, prlimit only reads the child's.
        ASSERT_EQ(prlimit(pid(), static_cast<__rlimit_resource>(resource), nullptr, &got), 0) << strerror(errno);
        EXPECT_EQ(got.rlim_cur, value.rlim_cur) << "soft limit of resource " << resource;
        EXPECT_EQ(got.rlim_max, value.rlim_max) << "hard limit of resource " << resource;
    }

    std::string comm;
    std::ifstream("/proc/" + std::to_string(pid()) + "/comm") >> comm;
    EXPECT_EQ(comm, "a") << "it renamed itself";
    unsigned long slack = 0;
    if (!(std::ifstream("/proc/" + std::to_string(pid()) + "/timerslack_ns") >> slack))
        GTEST_SKIP() << "another process's timer slack can be read only with CAP_SYS_NICE";
    EXPECT_EQ(slack, slack_);
}

TEST_F(Inherited, DescriptorsAndWorkingDirectory)
{
    // The list must match exactly, so a descriptor that the child opened and kept would show, as
    // would an inherited one that it closed.
    EXPECT_EQ(proc_fds(pid()), (std::vector<int>{0, 1, 2, extra_}));
    EXPECT_EQ(proc_link(pid(), "fd/" + std::to_string(extra_)), dir_.path() + "/extra");
    EXPECT_EQ(proc_link(pid(), "cwd"), dir_.path());
    std::ifstream info("/proc/" + std::to_string(pid()) + "/fdinfo/" + std::to_string(extra_));
    std::string pos;
    std::getline(info, pos);
    EXPECT_EQ(pos, "pos:\t0") << "it moved the inherited descriptor";
    struct stat st{};
    // The runner's descriptor refers to the same file, so its size shows what the child wrote.
    ASSERT_EQ(fstat(extra_, &st), 0);
    EXPECT_EQ(st.st_size, 0) << "it wrote to the inherited descriptor";
}

TEST_F(Inherited, ProcessGroupSessionAndTerminal)
{
    const ProcStat p = proc_stat(pid());
    // The launch asked for no group, session or terminal of its own, so all of these must equal
    // the runner's.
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

struct SignalCase {
    const char* name;
    bool ignore_all, block_all;
};

class InheritedSignals : public ::testing::TestWithParam<SignalCase> {};

TEST_P(InheritedSignals, StayAsGiven)
{
    std::vector<int> all;
    // The kernel lets no process ignore or block SIGKILL or SIGSTOP, so asking for them could not
    // show up in the masks.
    for (int sig = 1; sig <= 64; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            all.push_back(sig);
    Launch l;
    if (GetParam().ignore_all)
        l.ignored = all;
    else
        l.ignored = {SIGINT, SIGPIPE};
    if (GetParam().block_all)
        l.blocked = all;
    else
        l.blocked = {SIGUSR1, SIGUSR2};
    Spinner s(l);
    ASSERT_TRUE(spins(s));
    // The masks are compared whole, so a signal that the child added fails the test just as one
    // that it dropped.
    EXPECT_EQ(proc_status_mask(s.pid(), "SigIgn"), signal_set(l.ignored));
    EXPECT_EQ(proc_status_mask(s.pid(), "SigBlk"), signal_set(l.blocked));
    EXPECT_EQ(proc_status_mask(s.pid(), "SigCgt"), 0U) << "it installed a handler";
}

// The last argument turns each case's name into the test's suffix, as in
// StayAsGiven/AllIgnoredAndBlocked, so the names must be unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(Inherited, InheritedSignals,
                         ::testing::Values(SignalCase{"SomeIgnoredSomeBlocked", false, false},
                                           SignalCase{"EveryIgnorableIgnored", true, false},
                                           SignalCase{"EveryBlockableBlocked", false, true},
                                           SignalCase{"AllIgnoredAndBlocked", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- On a terminal: a pseudo-terminal whose slave is its controlling
// terminal, its group in the foreground. It keeps the terminal, the group
// and the terminal's modes, and writes nothing to it.

TEST(Terminal, KeptAsControllingTerminalAndLeftUntouched)
{
    // A fresh pseudo-terminal shows what an untouched one looks like.
    const int fresh = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fresh, 0) << strerror(errno);
    termios untouched{};
    // On Linux the master side reports the slave's modes, so no slave has to be opened. The
    // child's terminal is read the same way below.
    const int got_untouched = tcgetattr(fresh, &untouched);
    // Closed before the result is checked, since a failed assertion returns and would leave it
    // open.
    close(fresh);
    ASSERT_EQ(got_untouched, 0) << strerror(errno);

    Launch l;
    l.stdio = Stdio::Terminal;
    Spinner s(l);
    ASSERT_TRUE(spins(s));

    const ProcStat p = proc_stat(s.pid());
    char slave[128];
    ASSERT_EQ(ptsname_r(s.terminal(), slave, sizeof slave), 0);
    struct stat st{};
    ASSERT_EQ(stat(slave, &st), 0);
    // Both sides hold the same device number: for /dev/pts/3, major 136 and minor 3, that is 136 *
    // 256 + 3 = 34819.
    EXPECT_EQ(static_cast<dev_t>(p.tty_nr), st.st_rdev) << "it left its controlling terminal";
    // A session's leader gives its own PID to the session and to its first group, so all three
    // numbers equal the child's PID.
    EXPECT_EQ(p.session, s.pid());
    EXPECT_EQ(p.pgrp, s.pid());
    EXPECT_EQ(p.tpgid, s.pid()) << "its group is no longer the terminal's foreground group";
    EXPECT_EQ(proc_link(s.pid(), "fd/0"), slave);
    EXPECT_EQ(proc_link(s.pid(), "fd/1"), slave);

    termios now{};
    ASSERT_EQ(tcgetattr(s.terminal(), &now), 0) << strerror(errno);
    EXPECT_EQ(now.c_iflag, untouched.c_iflag);
    EXPECT_EQ(now.c_oflag, untouched.c_oflag);
    EXPECT_EQ(now.c_cflag, untouched.c_cflag);
    EXPECT_EQ(now.c_lflag, untouched.c_lflag);
    EXPECT_EQ(std::memcmp(now.c_cc, untouched.c_cc, sizeof now.c_cc), 0) << "it changed the terminal's control characters";

    EXPECT_EQ(s.read_terminal(), "") << "it wrote to the terminal";
    s.signal(SIGTERM);
    EXPECT_TRUE(ended_by(s.wait_end(), SIGTERM));
    // Read once more after the end, to catch anything written since the first read, such as a
    // message on the way out.
    EXPECT_EQ(s.read_terminal(), "") << "it wrote to the terminal";
}
