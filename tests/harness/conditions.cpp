/*
 * Builds the arguments, environment, limits and scheduling values that test launches use, and
 * copies executables. Where a value must differ from the runner's or fit within it, the function
 * first asks the kernel for the runner's own, then chooses. Results go back to the caller, and
 * apply copies a Scheduling into a Launch.
 */
#include "conditions.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>

namespace spin {

std::vector<std::string> many_arguments()
{
    std::vector<std::string> v{programs().a, "", "-", "--help", "--version", "\xff\xfe\xfd", "\xc3\x28", "caf\xc3\xa9"};
    // Odd numbers end in two UTF-8 continuation bytes with no lead byte, which is malformed:
    // argument-0 is plain, argument-1 is not. With the eight above, that makes 5008.
    for (int i = 0; i < 5000; ++i)
        v.push_back("argument-" + std::to_string(i) + (i % 2 ? "\x80\xbf" : ""));
    return v;
}

std::vector<std::string> large_environment()
{
    std::vector<std::string> v;
    // About 800 KB in total, in entries of some 4 KB, each well below the kernel's limit for a
    // single string.
    for (int i = 0; i < 200; ++i)
        v.push_back("A_TEST_" + std::to_string(i) + "=" + std::string(4000, static_cast<char>('a' + i % 26)));
    v.push_back("NOT_UTF8=\xff\xfe");
    return v;
}

std::vector<int> every_catchable_signal()
{
    std::vector<int> all;
    for (int sig = 1; sig <= kLastSignal; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            all.push_back(sig);
    return all;
}

std::vector<std::pair<int, rlimit>> chosen_limits()
{
    const std::pair<int, rlimit> wanted[] = {
        {RLIMIT_NOFILE, {123, 456}},
        {RLIMIT_FSIZE, {1ULL << 30, 1ULL << 31}},
        {RLIMIT_MEMLOCK, {48 << 10, 96 << 10}},
        {RLIMIT_MSGQUEUE, {12345, 23456}},
        {RLIMIT_SIGPENDING, {1234, 2345}},
        {RLIMIT_STACK, {7 << 20, 15 << 20}},
        {RLIMIT_CORE, {1 << 20, 2 << 20}},
    };
    std::vector<std::pair<int, rlimit>> out;
    for (auto [resource, value] : wanted) {
        rlimit mine{};
        getrlimit(resource, &mine);
        // The hard limit is cut first, since the soft one is held to half of the result.
        // RLIMIT_MSGQUEUE gets 11728, not 12345, even uncut; RLIMIT_NOFILE under a runner's hard
        // limit of 200 becomes 100 and 200.
        value.rlim_max = std::min(value.rlim_max, mine.rlim_max);
        value.rlim_cur = std::min(value.rlim_cur, value.rlim_max / 2);
        out.emplace_back(resource, value);
    }
    return out;
}

Scheduling differing_scheduling()
{
    Scheduling s;
    // One processor of the runner's where it has several, or else another
    // that the machine has.
    cpu_set_t mine;
    CPU_ZERO(&mine);
    sched_getaffinity(0, sizeof mine, &mine);
    const bool several = CPU_COUNT(&mine) > 1;
    for (int c = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)) - 1; c >= 0 && s.cpu < 0; --c)
        if (several ? CPU_ISSET(c, &mine) : !CPU_ISSET(c, &mine))
            s.cpu = c;
    if (s.cpu < 0)
        s.why_same = "one processor only: the affinity given cannot differ from the runner's";
    // With no different processor to give, the runner's own first one still makes the affinity
    // valid.
    for (int c = 0; c < CPU_SETSIZE && s.cpu < 0; ++c)
        if (CPU_ISSET(c, &mine))
            s.cpu = c;

    // Lowering the nice value takes privilege; without it, a runner at 15
    // or more leaves no different value to give.
    const int runner_nice = getpriority(PRIO_PROCESS, 0);
    // From 0 this gives 5, and from 14 it gives 19, the highest there is. From 15, root gets 10
    // and others keep 15.
    s.nice = runner_nice <= 14 ? runner_nice + 5 : geteuid() == 0 ? runner_nice - 5 : runner_nice;
    if (s.nice == runner_nice)
        s.why_same = "the runner's nice value is 15 or more, and lowering it needs root";
    s.policy = sched_getscheduler(0) == SCHED_BATCH ? SCHED_IDLE : SCHED_BATCH;
    return s;
}

void apply(const Scheduling& s, Launch& l)
{
    l.nice = s.nice;
    l.cpu = s.cpu;
    l.policy = s.policy;
}

bool copy_executable(const std::string& from, const std::string& to)
{
    {
        // The inner block closes both streams, so the buffered bytes reach the file before fsync.
        // An empty or unreadable source inserts nothing, which sets failbit and returns false.
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(to, std::ios::binary);
        if (!(out << in.rdbuf()))
            return false;
    }
    // Written back before it runs, so that no writeback holds its pages
    // while the kernel maps them.
    const int fd = open(to.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0)
        close(fd);
    return synced && chmod(to.c_str(), 0755) == 0;
}

mode_t differing_umask()
{
    // The mask can be read only by setting it, so it is 0 for the whole process until the next
    // line restores it.
    const mode_t runner_umask = umask(0);
    umask(runner_umask);
    return runner_umask == 027 ? 077 : 027;
}

unsigned long differing_timer_slack()
{
    unsigned long runner_slack = 0;
    std::ifstream("/proc/self/timerslack_ns") >> runner_slack;
    return runner_slack == 123457 ? 223457 : 123457;
}

} // namespace spin
