// Launch conditions that more than one table of cases runs under. Each value
// chosen here differs from the runner's own, so that a reset to the usual
// shows.
#pragma once

#include "launcher.h"

#include <sys/syscall.h>

#include <string>
#include <vector>

namespace spin {

// For a copy that a parent of its own starts, which the kernel does not end
// with the runner: should the runner die too, it ends within a minute.
inline constexpr rlimit kEndsWithinAMinute{60, 60};

// x86-64's last system call in Linux 3.2, the oldest kernel `a` is for.
inline constexpr int kLastCallOfLinux3_2 = SYS_process_vm_writev;

std::vector<std::string> many_arguments(); // thousands, some not UTF-8
std::vector<std::string> large_environment();
std::vector<int> every_catchable_signal(); // 1 to 64 but SIGKILL and SIGSTOP

// Soft below hard, and both within the runner's hard limit, so that neither
// raising the soft limit nor resetting it goes unseen.
std::vector<std::pair<int, rlimit>> chosen_limits();

// A nice value, a processor and a policy unlike the runner's, as far as the
// machine allows; where it does not, `why_same` says so.
struct Scheduling {
    int nice = 0, cpu = -1, policy = 0;
    std::string why_same; // "" where all three differ from the runner's
};
Scheduling differing_scheduling();
void apply(const Scheduling&, Launch&);

// A copy of an executable, for a root of its own.
bool copy_executable(const std::string& from, const std::string& to);

mode_t differing_umask();
unsigned long differing_timer_slack();

} // namespace spin
