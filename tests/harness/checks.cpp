#include "checks.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace spin::check {

std::string spins(Child& s)
{
    // A launch that failed has no process to look at, so the launcher's error becomes the reason.
    if (!s.started())
        return s.error();
    // Any status within the window is a failure: an end, a stop or a continue. A child that passes
    // therefore costs the whole window.
    if (auto st = s.wait_for(WUNTRACED | WCONTINUED, kWindow))
        return "it " + describe(st) + " within " + std::to_string(kWindow.count()) + " ms";
    // Runnable within the patience, not at one look: a copy just started on
    // a loaded machine may still be faulting its pages in (state D).
    char state = 0;
    // The lambda keeps the last state it read, so the message shows what was seen when the
    // patience ran out.
    if (!eventually([&] { return (state = proc_stat(s.pid()).state) == 'R'; }))
        return std::string("state ") + state + ", not R";
    return "";
}

std::string spins_in_user_code(Child& s)
{
    if (std::string why = spins(s); !why.empty())
        return why;
    if (std::string why = spins_in_user_code(s.pid()); !why.empty())
        return why;
    // Asked again because the process may have ended or stopped just after its user time was seen
    // to grow.
    return spins(s);
}

std::string spins_in_user_code(pid_t pid, Clock::duration patience)
{
    // Not a child: it may end, and be reaped, at any read.
    const auto before = proc_stat_if_there(pid);
    // There was no process to read at the outset, which is told apart from one that ended while it
    // was being polled.
    if (!before)
        return "it is gone";
    // Kept outside the lambda so that the last reading outlives the polling: empty means the
    // process went away, otherwise its state and ticks go into the message.
    std::optional<ProcStat> now;
    if (eventually(
            [&] {
                now = proc_stat_if_there(pid);
                return now && now->state == 'R' && now->utime > before->utime;
            },
            patience))
        return "";
    if (!now)
        return "it ended";
    return std::string("state ") + now->state + ", user time " + std::to_string(now->utime) + " ticks, " +
           std::to_string(before->utime) + " before";
}

// Only death by the signal itself counts. With SIGTERM (15), a process that catches it and exits
// with code 143 still fails, as WIFSIGNALED is false for an exit. An empty status, where no end
// was seen, fails too.
std::string ended_by(std::optional<int> status, int sig)
{
    if (status && WIFSIGNALED(*status) && WTERMSIG(*status) == sig)
        return "";
    return "expected to be killed by signal " + std::to_string(sig) + " (" + strsignal(sig) + "), but it " +
           describe(status);
}

// Waits for the end and takes the status, so the pid must not be read afterwards.
std::string ends_on(Child& s, int sig)
{
    s.signal(sig);
    return ended_by(s.wait_end(), sig);
}

std::string holds_no_capability(pid_t pid, Sets sets)
{
    std::vector<std::string> names = {"CapInh", "CapPrm", "CapEff", "CapAmb"};
    if (sets == Sets::All)
        names.push_back("CapBnd");
    std::string why;
    for (const auto& name : names) {
        const auto value = proc_status(pid, name);
        if (!value)
            why += (why.empty() ? "" : "; ") + name + " could not be read";
        else if (*value != "0000000000000000")
            why += (why.empty() ? "it keeps capabilities: " : "; ") + name + " " + *value;
    }
    return why;
}

std::string unprivileged(pid_t pid)
{
    std::string why = holds_no_capability(pid, Sets::All);
    const auto add = [&](const std::string& what) { why += (why.empty() ? "" : "; ") + what; };
    const auto no_new_privs = proc_status(pid, "NoNewPrivs");
    if (no_new_privs != "1")
        add("it may gain privileges: NoNewPrivs " + no_new_privs.value_or("could not be read"));
    // SECCOMP_MODE_FILTER.
    const auto seccomp = proc_status(pid, "Seccomp");
    if (seccomp != "2")
        add("it runs without a seccomp filter: Seccomp " + seccomp.value_or("could not be read"));
    return why;
}

std::string own_namespaces(pid_t pid, pid_t asker, SharedNamespaces& seen)
{
    std::string why;
    for (const std::string n : {"pid", "net", "ipc", "uts", "mnt", "cgroup", "user", "time"}) {
        const auto its = read_link(pid, "ns/" + n), askers = read_link(asker, "ns/" + n);
        if (!its || !askers)
            seen.unread.push_back(n);
        else if (*its != *askers)
            continue;
        else if (n == "cgroup" || n == "user" || n == "time")
            seen.shared.push_back(n);
        else
            why += (why.empty() ? "" : "; ") + ("it shares the asker's " + n + " namespace (" + *its + ")");
    }
    return why;
}

