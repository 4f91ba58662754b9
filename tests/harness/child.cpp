// What the launcher's child runs between fork and exec. The rule here: no
// allocation and async-signal-safe calls only, as after a fork in a process
// that may have other threads; everything it needs was made before the
// fork, in its Plan.
#include "child.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iterator>

namespace spin {

namespace {

[[noreturn]] void child_fail(int report, Stage stage)
{
    const Report r{stage, errno, 0};
    ssize_t ignored = write(report, &r, sizeof r);
    (void)ignored;
    _exit(127);
}

// Marks every descriptor above 2 close-on-exec, except the ones to pass on.
bool keep_only(const std::vector<int>& keep, bool reopen)
{
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        rlimit nofile{};
        getrlimit(RLIMIT_NOFILE, &nofile);
        const rlim_t top = nofile.rlim_cur < 65536 ? nofile.rlim_cur : 65536;
        for (rlim_t fd = 3; fd < top; ++fd)
            fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    for (int fd : keep) {
        if (reopen) {
            char path[64];
            std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
            const int flags = fcntl(fd, F_GETFL);
            const int fresh = flags < 0 ? -1 : open(path, flags);
            if (fresh < 0 || dup2(fresh, fd) < 0)
                return false;
            close(fresh);
        }
        if (fcntl(fd, F_SETFD, 0) != 0)
            return false;
    }
    return true;
}

// The kernel's own sigaction, which reaches the signals that the C library
// keeps to itself.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long long mask;
};

bool set_disposition(int sig, void (*handler)(int))
{
    const KernelSigaction act{handler, 0, nullptr, 0};
    return syscall(SYS_rt_sigaction, sig, &act, nullptr, sizeof act.mask) == 0;
}

// Fails every x86-64 system call numbered above `last` with ENOSYS.
bool deny_calls_above(int last)
{
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, static_cast<unsigned>(last), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

void set_up_stdio(const Plan& p)
{
    const Launch& l = p.launch;
    if (l.stdio == Stdio::Closed) {
        close(0);
        close(1);
        close(2);
    } else if (l.stdio == Stdio::DevNull || l.stdio == Stdio::Terminal) {
        // A session leader that opens a terminal makes it its controlling one.
        if (l.stdio == Stdio::Terminal && setsid() < 0)
            child_fail(p.report, Stage::Stdio);
        const int fd = open(l.stdio == Stdio::Terminal ? p.terminal : "/dev/null", O_RDWR);
        if (fd < 0 || (l.stdio == Stdio::Terminal && ioctl(fd, TIOCSCTTY, 0) != 0) || dup2(fd, 0) < 0 ||
            dup2(fd, 1) < 0 || dup2(fd, 2) < 0)
            child_fail(p.report, Stage::Stdio);
        if (fd > 2)
            close(fd);
    } else if (dup2(p.in, 0) < 0 || dup2(p.out, 1) < 0 || dup2(p.err, 2) < 0) {
        child_fail(p.report, Stage::Stdio);
    }
    if (!keep_only(l.keep_fds, l.reopen_kept_fds))
        child_fail(p.report, Stage::Stdio);
}

void set_up_signals(const Plan& p)
{
    // Start from the defaults, whatever the runner inherited, then apply the case.
    for (int sig = 1; sig <= kLastSignal; ++sig)
        set_disposition(sig, SIG_DFL); // fails harmlessly for KILL and STOP
    for (int sig : p.launch.ignored)
        if (!set_disposition(sig, SIG_IGN))
            child_fail(p.report, Stage::Signals);
    const unsigned long long mask = signal_set(p.launch.blocked);
    if (syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, sizeof mask) != 0)
        child_fail(p.report, Stage::Signals);
}

void set_up_limits(const Plan& p)
{
    const Launch& l = p.launch;
    if ((l.core_limit && setrlimit(RLIMIT_CORE, &*l.core_limit) != 0) ||
        (l.cpu_limit && setrlimit(RLIMIT_CPU, &*l.cpu_limit) != 0))
        child_fail(p.report, Stage::Limits);
    for (const auto& [resource, value] : l.limits)
        if (setrlimit(resource, &value) != 0)
            child_fail(p.report, Stage::Limits);
    if (l.umask)
        umask(*l.umask);
    if (l.timer_slack_ns && prctl(PR_SET_TIMERSLACK, *l.timer_slack_ns, 0, 0, 0) != 0)
        child_fail(p.report, Stage::Limits);
}

void set_up_scheduling(const Plan& p)
{
    const Launch& l = p.launch;
    if (l.nice && setpriority(PRIO_PROCESS, 0, *l.nice) != 0)
        child_fail(p.report, Stage::Scheduling);
    if (l.cpu) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(*l.cpu, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0)
            child_fail(p.report, Stage::Scheduling);
    }
    if (l.policy) {
        const sched_param param{0};
        if (sched_setscheduler(0, *l.policy, &param) != 0)
            child_fail(p.report, Stage::Scheduling);
    }
}

