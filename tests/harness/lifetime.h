// How a lives and ends, as rows: each row is one line here, and runs in the
// host's Lifetime cases and in every real kernel's guest alike.
#pragma once

#include "launcher.h"

#include <sys/resource.h>

#include <csignal>
#include <string>

namespace spin::lifetime {

// Under the default dispositions, each ends it at once: its parent sees that
// signal, never an exit status, and it has written nothing.
struct Ending {
    const char* name;
    int sig{};
};
inline constexpr Ending kEndings[] = {
    {.name = "SIGTERM", .sig = SIGTERM},
    {.name = "SIGINT", .sig = SIGINT},
    {.name = "SIGHUP", .sig = SIGHUP},
    {.name = "SIGQUIT", .sig = SIGQUIT},
    {.name = "SIGKILL", .sig = SIGKILL},
};

// Each suspends the spin, and SIGCONT resumes it. The kernel drops the
// terminal stop signals for an orphaned process group, so a gets a group of
// its own whose parent is in the same session.
struct Stop {
    const char* name;
    int sig{};
};
inline constexpr Stop kStops[] = {
    {.name = "SIGSTOP", .sig = SIGSTOP},
    {.name = "SIGTSTP", .sig = SIGTSTP},
    {.name = "SIGTTIN", .sig = SIGTTIN},
    {.name = "SIGTTOU", .sig = SIGTTOU},
};

// Under a processor-time limit it runs to the soft limit and is then ended
// by SIGXCPU, or by SIGKILL where the hard limit is as low. As PID 1 of a
// PID namespace, which the kernel gives only the signals it handles, the
// soft limit's SIGXCPU is dropped, and only the hard limit ends it.
struct CpuLimit {
    const char* name;
    rlimit limit{};
    bool new_pid_namespace = false;
    int sig{};            // what ends it
    double cpu_seconds{}; // at the least, when it ends
};
inline constexpr CpuLimit kCpuLimits[] = {
    {.name = "SoftBelowHardSendsSIGXCPU", .limit = {.rlim_cur = 1, .rlim_max = 3}, .sig = SIGXCPU, .cpu_seconds = 1},
    {.name = "SoftAtHardKills", .limit = {.rlim_cur = 1, .rlim_max = 1}, .sig = SIGKILL, .cpu_seconds = 1},
    {.name = "AsPidOneOnlyTheHardLimitEndsIt",
     .limit = {.rlim_cur = 1, .rlim_max = 2},
     .new_pid_namespace = true,
     .sig = SIGKILL,
     .cpu_seconds = 2},
};

// What a row starts a under (no core dump: SIGQUIT and SIGXCPU would leave
// one). A case may first ask what the machine refused of it.
Launch launch(const Ending& row);
Launch launch(const Stop& row);
Launch launch(const CpuLimit& row);
// The row's check of a child started under launch(row), that it behaves as the row says, as a reason: ""
// where it holds. Each leaves the child ended.
std::string behaves(Child& s, const Ending& row);
std::string behaves(Child& s, const Stop& row);
std::string behaves(Child& s, const CpuLimit& row);

} // namespace spin::lifetime