namespace {
// The mounts that a container runtime gives every container, each a mount
// point and a file system type, regular expressions matched whole.
struct RuntimeMount {
    const char *point, *fs;
};
constexpr RuntimeMount kRuntimeMounts[] = {
    {"/", ".+"}, // the image, on the storage driver's file system
    {"/proc", "proc"},
    {"/sys", "sysfs"},
    {"/dev", "tmpfs"},
    {"/dev/pts", "devpts"},
    {"/dev/mqueue", "mqueue"},
    {"/dev/shm", "tmpfs"},
    // Rootless: the host's device nodes, bound, as a user namespace may make none.
    {"/dev/(null|zero|full|random|urandom|tty)", "devtmpfs"},
    {"/sys/fs/cgroup", "tmpfs|cgroup2"}, // its own cgroups, read-only
    {"/sys/fs/cgroup/[^/]+", "cgroup"},
    {"/etc/(hosts|hostname|resolv\\.conf|passwd|group)", ".+"}, // files the runtime writes for it
    {"/run/\\.containerenv", ".+"},
    {"/(run|tmp|var/tmp)", "tmpfs"}, // podman's tmpfs beside a read-only root
    // The runtime's masks and read-only views of the host's /proc and /sys.
    {"/proc/(acpi|asound|bus|fs|interrupts|irq|kcore|keys|latency_stats|sched_debug|scsi|sys|sysrq-trigger|"
     "timer_list|timer_stats)",
     "proc|tmpfs|devtmpfs"},
    {"/sys/(firmware|fs/selinux|dev/block|devices/virtual/powercap)", "tmpfs"},
};
} // namespace

std::string runtime_mounts_only(pid_t pid, bool& unread)
{
    const auto info = read_proc(pid, "mountinfo");
    unread = !info || info->empty();
    if (unread)
        return "";
    static const std::vector<std::pair<std::regex, std::regex>> allowed = [] {
        std::vector<std::pair<std::regex, std::regex>> rules;
        for (const RuntimeMount& m : kRuntimeMounts)
            rules.emplace_back(std::regex(m.point, std::regex::extended), std::regex(m.fs, std::regex::extended));
        return rules;
    }();
    std::string why;
    const auto add = [&](const std::string& what) { why += (why.empty() ? "" : "; ") + what; };
    std::istringstream lines(*info);
    for (std::string line; std::getline(lines, line);) {
        // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - FS SOURCE SUPER
        std::istringstream fields(line);
        std::string id, parent, device, root, point, options, field, fs;
        fields >> id >> parent >> device >> root >> point >> options;
        while (fields >> field && field != "-") {
        }
        fields >> fs;
        if (point == "/" && ("," + options + ",").find(",ro,") == std::string::npos)
            add("its root is not read-only: " + options);
        if (std::none_of(allowed.begin(), allowed.end(), [&](const auto& rule) {
                return std::regex_match(point, rule.first) && std::regex_match(fs, rule.second);
            }))
            add("a mount beyond the runtime's own: " + point + " (" + fs + ")");
    }
    return why;
}

std::optional<std::string> ids_inside(pid_t pid, Ids which)
{
    const auto ids = proc_status(pid, which == Ids::User ? "Uid" : "Gid");
    const auto map = read_proc(pid, which == Ids::User ? "uid_map" : "gid_map");
    if (!ids || !map)
        return std::nullopt;
    struct Range {
        unsigned long long inside, outside, count;
    };
    std::vector<Range> ranges;
    std::istringstream lines(*map);
    for (Range r; lines >> r.inside >> r.outside >> r.count;)
        ranges.push_back(r);
    std::istringstream fields(*ids);
    std::string out;
    unsigned long long id = 0;
    for (int i = 0; i < 4 && fields >> id; ++i) {
        std::string seen = "unmapped:" + std::to_string(id);
        for (const auto& r : ranges)
            if (id >= r.outside && id < r.outside + r.count)
                seen = std::to_string(r.inside + id - r.outside);
        out += (out.empty() ? "" : " ") + seen;
    }
    return out;
}