// As its own parent, between the runner and the program: starts it, says
// which process it is once it has executed, and waits for the runner's word
// to exit. Should the runner die instead, it takes the program with it.
void become_parent(const Plan& p)
{
    int exec_seen[2];
    if (pipe2(exec_seen, O_CLOEXEC) != 0)
        child_fail(p.report, Stage::Parent);
    const pid_t program = fork();
    if (program < 0)
        child_fail(p.report, Stage::Parent);
    if (program == 0) {
        close(exec_seen[0]);
        return;
    }
    close(exec_seen[1]);
    char byte;
    while (read(exec_seen[0], &byte, 1) < 0 && errno == EINTR) {
    }
    const Report r{Stage::None, 0, program};
    ssize_t ignored = write(p.report, &r, sizeof r);
    (void)ignored;
    close(p.report);
    ssize_t n;
    do
        n = read(p.go, &byte, 1);
    while (n < 0 && errno == EINTR);
    if (n != 1)
        kill(program, SIGKILL);
    _exit(0);
}

bool write_file(const char* path, const char* text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t n = 0;
    while (text[n] != 0)
        ++n;
    const bool written = write(fd, text, n) == static_cast<ssize_t>(n);
    return close(fd) == 0 && written;
}

} // namespace

std::string map_of_itself(unsigned id)
{
    return std::to_string(id) + " " + std::to_string(id) + " 1\n";
}

bool map_runner_ids(const char* uid_map, const char* gid_map)
{
    return write_file("/proc/self/uid_map", uid_map) && write_file("/proc/self/setgroups", "deny") &&
           write_file("/proc/self/gid_map", gid_map);
}

[[noreturn]] void run_child(const Plan& p)
{
    const Launch& l = p.launch;
    // Ended with the runner, however the runner ends; a parent of its own
    // waits on the runner's pipe instead. A parent outside the child's PID
    // namespace shows as 0.
    if ((!l.via_parent && prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) || getppid() != (l.new_pid_namespace ? 0 : p.runner))
        _exit(127);

    if (p.uid_map && !map_runner_ids(p.uid_map, p.gid_map))
        child_fail(p.report, Stage::UserNamespace);
    set_up_stdio(p);
    set_up_signals(p);
    set_up_limits(p);
    set_up_scheduling(p);
    if ((l.own_process_group && setpgid(0, 0) != 0) || (l.own_session && setsid() < 0))
        child_fail(p.report, Stage::Group);
    if (!l.root.empty() && (chroot(l.root.c_str()) != 0 || chdir("/") != 0))
        child_fail(p.report, Stage::Root);
    if (!l.cwd.empty() && chdir(l.cwd.c_str()) != 0)
        child_fail(p.report, Stage::Directory);
    if (l.fixed_layout && personality(ADDR_NO_RANDOMIZE) == -1)
        child_fail(p.report, Stage::Layout);
    if (l.via_parent)
        become_parent(p); // returns in the program's process only
    if (l.traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
        child_fail(p.report, Stage::Trace);
    // Last: from here on, the filter answers the child's own calls too.
    if (l.last_syscall && !deny_calls_above(*l.last_syscall))
        child_fail(p.report, Stage::Seccomp);

    execve(l.path.c_str(), p.argv, p.envp);
    child_fail(p.report, Stage::Exec);
}

} // namespace spin
