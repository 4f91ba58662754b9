// Starts the built `a` as a child under given conditions and reads what the
// kernel shows of it. Whatever a test does, the child is killed and reaped, and
// if the runner dies first, the kernel kills the child.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace spin {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a behaviour is watched, and how long a wait may last before the
// test calls it a hang. Neither is a speed requirement.
inline constexpr auto kWindow = 300ms;
inline constexpr auto kPatience = 30s;

// Terminal: a new pseudo-terminal whose slave is the child's controlling
// terminal, in a session of its own whose group is in the foreground.
enum class Stdio { DevNull, Pipe, Closed, Terminal };

struct Launch {
    std::string path = A_PATH;
    std::vector<std::string> argv{A_PATH}; // empty: argc 0
    std::optional<std::vector<std::string>> env; // unset: the runner's own
    Stdio stdio = Stdio::Pipe;     // all three descriptors alike
    std::string stdin_data;        // left waiting in the stdin pipe
    std::vector<int> ignored;      // set to SIG_IGN; all others SIG_DFL (1 to 64, the C library's own too)
    std::vector<int> blocked;      // the signal mask; otherwise empty
    std::optional<int> nice;
    std::optional<int> cpu;        // pinned to this one processor
    std::optional<int> policy;     // scheduling policy, priority 0
    std::string cwd;
    std::vector<int> keep_fds;     // passed on besides 0, 1 and 2
    std::optional<rlimit> cpu_limit;
    std::vector<std::pair<int, rlimit>> limits; // besides RLIMIT_CORE 0 and cpu_limit
    std::optional<mode_t> umask;
    std::optional<unsigned long> timer_slack_ns;
    bool own_process_group = false;// same session, new group
    std::string root;              // chroot here first
    bool traced = false;           // PTRACE_TRACEME before exec
    bool new_pid_namespace = false;// it is PID 1 of a namespace of its own
    // Every system call numbered above this one fails with ENOSYS, as on a
    // kernel that predates them.
    std::optional<int> last_syscall;
};

// A step of the child's set-up before exec; a failure names it.
enum class Step { None, Namespace, Stdio, Signals, Limits, Scheduling, Group, Directory, Root, Trace, Seccomp, Exec };
const char* step_name(Step);

class Spinner {
public:
    // Returns once the child has executed `a` or failed to, unless told not
    // to wait; then started() waits for it.
    explicit Spinner(const Launch&, bool wait_for_exec = true);
    ~Spinner();
    Spinner(const Spinner&) = delete;
    Spinner& operator=(const Spinner&) = delete;

    bool started()
    {
        await_exec();
        return pid_ > 0 && failed_ == Step::None;
    }
    Step failed_step() const { return failed_; }
    std::string error();
    pid_t pid() const { return pid_; }

    // The next status change within `d` (options as for waitpid, which
    // reports a tracee's stops without asking); nothing means none came.
    std::optional<int> wait_for(int options, Clock::duration d);
    std::optional<int> wait_end() { return wait_for(0, kPatience); }
    // Blocks until the next status change: for a tracee resumed by one step,
    // which always reports at once.
    std::optional<int> wait_step();
    bool reaped() const { return reaped_; }
    double cpu_seconds() const; // user and system time, once reaped

    void signal(int sig) const;
    std::string read_stdout() { return drain(out_); }
    std::string read_stderr() { return drain(err_); }
    std::string read_stdin_back() { return drain(in_); } // what it left unread
    std::string read_terminal() { return drain(terminal_); } // what reached the terminal
    int terminal() const { return terminal_; } // the pseudo-terminal's master side

private:
    void await_exec();
    std::string drain(int fd);

    pid_t pid_ = -1;
    Step failed_ = Step::None;
    int failed_errno_ = 0;
    bool reaped_ = false;
    rusage usage_{};
    int in_ = -1, out_ = -1, err_ = -1, terminal_ = -1; // the runner's ends
    int report_ = -1; // closed by the child's exec, or told why it failed
};

// Follows a child started with `traced` from its stop after exec until a whole
// `quiet` window passes without a system call. `calls` holds the numbers of
// the calls seen; `error` is empty if the quiet window came.
struct Trace {
    std::vector<long long> calls;
    std::string error;
};
Trace trace_until_quiet(Spinner& s, Clock::duration quiet = kWindow, size_t most = 200);

// Where a function of the executable was linked, from its symbol table;
// nothing if it has no such symbol (stripped).
struct Symbol {
    std::uint64_t address = 0, size = 0;
};
std::optional<Symbol> find_symbol(const std::string& path, const std::string& name);

// Follows a child started with `traced` from its stop after exec to the first
// instruction of `at`, through a breakpoint that it then removes; the child is
// left stopped there. `calls` holds the system calls made on the way.
Trace trace_to(Spinner& s, const Symbol& at);
std::string syscall_names(const std::vector<long long>& calls);

struct ProcStat {
    char state = '?';
    pid_t ppid = 0, pgrp = 0, session = 0;
    int tty_nr = 0;
    pid_t tpgid = 0; // the terminal's foreground group
    unsigned long long utime = 0, stime = 0; // clock ticks
    long nice = 0, threads = 0;
    unsigned policy = 0;
};
ProcStat proc_stat(pid_t pid);
std::string proc_status(pid_t pid, const std::string& key); // "" if absent
unsigned long long proc_status_mask(pid_t pid, const std::string& key);
std::vector<int> proc_fds(pid_t pid);
std::vector<pid_t> proc_children(pid_t pid);
std::string proc_link(pid_t pid, const std::string& name); // e.g. "cwd", "fd/3"
unsigned long long proc_smaps_kb(pid_t pid, const std::string& key); // from smaps_rollup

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