std::optional<CpuUse> cpu_use(pid_t pid, Clock::duration window)
{
    const auto before = proc_stat_if_there(pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(window);
    const auto after = proc_stat_if_there(pid);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!before || !after)
        return std::nullopt;
    const auto user = static_cast<double>(after->utime - before->utime),
               all = user + static_cast<double>(after->stime - before->stime);
    return CpuUse{.processors = all / static_cast<double>(clock_ticks_per_second()) / wall,
                  .user_part = all > 0 ? user / all : 0};
}

namespace {
// A file that holds one whole number, or nothing.
std::optional<long long> number_in(const std::string& path)
{
    const auto text = read_file(path);
    if (!text)
        return std::nullopt;
    char* end = nullptr;
    const long long n = std::strtoll(text->c_str(), &end, 10);
    return end != text->c_str() && (*end == '\n' || !*end) ? std::optional(n) : std::nullopt;
}

// The number on `key`'s line of a cgroup's flat-keyed file (cpu.stat).
std::optional<unsigned long long> keyed(const std::string& path, const std::string& key)
{
    const auto text = read_file(path);
    if (!text)
        return std::nullopt;
    std::istringstream lines(*text);
    std::string k;
    for (unsigned long long v = 0; lines >> k >> v;)
        if (k == key)
            return v;
    return std::nullopt;
}

// The processes in a cgroup and in the groups below it.
std::vector<pid_t> group_pids(const std::string& cgroup)
{
    std::vector<pid_t> pids;
    std::error_code ec;
    std::vector<std::string> folders{cgroup};
    for (std::filesystem::recursive_directory_iterator it(cgroup, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec))
            folders.push_back(it->path());
    for (const auto& folder : folders) {
        std::istringstream procs(read_file(folder + "/cgroup.procs").value_or(""));
        for (pid_t pid = 0; procs >> pid;)
            pids.push_back(pid);
    }
    return pids;
}

// Each of the group's processes with the processor time it has been
// charged, in clock ticks.
std::map<pid_t, unsigned long long> group_ticks(const std::string& cgroup)
{
    std::map<pid_t, unsigned long long> ticks;
    for (const pid_t pid : group_pids(cgroup))
        if (const auto p = proc_stat_if_there(pid))
            ticks[pid] = p->utime + p->stime;
    return ticks;
}

// What the group's processes have used of the processors, descendants
// included: cgroup v2's cpu.stat usage_usec, v1's cpuacct.usage
// (nanoseconds) where it shares the cpu controller's folder, else the time
// charged to each process in the group (used_us counts those there at both
// reads, so a process that came or went between is left out: a share can
// only be read short).
struct GroupUse {
    std::optional<double> counted_us;
    std::map<pid_t, unsigned long long> ticks;
};
GroupUse group_use(const std::string& cgroup)
{
    if (const auto us = keyed(cgroup + "/cpu.stat", "usage_usec"))
        return {static_cast<double>(*us), {}};
    if (const auto ns = number_in(cgroup + "/cpuacct.usage"))
        return {static_cast<double>(*ns) / 1000, {}};
    return {std::nullopt, group_ticks(cgroup)};
}
std::optional<double> used_us(const GroupUse& before, const GroupUse& after)
{
    if (before.counted_us && after.counted_us)
        return *after.counted_us - *before.counted_us;
    if (before.counted_us || after.counted_us || before.ticks.empty())
        return std::nullopt;
    unsigned long long ticks = 0;
    for (const auto& [pid, t] : after.ticks)
        if (const auto was = before.ticks.find(pid); was != before.ticks.end())
            ticks += t - was->second;
    return static_cast<double>(ticks) * 1e6 / static_cast<double>(clock_ticks_per_second());
}

std::string described(const CpuQuota& q)
{
    return q.quota_us < 0 ? "none (max per " + std::to_string(q.period_us) + " us)"
                          : std::to_string(q.millis()) + "m (" + std::to_string(q.quota_us) + " us per " +
                                std::to_string(q.period_us) + ")";
}

std::string figure(double x)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", x);
    return text;
}
} // namespace

