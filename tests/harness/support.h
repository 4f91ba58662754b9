// The suite's general helpers: its clock and patience, signal sets as /proc
// shows them, wait statuses in words, polling with a bound, scratch folders.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace spin {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a behaviour is watched, and how long a wait may last before the
// test calls it a hang. Neither is a speed requirement.
inline constexpr auto kWindow = 300ms;
inline constexpr std::chrono::seconds kPatience{A_PATIENCE_S};

unsigned long long signal_set(const std::vector<int>& sigs); // as /proc shows it
std::string describe(std::optional<int> status);

// Polls `cond` until it holds or `patience` runs out.
template <class Cond>
bool eventually(Cond cond, Clock::duration patience = kPatience)
{
    const auto end = Clock::now() + patience;
    for (;;) {
        if (cond())
            return true;
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
}

// The first processor this process may run on.
int first_processor_of_ours();

// Set by the hold (a_hold) to its own PID for the runner it starts, whose
// PIDs are its namespace's alone: the PID that names the run's folders;
// and to the PID namespace that PID counts in (its inode).
inline constexpr const char* kHeldRunVariable = "A_TEST_HELD_RUN";
inline constexpr const char* kHeldNamespaceVariable = "A_TEST_HELD_PIDNS";

// The PID that names this run's scratch: the hold's, where a hold started
// the runner (its own PIDs are its namespace's alone), else its own.
pid_t run_pid();

// Where a case makes a cgroup of its own (the quota cases), named
// case_cgroup_prefix() and more. The cgroups are the whole machine's, shared
// with runs in other PID namespaces whose PIDs may be the same, so the name
// also gives the namespace that its PID counts in: a-test-PID.pidns-INODE.
inline constexpr const char* kCaseCgroupRoots[] = {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup"};
std::string case_cgroup_prefix();
// The inode of this process's PID namespace.
unsigned long pid_namespace();

// Removes this user's scratch folders, and its cases' cgroups, whose run is
// gone: named for a PID that no process has (as this process sees them). A
// cgroup of another PID namespace's run, or of none that it names, goes once
// empty and an hour old: a case lasts seconds.
void remove_stale_scratch();
// Removes this user's scratch folders and cases' cgroups named for the run
// `run` of this PID namespace: the hold's, once all that it held has ended,
// however it ended.
void remove_run_scratch(pid_t run);

// A scratch folder, $TMPDIR/a-test-PID.XXXXXX, removed with all it holds
// when it goes. What a runner ended before that leaves, its hold removes as
// the runner ends; what a runner without a hold, or a hold ended by
// SIGKILL, leaves, the next run removes: the hold, or the first TempDir of a
// runner started without one.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::vector<std::string> entries() const;

private:
    std::string path_;
};

} // namespace spin
