// The launcher: starts an executable (the built `a`, or a reference) as a
// child under given conditions. Whatever a test does, the child is killed and
// reaped, and if the runner dies first, the kernel kills the child.
#pragma once

#include "programs.h"
#include "support.h"

#include <sys/resource.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace spin {

// Signals 1 to 64 on x86-64 Linux, the real-time ones included.
inline constexpr int kLastSignal = 64;

// Terminal: a new pseudo-terminal whose slave is the child's controlling
// terminal, in a session of its own whose group is in the foreground.
enum class Stdio { DevNull, Pipe, Closed, Terminal };

struct Launch {
    std::string path = programs().a;
    std::vector<std::string> argv{programs().a};   // empty: argc 0
    std::optional<std::vector<std::string>> env{}; // unset: the runner's own
    Stdio stdio = Stdio::Pipe;                     // all three descriptors alike
    std::string stdin_data{};                      // left waiting in the stdin pipe
    std::vector<int> ignored{}; // set to SIG_IGN; all others SIG_DFL (1 to 64, the C library's own too)
    std::vector<int> blocked{}; // the signal mask; otherwise empty
    std::optional<int> nice{};
    std::optional<int> cpu{};    // pinned to this one processor
    std::optional<int> policy{}; // scheduling policy, priority 0
    std::string cwd{};
    std::vector<int> keep_fds{}; // passed on besides 0, 1 and 2
    // Each kept descriptor reopened in the child: its own open file of the
    // same file, so that no other child sees what it does to offset or flags.
    bool reopen_kept_fds = false;
    std::optional<rlimit> core_limit{}; // unset: the runner's own
    std::optional<rlimit> cpu_limit{};
    std::vector<std::pair<int, rlimit>> limits{}; // any others
    std::optional<mode_t> umask{};
    std::optional<unsigned long> timer_slack_ns{};
    bool own_process_group = false; // same session, new group
    bool own_session = false;       // new session, no terminal
    std::string root{};             // chroot here first
    bool fixed_layout = false;      // no address space randomisation (ADDR_NO_RANDOMIZE)
    bool traced = false;            // PTRACE_TRACEME before exec
    bool new_pid_namespace = false; // it is PID 1 of a namespace of its own
    // A user namespace of its own that maps the runner's uid and gid each to
    // itself, which the runner owns: where the runner is not root, it lets
    // the child take a PID namespace or a root of its own, and the runner
    // read its timer slack. Its exec drops the namespace's capabilities, so
    // the program runs with the runner's ids and none, as it would without.
    // A runner that is not root makes one wherever the launch needs it.
    bool own_user_namespace = false;
    // Started by a parent of its own, which exits at end_parent(); the runner
    // is a child subreaper, so it becomes the parent then, as init would. Set
    // up in that parent: with Stdio::Terminal, it is the session leader.
    bool via_parent = false;
    // Every system call numbered above this one fails with ENOSYS, as on a
    // kernel that predates them.
    std::optional<int> last_syscall{};
};

// A stage of the child's set-up; a failure names it.
enum class Stage {
    None,
    Pipes,
    Terminal,
    Fork,
    UserNamespace,
    Namespace,
    Stdio,
    Signals,
    Limits,
    Scheduling,
    Group,
    Directory,
    Root,
    Layout,
    Parent,
    Trace,
    Seccomp,
    Exec
};
const char* stage_name(Stage);

class Child {
public:
    // Returns once the child has executed its program or failed to, unless
    // told not to wait; then started() waits for it.
    explicit Child(const Launch&, bool wait_for_exec = true);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started()
    {
        await_exec();
        return pid_ > 0 && failed_ == Stage::None;
    }
    Stage failed_stage() const { return failed_; }
    std::string error();
    pid_t pid() const { return pid_; }

    // With via_parent: its parent exits and is reaped; the runner is its
    // parent from then on.
    void end_parent();

    // The next status change within `d` (options as for waitpid, which
    // reports a tracee's stops without asking); nothing means none came.
    std::optional<int> wait_for(int options, Clock::duration d);
    std::optional<int> wait_end() { return wait_for(0, kPatience); }
    // Blocks until the next status change: for a tracee resumed by one step,
    // which always reports at once.
    std::optional<int> wait_step();
    // Within `d`, it has ended and is left unreaped, a zombie whose clocks
    // can still be read; wait_end() then reaps it.
    bool ended_unreaped(Clock::duration d);
    bool reaped() const { return reaped_; }
    double cpu_seconds() const; // user and system time, once reaped

    void signal(int sig) const;
    std::string read_stdout() { return drain(out_); }
    std::string read_stderr() { return drain(err_); }
    std::string read_stdin_back() { return drain(in_); }     // what it left unread
    std::string read_terminal() { return drain(terminal_); } // what reached the terminal
    int terminal() const { return terminal_; }               // the pseudo-terminal's master side

    // What the launcher made for this child alone, as /proc shows it (a
    // pipe's "pipe:[inode]", its inode, the terminal's path, inode and
    // device number; a parent of its own as "pid:ID"), each with the name of
    // its role.
    const std::map<std::string, std::string>& made_for_it() const { return made_; }

private:
    void start(const Launch&);
    void await_exec();
    void fail_at(Stage stage, int err);
    std::string drain(int fd);

    pid_t pid_ = -1;
    pid_t parent_ = -1; // via_parent's own parent of the child, until it ends
    int go_ = -1;       // closing it, or a byte, ends that parent
    Stage failed_ = Stage::None;
    int failed_errno_ = 0;
    bool reaped_ = false;
    rusage usage_{};
    int in_ = -1, out_ = -1, err_ = -1, terminal_ = -1; // the runner's ends
    int report_ = -1;                                   // closed by the child's exec, or told why it failed
    std::map<std::string, std::string> made_;
};

} // namespace spin
