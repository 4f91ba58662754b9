// The init of a machine that qemu boots with one of Debian's kernels: it
// mounts /proc and /dev, starts /a under the conditions that matter most and
// checks it from outside, as the suite does on the host, then prints one
// line per check on the console, "verdict NAME pass" or "verdict NAME fail:
// WHY", then "verdicts done", and powers the machine off. Static, with
// nothing but itself and /a in the machine's root.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a wait may last before it counts as a hang: an emulated machine
// is slow, and this is no speed requirement.
constexpr auto kPatience = 20s;

struct Launch {
    std::vector<int> ignored, blocked;
    std::optional<rlimit> cpu_limit;
};

pid_t start(const Launch& l)
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    for (int sig = 1; sig < NSIG; ++sig)
        signal(sig, SIG_DFL);
    for (int sig : l.ignored)
        signal(sig, SIG_IGN);
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : l.blocked)
        sigaddset(&mask, sig);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (l.cpu_limit)
        setrlimit(RLIMIT_CPU, &*l.cpu_limit);
    execl("/a", "a", static_cast<char*>(nullptr));
    _exit(127);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string status_field(pid_t pid, const std::string& key)
{
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) {
            const auto at = line.find_first_not_of(" \t", key.size() + 1);
            return at == std::string::npos ? "" : line.substr(at);
        }
    return "";
}

// /proc/PID/stat from field 3 (the state) on.
std::vector<std::string> stat_fields(pid_t pid)
{
    const std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream in(s.substr(s.rfind(')') + 1));
    std::vector<std::string> f;
    for (std::string w; in >> w;)
        f.push_back(w);
    return f;
}
char state(pid_t pid)
{
    const auto f = stat_fields(pid);
    return f.empty() ? '?' : f[0][0];
}
unsigned long long utime(pid_t pid)
{
    const auto f = stat_fields(pid);
    constexpr size_t kUtime = 14 - 3; // field 14 of proc(5), counted from field 3
    return f.size() > kUtime ? std::stoull(f[kUtime]) : 0;
}

bool eventually(const std::function<bool()>& cond, Clock::duration patience = kPatience)
{
    const auto end = Clock::now() + patience;
    while (!cond()) {
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Its next status change within the patience, if any.
std::optional<int> wait_change(pid_t pid, int options)
{
    std::optional<int> result;
    eventually([&] {
        int st = 0;
        if (waitpid(pid, &st, options | WNOHANG) != pid)
            return false;
        result = st;
        return true;
    });
    return result;
}

std::string describe(std::optional<int> st)
{
    if (!st)
        return "no status change";
    if (WIFEXITED(*st))
        return "exited with " + std::to_string(WEXITSTATUS(*st));
    if (WIFSIGNALED(*st))
        return std::string("ended by ") + strsignal(WTERMSIG(*st));
    if (WIFSTOPPED(*st))
        return std::string("stopped by ") + strsignal(WSTOPSIG(*st));
    return "continued";
}

// "" where it spins: runnable, its user time growing, no status change.
std::string spinning(pid_t pid)
{
    const auto before = utime(pid);
    std::optional<int> changed;
    const bool grew = eventually([&] {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG | WUNTRACED) == pid)
            changed = st;
        return changed || utime(pid) > before;
    });
    if (changed)
        return "it " + describe(changed);
    if (!grew)
        return "its user time stays at " + std::to_string(before) + " ticks, state " + state(pid);
    return state(pid) == 'R' ? "" : std::string("state ") + state(pid);
}

void end(pid_t pid)
{
    kill(pid, SIGKILL);
    int st;
    waitpid(pid, &st, 0);
}

std::string hex_mask(const std::vector<int>& sigs)
{
    unsigned long long m = 0;
    for (int s : sigs)
        m |= 1ULL << (s - 1);
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", m);
    return buf;
}

using Check = std::function<std::string()>;

std::string spins_without_yielding()
{
    const pid_t a = start({});
    std::string why = spinning(a);
    const std::string switches = status_field(a, "voluntary_ctxt_switches");
    const auto from = utime(a);
    const auto half_a_second = static_cast<unsigned long long>(sysconf(_SC_CLK_TCK)) / 2;
    if (why.empty() && !eventually([&] { return utime(a) >= from + half_a_second; }))
        why = "its user time stopped growing";
    if (why.empty() && status_field(a, "voluntary_ctxt_switches") != switches)
        why = "it gave up its processor: voluntary switches " + switches + ", then " +
              status_field(a, "voluntary_ctxt_switches");
    end(a);
    return why;
}

std::string one_thread()
{
    const pid_t a = start({});
    std::string why = spinning(a);
    if (why.empty() && status_field(a, "Threads") != "1")
        why = "threads: " + status_field(a, "Threads");
    end(a);
    return why;
}

