// What is checked of a child, each as a reason: "" where it holds, or else
// what the kernel showed. The suite's cases, the guest's init and the cost
// benchmark all ask these, so each check is written once.
#pragma once

#include "elf_file.h"
#include "launcher.h"
#include "procfs.h"
#include "skip_keys.h"
#include "tracer.h"

#include <optional>
#include <string>
#include <vector>

namespace spin::check {

// Started, still there after the window with no status change, and runnable
// (within the patience).
std::string spins(Child& s);
// As spins, and its user time grows past where it was.
std::string spins_in_user_code(Child& s);
// A process this one did not start: runnable, with its user time grown past
// where it was, within `patience` (the scripts ask it through a_hold).
std::string spins_in_user_code(pid_t pid, Clock::duration patience = kPatience);
std::string ended_by(std::optional<int> status, int sig);
// Sent `sig`, it ends by that signal within the patience.
std::string ends_on(Child& s, int sig);

// The processors' worth of time it used over `window`, user and system
// together, and the part of that in user mode; nothing where its /proc
// could not be read at either end.
struct CpuUse {
    double processors = 0;
    double user_part = 0;
};
std::optional<CpuUse> cpu_use(pid_t pid, Clock::duration window);

// A cgroup's CPU quota as the kernel holds it (cgroup v2's cpu.max, v1's
// cpu.cfs_quota_us and cpu.cfs_period_us), in microseconds a period;
// quota_us is -1 where it has none. Nothing where it cannot be read.
struct CpuQuota {
    long long quota_us = -1, period_us = 0;
    // In thousandths of a processor, as Kubernetes writes a CPU limit.
    long long millis() const { return quota_us < 0 || period_us <= 0 ? -1 : quota_us * 1000 / period_us; }
};
std::optional<CpuQuota> cpu_quota(const std::string& cgroup);
// How far a group's share of a processor over a window may stray from its
// quota and still be the quota, in processors: above, by the kernel's own
// slack (a period may overrun its quota by what the group ran before the
// kernel saw it), and no more than the quota itself; below, no more than
// half the quota, so that a small quota has a lower side too (checks.cpp
// has what they were measured against).
inline constexpr double kQuotaAbove = 0.05, kQuotaBelow = 0.05;
// The one rule for a CPU quota: `cgroup` holds the quota of `millis`
// thousandths of a processor, and what its processes used over `window`
// is no more than that plus kQuotaAbove (or twice the quota, if less), and
// no less than it less kQuotaBelow (or half the quota, if less) unless
// others had the processor: the kernel showed its processes runnable, on
// average, for that much of the window. `why` is "" where it holds,
// `figures` what was measured (and, where others had the processor, that
// the lower side was not judged), `unread` what could not be read
// (nothing judged).
struct QuotaUse {
    std::string why, figures, unread;
};
QuotaUse uses_its_quota(const std::string& cgroup, long long millis, Clock::duration window);

// What an unprivileged process shows, for the scripts (a_observe), which ask
// these of processes they did not start. Its capability sets: the ones it
// holds and passes on (inheritable, permitted, effective, ambient) empty,
// and, with Sets::All, its bounding set too.
enum class Sets { Held, All };
std::string holds_no_capability(pid_t pid, Sets sets);
// No capability in any set, no new privileges, and a seccomp filter (mode 2).
std::string unprivileged(pid_t pid);
// Its PID, network, IPC, UTS and mount namespaces are not those of `asker`;
// `shared` gets the others (cgroup, user, time) that are, and `unread` those
// that could not be read of either.
struct SharedNamespaces {
    std::vector<std::string> shared, unread;
};
std::string own_namespaces(pid_t pid, pid_t asker, SharedNamespaces& seen);
// Its mounts, as its mountinfo shows them: a read-only root, and no mount
// but those a container runtime gives every container (a volume or a bind
// mount from the host would be another). `unread` where they could not be
// read.
std::string runtime_mounts_only(pid_t pid, bool& unread);
// Its real, effective, saved and file-system user (or group) IDs as its own
// user namespace sees them ("unmapped:N" for one it does not map), as
// "R E S F"; nothing where they cannot be read.
enum class Ids { User, Group };
std::optional<std::string> ids_inside(pid_t pid, Ids which);

// Seen running its own code: runnable, with user time. For copies that are
// only looked at, many at once, where no window can be spent on each.
std::string runs_user_code(pid_t pid);
// Half a second of user time, without once giving up the processor of its
// own accord; and, where `beside` is given, nearly no more system time
// than was charged to `beside` in the same window: a spinner that makes
// no calls, on the same processor. A loaded machine charges the ticks of
// its interrupts to whatever was running, the one as much as the other
// (CI's loaded row once charged `a` 3 ticks of 53). Without `beside`, system
// time is not judged: an emulated machine's slow timer charges so much
// that there it shows the emulator, not a.
std::string spins_without_yielding(Child& s, Child* beside = nullptr);
// Sent `sig` (a stop signal), it stops, uses no processor time while
// stopped, and SIGCONT resumes the spin. Where the kernel drops terminal
// stop signals, the child needs a process group of its own.
std::string stops_and_continues(Child& s, int sig);
// Under the processor-time limit it was started with, it ends by `sig` once
// the kernel has charged it at least `cpu_seconds`.
std::string ends_at_cpu_limit(Child& s, const rlimit& limit, int sig, double cpu_seconds);
// Traced to `main_fn` (a child from traced_with_main), from there on it
// makes no system call, and runs its own code.
std::string no_call_from_main(Child& traced, const Symbol& main_fn);

// The kernel shows what `l` asked for: its signal dispositions and mask (no
// handler of its own), scheduling, umask, limits (the runner's where `l`
// sets none), timer slack, working directory, descriptors (kept ones
// unmoved and unwritten), process group, session and terminal, and one
// thread, no children, its name `a`. Each mismatch is named. A value the
// kernel will not show is left to the cases that compare fields. With
// `via_parent`, once that parent is gone (end_parent).
std::string as_launched(Child& s, const Launch& l);
// Every signal `l` ignores, and every one it blocks, is sent (SIGCONT
// aside): it spins on,
// the blocked ones pending. Then SIGTERM ends it (SIGKILL where SIGTERM is
// ignored or blocked, or it is a PID namespace's first process), and it has
// written nothing and left its standard input unread.
std::string signals_behave_as_given(Child& s, const Launch& l);

// What a case needs that the machine does not give: the key that its skip
// says, and why; nothing unmet where `why` is empty.
struct Unmet {
    Skip key{};
    std::string why{};
    explicit operator bool() const { return !why.empty(); }
};
// Unmet, saying `key` and `why`, where the machine does not give it.
inline Unmet unmet_where(bool not_given, Skip key, std::string why)
{
    return not_given ? Unmet{key, std::move(why)} : Unmet{};
}
// The launcher's set-up stage was refused, or the user namespace that it needs.
Unmet refusal(Child& s, Stage stage);
Unmet symbol_in(const std::string& path, const std::string& name, std::optional<Symbol>& found);
// `l.path` started traced, with where its main is.
Unmet traced_with_main(Launch l, std::optional<Child>& s, std::optional<Symbol>& main_fn);

} // namespace spin::check