std::optional<CpuQuota> cpu_quota(const std::string& cgroup)
{
    if (const auto max = read_file(cgroup + "/cpu.max")) {
        std::istringstream in(*max);
        std::string quota;
        long long period = 0;
        if (!(in >> quota >> period) || period <= 0)
            return std::nullopt;
        if (quota == "max")
            return CpuQuota{.quota_us = -1, .period_us = period};
        char* end = nullptr;
        const long long q = std::strtoll(quota.c_str(), &end, 10);
        return *end || q <= 0 ? std::nullopt : std::optional(CpuQuota{.quota_us = q, .period_us = period});
    }
    const auto quota = number_in(cgroup + "/cpu.cfs_quota_us"), period = number_in(cgroup + "/cpu.cfs_period_us");
    if (!quota || !period || *period <= 0)
        return std::nullopt;
    return CpuQuota{.quota_us = *quota < 0 ? -1 : *quota, .period_us = *period};
}

// The tolerances (checks.h), against what was measured: a copy of a under
// 20m, 100m, 500m and 900m on a 15-processor machine's cgroup v1, three 2 s
// windows each, beside CI's load and beside 30 more spinners, came within
// 0.007 of its quota below and 0.005 above; in the emulated cgroup v2
// machine, over 1 s windows, within 0.018 of 500m and 0.012 of the others,
// but once 0.041 above (two copies under a slice's 500m, the emulator
// beside CI's load). The scripts' window is 2 s, which halves what a late
// period costs, and each tolerance is more than was seen.
// Below the quota, only the kernel can say whose the shortfall is: on two
// loaded processors a replica held to 500m got 0.450 while a spinner
// outside any quota got 0.665, and under CI's load a container held to
// 100m got 0.030 beside such a spinner's 0.274, as others of its parent
// group contended with it. A spinner elsewhere in the cgroup tree does not
// stand for the group's place in it; what the kernel shows of the group's
// own processes, runnable or not, does. Their schedstat delay does not: it
// counts a wait only once the wait ends, and a copy of the least weight
// may wait out the whole window.
QuotaUse uses_its_quota(const std::string& cgroup, long long millis, Clock::duration window)
{
    QuotaUse out;
    const auto quota = cpu_quota(cgroup);
    if (!quota) {
        out.unread = "the CPU quota in " + cgroup;
        return out;
    }
    if (quota->millis() != millis) {
        out.why = "its CPU quota is " + described(*quota) + ", not " + std::to_string(millis) + "m";
        return out;
    }
    const auto t0 = Clock::now();
    const auto used0 = group_use(cgroup);
    const auto throttled0 = keyed(cgroup + "/cpu.stat", "nr_throttled");
    // How many of its processes wanted a processor, on average: state R is
    // running, waiting for one, or held back by the quota.
    unsigned long long looks = 0, runnable = 0;
    for (const auto end = t0 + window; Clock::now() < end; ++looks) {
        for (const pid_t pid : group_pids(cgroup))
            if (const auto p = proc_stat_if_there(pid); p && p->state == 'R')
                ++runnable;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto used1 = group_use(cgroup);
    const auto throttled1 = keyed(cgroup + "/cpu.stat", "nr_throttled");
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto used = used_us(used0, used1);
    if (!used) {
        out.unread = "what " + cgroup + "'s processes used";
        return out;
    }
    const double share = *used / 1e6 / wall, q = static_cast<double>(millis) / 1000;
    out.figures = "a share of " + figure(share) + " of a processor over " + figure(wall) + " s under a quota of " +
                  described(*quota) + "; " +
                  (throttled0 && throttled1 ? std::to_string(*throttled1 - *throttled0) : std::string("unread")) +
                  " periods throttled";
    const double above = std::min(kQuotaAbove, q), below = std::min(kQuotaBelow, q / 2);
    // Runnable, a group short of its quota was kept from the processor by
    // others; short of it and not wanting that much, it slept, or was
    // stopped. (Held back by its quota, it had used the quota.)
    const double wanted = static_cast<double>(runnable) / static_cast<double>(std::max(looks, 1ULL));
    out.figures += "; its processes wanted " + figure(wanted) + " of a processor (runnable, on average)";
    if (share > q + above)
        out.why =
            "a share of " + figure(share) + ", above its quota of " + figure(q) + " by more than " + figure(above);
    else if (share < q - below && wanted < q - below)
        out.why = "a share of " + figure(share) + ", below its quota of " + figure(q) + " by more than " +
                  figure(below) + ", as its processes wanted no more of a processor";
    else if (share < q - below)
        out.figures += "; too loaded to judge the lower side: others had the processor it waited for";
    return out;
}

std::string runs_user_code(pid_t pid)
{
    const ProcStat p = proc_stat(pid);
    if (p.state == 'R' && p.utime > 0)
        return "";
    // A state of zero is shown as a question mark, so that no NUL character gets into the message.
    return std::string("state ") + (p.state ? p.state : '?') + ", user time " + std::to_string(p.utime) + " ticks";
}

std::string spins_without_yielding(Child& s, Child* beside)
{
    if (std::string why = spins(s); !why.empty())
        return why;
    if (beside)
        if (std::string why = spins(*beside); !why.empty())
            return "the spinner beside it: " + why;
    // Past start-up: it has been seen running user code.
    if (!eventually([&] { return proc_stat(s.pid()).utime >= 2; }))
        return "no user time accrued";
    const ProcStat before = proc_stat(s.pid());
    const auto beside_before = beside ? proc_stat(beside->pid()).stime : 0;
    const auto switches = proc_status(s.pid(), "voluntary_ctxt_switches");
    if (!switches)
        return "its voluntary switches cannot be read";
    // Half a second of processor time, however long the machine takes to give it.
    const auto half_a_second = static_cast<unsigned long long>(clock_ticks_per_second()) / 2;
    if (!eventually([&] { return proc_stat(s.pid()).utime >= before.utime + half_a_second; }))
        return "user time stopped growing";
    const ProcStat after = proc_stat(s.pid());
    const auto user = after.utime - before.utime, sys = after.stime - before.stime;
    if (beside) {
        const auto charged = proc_stat(beside->pid()).stime - beside_before;
        if (sys > charged + std::max<unsigned long long>(2, user / 20))
            return std::to_string(user) + " ticks user, " + std::to_string(sys) + " ticks system, where " +
                   std::to_string(charged) + " ticks system were charged to the spinner beside it";
    }
    if (const auto now = proc_status(s.pid(), "voluntary_ctxt_switches"); now != switches)
        return "it gave up its processor: voluntary switches " + *switches + ", then " + now.value_or("(unreadable)");
    return spins(s);
}

namespace {
// User and system time together, as a tick charged in either mode would show that the process ran.
unsigned long long cpu_ticks(pid_t pid)
{
    const ProcStat p = proc_stat(pid);
    return p.utime + p.stime;
}
} // namespace

// Goes through the stop in order: the stop is reported, state T is seen, the processor is left,
// the time holds still, and only then is the idle window measured. Measuring sooner could blame
// the child for ticks charged while it was still stopping.
std::string stops_and_continues(Child& s, int sig)
{
    if (std::string why = spins(s); !why.empty())
        return why;
    // A number here, so that growth can be tested. An empty optional compares less than any value,
    // so a failed read in the polling below counts as not having left the processor yet.
    const auto switches = [&]() -> std::optional<unsigned long long> {
        const auto n = proc_status(s.pid(), "voluntary_ctxt_switches");
        return n ? std::optional(std::stoull(*n)) : std::nullopt;
    };
    // Must be read before the signal is sent: the switch made in stopping is the one looked for
    // later.
    const auto spinning = switches();
    if (!spinning)
        return "its voluntary switches cannot be read";
    s.signal(sig);
    const auto stopped = s.wait_for(WUNTRACED, kPatience);
    if (!stopped || !WIFSTOPPED(*stopped) || WSTOPSIG(*stopped) != sig)
        return std::string("after ") + strsignal(sig) + ", it " + describe(stopped);
    // The stop is reported as it stops, and it may be seen running a moment
    // longer (seen on PREEMPT_RT, with the emulated machine loaded).
    char state = 0;
    if (!eventually([&] { return (state = proc_stat(s.pid()).state) == 'T'; }))
        return std::string("stopped, but in state ") + state;
    // Until it leaves the processor, a tick may charge it (seen under
    // emulation, where a loaded host can hold an emulated processor still
    // for long). A spinning a gives up its processor of its own accord only
    // to stop: once it has, and its time has held still, nothing more is
    // charged.
    if (!eventually([&] { return switches() > spinning; }))
        return "stopped, but it did not leave its processor";
    // Two readings 20 ms apart must agree. At 100 ticks a second that spans two ticks, enough for
    // a process that is still running to be charged.
    const bool settled = eventually([&] {
        const auto now = cpu_ticks(s.pid());
        std::this_thread::sleep_for(20ms);
        return cpu_ticks(s.pid()) == now;
    });
    if (!settled)
        return "processor time keeps growing while stopped";
    // The baseline for both halves: the time must equal it after the idle window, and exceed it
    // after SIGCONT.
    const auto before = cpu_ticks(s.pid());
    if (const auto st = s.wait_for(WUNTRACED | WCONTINUED, kWindow))
        return "while stopped, it " + describe(st);
    if (cpu_ticks(s.pid()) != before)
        return "processor time grew while stopped";
    s.signal(SIGCONT);
    const auto continued = s.wait_for(WCONTINUED, kPatience);
    if (!continued || !WIFCONTINUED(*continued))
        return "after SIGCONT, it " + describe(continued);
    if (!eventually([&] { return cpu_ticks(s.pid()) > before; }))
        return "processor time did not grow again";
    return spins(s);
}

// Waits for the end without reaping, reads the processor time, and only then reaps, since the
// clock goes with the zombie.
std::string ends_at_cpu_limit(Child& s, const rlimit& limit, int sig, double cpu_seconds)
{
    if (!s.started())
        return s.error();
    // The hard limit, in seconds, is added to the patience because the child has to use up that
    // much processor time first. It must be a real number of seconds, not unlimited.
    if (!s.ended_unreaped(kPatience + std::chrono::seconds(limit.rlim_max)))
        return "it did not end";
    // The clock the kernel checks the limit against, read from the zombie.
    const auto charged = charged_cpu_seconds(s.pid());
    // A wrong way of ending is reported ahead of the time used, being the more telling reason.
    if (std::string why = ended_by(s.wait_end(), sig); !why.empty())
        return why;
    if (!charged)
        return "its CPU-time clock cannot be read";
    if (*charged < cpu_seconds)
        return "ended after " + std::to_string(*charged) + " s of processor time, before it had used its limit";
    return "";
}

std::string no_call_from_main(Child& s, const Symbol& main_fn)
{
    if (!s.started())
        return s.error();
    const Trace start = trace_to(s, main_fn);
    if (!start.error.empty())
        return "traced to main: " + start.error;
    // An empty trace from main on proves something only if the same tracing is known to catch
    // calls, so start-up must have shown at least one.
    if (start.calls.empty())
        return "no start-up call was seen: is the tracing working?";
    const Trace from_main = follow(s, std::nullopt, kWindow);
    if (!from_main.error.empty())
        return "traced from main: " + from_main.error;
    // The list of names begins with a space of its own, hence none after the word before it.
    if (!from_main.calls.empty())
        return "main made the system calls" + syscall_names(from_main.calls);
    if (!eventually([&] { return runs_user_code(s.pid()).empty(); }))
        return "it is not running user code: " + runs_user_code(s.pid());
    return "";
}

namespace {

// Appends "what: got, not want" where they differ.
template <class T, class U>
void expect(std::string& why, const std::string& what, const T& got, const U& want)
{
    // An empty optional never equals a plain value, so something that could not be read counts as
    // a mismatch.
    if (got == want)
        return;
    std::ostringstream out;
    out << (why.empty() ? "" : "; ") << what << ": ";
    // Chosen at compile time: what can be dereferenced, such as an optional, is printed by its
    // content, anything else as it is.
    if constexpr (requires { *got; })
        got ? out << *got : out << "(unreadable)";
    else
        out << got;
    out << ", not " << want;
    why += out.str();
}

// Sixteen hex digits, the form of the masks in /proc. Signal N is bit N - 1, so SIGTERM (15) alone
// gives 0000000000004000.
std::string mask(unsigned long long m)
{
    char buf[20];
    std::snprintf(buf, sizeof buf, "%016llx", m);
    return buf;
}

std::string fd_list(const std::vector<int>& fds)
{
    std::ostringstream out;
    out << '[';
    for (size_t i = 0; i < fds.size(); ++i)
        out << (i ? " " : "") << fds[i];
    out << ']';
    return out.str();
}

// Its signal dispositions and mask, scheduling, processors and umask.
void expect_signals_and_scheduling(std::string& why, pid_t pid, const ProcStat& p, const Launch& l)
{
    expect(why, "SigIgn", mask(proc_status_mask(pid, "SigIgn")), mask(signal_set(l.ignored)));
    expect(why, "SigBlk", mask(proc_status_mask(pid, "SigBlk")), mask(signal_set(l.blocked)));
    expect(why, "SigCgt (a handler of its own)", mask(proc_status_mask(pid, "SigCgt")), mask(0));
    if (l.nice)
        expect(why, "nice", p.nice, *l.nice);
    if (l.policy)
        expect(why, "policy", p.policy, static_cast<unsigned>(*l.policy));
    if (l.cpu)
        expect(why, "Cpus_allowed_list", proc_status(pid, "Cpus_allowed_list"), std::to_string(*l.cpu));
    if (l.umask) {
        char want[8];
        std::snprintf(want, sizeof want, "%04o", *l.umask);
        expect(why, "Umask", proc_status(pid, "Umask"), std::string(want));
    }
    if (l.timer_slack_ns)
        if (const auto slack = read_proc(pid, "timerslack_ns"))
            expect(why, "timer slack", std::stoul(*slack), *l.timer_slack_ns);
}

// Every resource limit: the runner's, but for those the launch set.
void expect_limits(std::string& why, pid_t pid, const Launch& l)
{
    std::map<int, rlimit> limits;
    for (int r = 0; r < RLIM_NLIMITS; ++r)
        getrlimit(r, &limits[r]);
    for (const auto& [resource, value] : l.limits)
        limits[resource] = value;
    if (l.core_limit)
        limits[RLIMIT_CORE] = *l.core_limit;
    if (l.cpu_limit)
        limits[RLIMIT_CPU] = *l.cpu_limit;
    for (const auto& [resource, value] : limits) {
        rlimit got{};
        if (prlimit(pid, static_cast<__rlimit_resource>(resource), nullptr, &got) != 0) {
            expect(why, "prlimit of resource " + std::to_string(resource), std::string(strerror(errno)), "its limits");
            continue;
        }
        expect(why, "soft limit of resource " + std::to_string(resource), got.rlim_cur, value.rlim_cur);
        expect(why, "hard limit of resource " + std::to_string(resource), got.rlim_max, value.rlim_max);
    }
}

// Its working directory, and its descriptors: the standard three (unless
// closed) and those kept, each as the runner has it, unmoved and unwritten.
void expect_files(std::string& why, pid_t pid, const Launch& l)
{
    if (!l.cwd.empty())
        expect(why, "cwd", read_link(pid, "cwd"), l.cwd);
    std::vector<int> fds;
    if (l.stdio != Stdio::Closed)
        fds = {0, 1, 2};
    for (int fd : l.keep_fds) {
        fds.push_back(fd);
        const std::string name = "fd/" + std::to_string(fd);
        expect(why, name, read_link(pid, name), read_link(getpid(), name).value_or("(the runner's is unreadable)"));
        const auto info = read_proc(pid, "fdinfo/" + std::to_string(fd));
        expect(
            why, "fdinfo/" + std::to_string(fd) + " (moved)", info ? info->substr(0, info->find('\n')) : "", "pos:\t0");
        struct stat st {};
        expect(why, "size of fd " + std::to_string(fd) + " (written)", fstat(fd, &st) == 0 ? st.st_size : -1, 0);
    }
    std::sort(fds.begin(), fds.end());
    const auto open_fds = proc_fds(pid);
    expect(why, "open descriptors", open_fds ? fd_list(*open_fds) : "(unreadable)", fd_list(fds));
}

// Its parent, session, process group and controlling terminal. The runner
// is its parent, or, once its own parent has gone, its reaper. What the
// session leader left, past its end, is the reference's to compare.
void expect_family(std::string& why, Child& s, const ProcStat& p, const Launch& l)
{
    const pid_t pid = s.pid();
    expect(why, "parent", p.ppid, getpid());
    if (l.stdio == Stdio::Terminal && !l.via_parent) {
        char slave[128] = "";
        struct stat st {};
        const bool named = ptsname_r(s.terminal(), slave, sizeof slave) == 0 && stat(slave, &st) == 0;
        expect(why, "controlling terminal", static_cast<dev_t>(p.tty_nr), named ? st.st_rdev : 0);
        expect(why, "session", p.session, pid);
        expect(why, "process group", p.pgrp, pid);
        expect(why, "the terminal's foreground group", p.tpgid, pid);
        expect(why, "fd/0", read_link(pid, "fd/0"), std::string(slave));
    } else if (l.own_session) {
        expect(why, "session", p.session, pid);
        expect(why, "process group", p.pgrp, pid);
        expect(why, "controlling terminal", p.tty_nr, 0);
    } else if (!l.via_parent) {
        expect(why, "session", p.session, getsid(0));
        expect(why, "process group", p.pgrp, l.own_process_group ? pid : getpgrp());
        expect(why, "controlling terminal", p.tty_nr, proc_stat(getpid()).tty_nr);
    }
    expect(why, "threads", p.threads, 1);
    const auto children = proc_children(pid);
    expect(why, "children", children ? std::optional(children->size()) : std::nullopt, size_t{0});
}

} // namespace

std::string as_launched(Child& s, const Launch& l)
{
    if (std::string why = spins(s); !why.empty())
        return why;
    const ProcStat p = proc_stat(s.pid());
    std::string why;
    expect_signals_and_scheduling(why, s.pid(), p, l);
    expect_limits(why, s.pid(), l);
    expect_files(why, s.pid(), l);
    expect_family(why, s, p, l);
    const auto comm = read_proc(s.pid(), "comm");
    expect(why, "comm (renamed)", comm.value_or("(unreadable)"), "a\n");
    return why;
}

// Uses the child up: it is sent a deadly signal near the end, and its streams are read after that,
// when it can write no more.
std::string signals_behave_as_given(Child& s, const Launch& l)
{
    if (std::string why = spins(s); !why.empty())
        return why;
    // But SIGCONT: the kernel acts on it as it is sent, blocked or not, and
    // a stop signal sent after it clears its pending bit.
    std::vector<int> blocked;
    for (int sig : l.blocked)
        if (sig != SIGCONT)
            blocked.push_back(sig);
    for (int sig : l.ignored)
        if (sig != SIGCONT)
            s.signal(sig);
    for (int sig : blocked)
        s.signal(sig);
    if (std::string why = spins(s); !why.empty())
        return "sent the signals it ignores or blocks: " + why;
    std::string why;
    // The kernel keeps signals pending for a thread apart from those pending for the whole
    // process, so both sets are joined.
    const auto pending = proc_status_mask(s.pid(), "SigPnd") | proc_status_mask(s.pid(), "ShdPnd");
    // With SIGUSR1 (10) and SIGTERM (15) blocked, bits 9 and 14 make 0000000000004200. A signal
    // that is ignored but not blocked is dropped and leaves no bit.
    expect(why, "pending, once sent what it blocks", mask(pending), mask(signal_set(blocked)));

    const auto given = [&](int sig) {
        return std::count(l.ignored.begin(), l.ignored.end(), sig) +
               std::count(l.blocked.begin(), l.blocked.end(), sig);
    };
    // Signals from outside a PID namespace reach its first process only
    // where it has a handler: SIGKILL alone ends it.
    const int end = l.new_pid_namespace || given(SIGTERM) ? SIGKILL : SIGTERM;
    if (std::string ended = ends_on(s, end); !ended.empty())
        return why + (why.empty() ? "" : "; ") + ended;
    if (l.stdio == Stdio::Pipe) {
        expect(why, "written to stdout", s.read_stdout(), "");
        expect(why, "written to stderr", s.read_stderr(), "");
        expect(why, "its standard input, left unread", s.read_stdin_back(), l.stdin_data);
    }
    if (l.stdio == Stdio::Terminal)
        expect(why, "written to its terminal", s.read_terminal(), "");
    return why;
}

Unmet refusal(Child& s, Stage stage)
{
    // The user namespace that an ordinary user's launch needs for the stage.
    const Stage failed = s.failed_stage();
    // Its words only where it was refused: error() waits for the exec.
    if (failed != stage && failed != Stage::UserNamespace)
        return {};
    return {Skip::refused, stage_name(failed) + std::string(" is refused here: ") + s.error()};
}

Unmet symbol_in(const std::string& path, const std::string& name, std::optional<Symbol>& found)
{
    found = find_symbol(path, name);
    return unmet_where(!found,
                       Skip::not_readable,
                       path + " has no symbol for " + name + " at a fixed address (stripped, or position-independent)");
}

Unmet traced_with_main(Launch l, std::optional<Child>& s, std::optional<Symbol>& main_fn)
{
    if (Unmet unmet = symbol_in(l.path, "main", main_fn))
        return unmet;
    l.traced = true;
    s.emplace(l);
    // Any other failure is the case's to report, not a reason to skip.
    return refusal(*s, Stage::Trace);
}

} // namespace spin::check