// Seen again and again, it is never inside a system call: "running" where it
// is on a processor now, "-1" (no call) where it is not.
std::string no_system_call()
{
    const pid_t a = start({});
    std::string why = spinning(a);
    for (int i = 0; why.empty() && i < 50; ++i) {
        std::istringstream in(read_file("/proc/" + std::to_string(a) + "/syscall"));
        std::string first;
        in >> first;
        if (first != "running" && first != "-1")
            why = "it was in system call " + first;
        std::this_thread::sleep_for(5ms);
    }
    end(a);
    return why;
}

std::string signals_as_inherited()
{
    const Launch l{{SIGINT, SIGHUP, SIGQUIT}, {SIGUSR1, SIGTERM}, std::nullopt};
    const pid_t a = start(l);
    std::string why = spinning(a);
    if (why.empty() && status_field(a, "SigIgn") != hex_mask(l.ignored))
        why = "SigIgn " + status_field(a, "SigIgn") + ", not " + hex_mask(l.ignored);
    if (why.empty() && status_field(a, "SigBlk") != hex_mask(l.blocked))
        why = "SigBlk " + status_field(a, "SigBlk") + ", not " + hex_mask(l.blocked);
    if (why.empty() && status_field(a, "SigCgt") != hex_mask({}))
        why = "it catches signals: SigCgt " + status_field(a, "SigCgt");
    if (why.empty()) {
        kill(a, SIGINT);
        kill(a, SIGTERM);
        why = spinning(a);
        if (!why.empty())
            why = "with SIGINT ignored and SIGTERM blocked: " + why;
    }
    end(a);
    return why;
}

std::string ended_by(int sig, const Launch& l = {}, bool send = true)
{
    const pid_t a = start(l);
    std::string why = spinning(a);
    if (!why.empty()) {
        end(a);
        return why;
    }
    if (send)
        kill(a, sig);
    const auto st = wait_change(a, 0);
    if (st && WIFSIGNALED(*st) && WTERMSIG(*st) == sig)
        return "";
    if (!st)
        end(a);
    return std::string("expected its end by ") + strsignal(sig) + ", but: " + describe(st);
}

std::string stopped_and_continued()
{
    const pid_t a = start({});
    std::string why = spinning(a);
    if (why.empty()) {
        kill(a, SIGSTOP);
        const auto st = wait_change(a, WUNTRACED);
        if (!st || !WIFSTOPPED(*st) || WSTOPSIG(*st) != SIGSTOP)
            why = "after SIGSTOP: " + describe(st);
        else if (state(a) != 'T')
            why = std::string("stopped, but in state ") + state(a);
    }
    if (why.empty()) {
        kill(a, SIGCONT);
        const auto st = wait_change(a, WCONTINUED);
        why = st && WIFCONTINUED(*st) ? spinning(a) : "after SIGCONT: " + describe(st);
    }
    end(a);
    return why;
}

void say(const std::string& line)
{
    const std::string out = line + "\n";
    ssize_t ignored = write(STDOUT_FILENO, out.data(), out.size());
    (void)ignored;
}

} // namespace

int main()
{
    mkdir("/proc", 0555);
    mkdir("/dev", 0755);
    mount("proc", "/proc", "proc", 0, nullptr);
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    const int console = open("/dev/console", O_WRONLY | O_NOCTTY);
    if (console >= 0) {
        dup2(console, STDOUT_FILENO);
        dup2(console, STDERR_FILENO);
    }

    const std::vector<std::pair<const char*, Check>> checks = {
        {"spins-without-yielding", spins_without_yielding},
        {"one-thread", one_thread},
        {"no-system-call", no_system_call},
        {"signals-as-inherited", signals_as_inherited},
        {"sigterm-ends-it", [] { return ended_by(SIGTERM); }},
        {"sigint-ends-it", [] { return ended_by(SIGINT); }},
        {"stop-and-continue", stopped_and_continued},
        {"soft-cpu-limit-sends-sigxcpu",
         [] {
             return ended_by(SIGXCPU, {{}, {}, rlimit{1, 3}}, false);
         }},
        {"hard-cpu-limit-kills",
         [] {
             return ended_by(SIGKILL, {{}, {}, rlimit{1, 1}}, false);
         }},
    };
    std::string release = read_file("/proc/sys/kernel/osrelease");
    release = release.substr(0, release.find('\n'));
    say("verdicts of a on " + release + " with " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " processor(s)");
    for (const auto& [name, check] : checks) {
        const std::string why = check();
        say(std::string("verdict ") + name + (why.empty() ? " pass" : " fail: " + why));
    }
    say("verdicts done");
    sync();
    reboot(RB_POWER_OFF);
    return 0;
}
