// Everything `a` inherits stays as it was given: it changes nothing about
// itself, so the kernel's view of it is the parent's set-up.
#include "spinner.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

using namespace spin;

namespace {

class Inherited : public ::testing::Test {
protected:
    void SetUp() override
    {
        extra_ = open((dir_.path() + "/extra").c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(extra_, 3);
        cpu_set_t mine;
        ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
        for (int c = CPU_SETSIZE - 1; c >= 0; --c)
            if (CPU_ISSET(c, &mine)) {
                cpu_ = c;
                break;
            }
        nice_ = std::min(19, getpriority(PRIO_PROCESS, 0) + 5);

        Launch l;
        l.ignored = {SIGINT, SIGPIPE};
        l.blocked = {SIGUSR1, SIGUSR2};
        l.nice = nice_;
        l.cpu = cpu_;
        l.policy = SCHED_BATCH;
        l.cwd = dir_.path();
        l.keep_fds = {extra_};
        spinner_.emplace(l);
        ASSERT_TRUE(spinner_->started()) << spinner_->error();
        const auto st = spinner_->wait_for(0, kWindow);
        ASSERT_FALSE(st) << "it " << describe(st);
    }
    void TearDown() override
    {
        spinner_.reset();
        if (extra_ >= 0)
            close(extra_);
    }
    pid_t pid() const { return spinner_->pid(); }

    TempDir dir_;
    int extra_ = -1;
    int cpu_ = 0;
    int nice_ = 0;
    std::optional<Spinner> spinner_;
};

} // namespace

TEST_F(Inherited, SignalMaskAndDispositions)
{
    EXPECT_EQ(proc_status_mask(pid(), "SigBlk"), signal_set({SIGUSR1, SIGUSR2}));
    EXPECT_EQ(proc_status_mask(pid(), "SigIgn"), signal_set({SIGINT, SIGPIPE}));
    EXPECT_EQ(proc_status_mask(pid(), "SigCgt"), 0U) << "it installed a handler";
}

TEST_F(Inherited, IgnoredAndBlockedSignalsDoNotEndIt)
{
    spinner_->signal(SIGINT);
    spinner_->signal(SIGUSR1);
    EXPECT_FALSE(spinner_->wait_for(0, kWindow)) << "it ended on an ignored or blocked signal";
    EXPECT_EQ(proc_stat(pid()).state, 'R');
    EXPECT_EQ(proc_status_mask(pid(), "SigPnd") | proc_status_mask(pid(), "ShdPnd"), signal_set({SIGUSR1}))
        << "the blocked signal should wait, pending";
    spinner_->signal(SIGTERM);
    EXPECT_TRUE(ended_by(spinner_->wait_end(), SIGTERM));
}

TEST_F(Inherited, SchedulingNiceAffinityAndPolicy)
{
    const ProcStat p = proc_stat(pid());
    EXPECT_EQ(p.nice, nice_);
    EXPECT_EQ(p.policy, static_cast<unsigned>(SCHED_BATCH));
    EXPECT_EQ(proc_status(pid(), "Cpus_allowed_list"), std::to_string(cpu_));
}

TEST_F(Inherited, DescriptorsAndWorkingDirectory)
{
    EXPECT_EQ(proc_fds(pid()), (std::vector<int>{0, 1, 2, extra_}));
    EXPECT_EQ(proc_link(pid(), "fd/" + std::to_string(extra_)), dir_.path() + "/extra");
    EXPECT_EQ(proc_link(pid(), "cwd"), dir_.path());
    std::ifstream info("/proc/" + std::to_string(pid()) + "/fdinfo/" + std::to_string(extra_));
    std::string pos;
    std::getline(info, pos);
    EXPECT_EQ(pos, "pos:\t0") << "it moved the inherited descriptor";
    struct stat st{};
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
