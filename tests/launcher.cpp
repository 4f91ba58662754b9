#include "launcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <iterator>
#include <sstream>
#include <stdexcept>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace spin {

const char* step_name(Step s)
{
    switch (s) {
    case Step::None: return "none";
    case Step::Pipes: return "pipes";
    case Step::Terminal: return "pseudo-terminal";
    case Step::Fork: return "fork";
    case Step::Namespace: return "new PID namespace";
    case Step::Stdio: return "standard descriptors";
    case Step::Signals: return "signal dispositions and mask";
    case Step::Limits: return "resource limits";
    case Step::Scheduling: return "scheduling";
    case Step::Layout: return "address space layout";
    case Step::Group: return "process group or session";
    case Step::Directory: return "working directory";
    case Step::Root: return "chroot";
    case Step::Parent: return "a parent of its own";
    case Step::Trace: return "ptrace";
    case Step::Seccomp: return "seccomp filter";
    case Step::Exec: return "exec";
    }
    return "?";
}

namespace {

// What the child tells the runner through the report pipe: the step that
// failed, or (step None) the process that a parent of its own started.
struct Report {
    Step step;
    int err;
    pid_t pid;
};

// Everything the forked child needs, made before the fork: it only makes
// system calls and allocates nothing.
struct Plan {
    const Launch& launch;
    pid_t runner;
    int report;            // write end
    int in, out, err;      // the child's ends, for Stdio::Pipe
    const char* terminal;  // the slave's path, for Stdio::Terminal
    int go;                // its end of the runner's socket, for via_parent
    char* const* argv;
    char* const* envp;
};

[[noreturn]] void child_fail(int report, Step step)
{
    const Report r{step, errno, 0};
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
            child_fail(p.report, Step::Stdio);
        const int fd = open(l.stdio == Stdio::Terminal ? p.terminal : "/dev/null", O_RDWR);
        if (fd < 0 || (l.stdio == Stdio::Terminal && ioctl(fd, TIOCSCTTY, 0) != 0) || dup2(fd, 0) < 0 ||
            dup2(fd, 1) < 0 || dup2(fd, 2) < 0)
            child_fail(p.report, Step::Stdio);
        if (fd > 2)
            close(fd);
    } else if (dup2(p.in, 0) < 0 || dup2(p.out, 1) < 0 || dup2(p.err, 2) < 0) {
        child_fail(p.report, Step::Stdio);
    }
    if (!keep_only(l.keep_fds, l.reopen_kept_fds))
        child_fail(p.report, Step::Stdio);
}

void set_up_signals(const Plan& p)
{
    // Start from the defaults, whatever the runner inherited, then apply the case.
    for (int sig = 1; sig <= kLastSignal; ++sig)
        set_disposition(sig, SIG_DFL); // fails harmlessly for KILL and STOP
    for (int sig : p.launch.ignored)
        if (!set_disposition(sig, SIG_IGN))
            child_fail(p.report, Step::Signals);
    const unsigned long long mask = signal_set(p.launch.blocked);
    if (syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, sizeof mask) != 0)
        child_fail(p.report, Step::Signals);
}

void set_up_limits(const Plan& p)
{
    const Launch& l = p.launch;
    if ((l.core_limit && setrlimit(RLIMIT_CORE, &*l.core_limit) != 0) ||
        (l.cpu_limit && setrlimit(RLIMIT_CPU, &*l.cpu_limit) != 0))
        child_fail(p.report, Step::Limits);
    for (const auto& [resource, value] : l.limits)
        if (setrlimit(resource, &value) != 0)
            child_fail(p.report, Step::Limits);
    if (l.umask)
        umask(*l.umask);
    if (l.timer_slack_ns && prctl(PR_SET_TIMERSLACK, *l.timer_slack_ns, 0, 0, 0) != 0)
        child_fail(p.report, Step::Limits);
}

void set_up_scheduling(const Plan& p)
{
    const Launch& l = p.launch;
    if (l.nice && setpriority(PRIO_PROCESS, 0, *l.nice) != 0)
        child_fail(p.report, Step::Scheduling);
    if (l.cpu) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(*l.cpu, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0)
            child_fail(p.report, Step::Scheduling);
    }
    if (l.policy) {
        const sched_param param{0};
        if (sched_setscheduler(0, *l.policy, &param) != 0)
            child_fail(p.report, Step::Scheduling);
    }
}

// As its own parent, between the runner and the program: starts it, says
// which process it is once it has executed, and waits for the runner's word
// to exit. Should the runner die instead, it takes the program with it.
void become_parent(const Plan& p)
{
    int exec_seen[2];
    if (pipe2(exec_seen, O_CLOEXEC) != 0)
        child_fail(p.report, Step::Parent);
    const pid_t program = fork();
    if (program < 0)
        child_fail(p.report, Step::Parent);
    if (program == 0) {
        close(exec_seen[0]);
        return;
    }
    close(exec_seen[1]);
    char byte;
    while (read(exec_seen[0], &byte, 1) < 0 && errno == EINTR) {
    }
    const Report r{Step::None, 0, program};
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

[[noreturn]] void child(const Plan& p)
{
    const Launch& l = p.launch;
    // Ended with the runner, however the runner ends; a parent of its own
    // waits on the runner's pipe instead. A parent outside the child's PID
    // namespace shows as 0.
    if ((!l.via_parent && prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ||
        getppid() != (l.new_pid_namespace ? 0 : p.runner))
        _exit(127);

    set_up_stdio(p);
    set_up_signals(p);
    set_up_limits(p);
    set_up_scheduling(p);
    if ((l.own_process_group && setpgid(0, 0) != 0) || (l.own_session && setsid() < 0))
        child_fail(p.report, Step::Group);
    if (!l.root.empty() && (chroot(l.root.c_str()) != 0 || chdir("/") != 0))
        child_fail(p.report, Step::Root);
    if (!l.cwd.empty() && chdir(l.cwd.c_str()) != 0)
        child_fail(p.report, Step::Directory);
    if (l.fixed_layout && personality(ADDR_NO_RANDOMIZE) == -1)
        child_fail(p.report, Step::Layout);
    if (l.via_parent)
        become_parent(p); // returns in the program's process only
    if (l.traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
        child_fail(p.report, Step::Trace);
    // Last: from here on, the filter answers the child's own calls too.
    if (l.last_syscall && !deny_calls_above(*l.last_syscall))
        child_fail(p.report, Step::Seccomp);

    execve(l.path.c_str(), p.argv, p.envp);
    child_fail(p.report, Step::Exec);
}

std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> p;
    for (auto& s : strings)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

void close_fd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// The end of a pipe as /proc names it, and its inode alone as fdinfo does.
void name_pipe(std::map<std::string, std::string>& own, int fd, const char* role)
{
    struct stat st{};
    if (fstat(fd, &st) != 0)
        return;
    own["pipe:[" + std::to_string(st.st_ino) + "]"] = role;
    own[std::to_string(st.st_ino)] = role;
}

// /proc/PID/stat's tty_nr, as the kernel encodes a device number there.
std::string tty_nr_of(dev_t dev)
{
    const unsigned maj = major(dev), min = minor(dev);
    return std::to_string((min & 0xffU) | (maj << 8) | ((min & ~0xffU) << 12));
}

} // namespace

void Spinner::fail_at(Step step, int err)
{
    failed_ = step;
    failed_errno_ = err;
}

Spinner::Spinner(const Launch& l, bool wait_for_exec)
{
    start(l);
    if (wait_for_exec)
        await_exec();
}

void Spinner::start(const Launch& l)
{
    // A runner that inherited SIGCHLD ignored would have its children reaped
    // by the kernel, and could never see how they ended.
    std::signal(SIGCHLD, SIG_DFL);

    std::vector<std::string> args = l.argv;
    std::vector<std::string> envs;
    if (l.env)
        envs = *l.env;
    else
        for (char** e = environ; *e; ++e)
            envs.emplace_back(*e);
    const std::vector<char*> argv = pointers(args);
    const std::vector<char*> envp = pointers(envs);

    int report[2] = {-1, -1}, in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, go[2] = {-1, -1};
    const auto close_all = [&] {
        for (int* fd : {&report[0], &report[1], &in[0], &in[1], &out[0], &out[1], &err[0], &err[1], &go[0],
                        &go[1], &terminal_})
            close_fd(*fd);
    };
    // Every set-up failure on the runner's side ends here, as the child's do
    // in child_fail: started() is false, and error() says which step.
    const auto refuse = [&](Step step) {
        fail_at(step, errno);
        close_all();
    };
    // The word to a parent of its own goes over a socket, so that telling a
    // parent that has already gone raises no SIGPIPE.
    if (pipe2(report, O_CLOEXEC) != 0 ||
        (l.via_parent && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, go) != 0))
        return refuse(Step::Pipes);
    if (l.stdio == Stdio::Pipe) {
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            return refuse(Step::Pipes);
        if (!l.stdin_data.empty() &&
            write(in[1], l.stdin_data.data(), l.stdin_data.size()) != static_cast<ssize_t>(l.stdin_data.size()))
            return refuse(Step::Pipes);
        name_pipe(own_, in[0], "its stdin pipe");
        name_pipe(own_, out[1], "its stdout pipe");
        name_pipe(own_, err[1], "its stderr pipe");
    }
    std::string terminal;
    if (l.stdio == Stdio::Terminal) {
        char name[128];
        struct stat st{};
        terminal_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal_ < 0 || grantpt(terminal_) != 0 || unlockpt(terminal_) != 0 ||
            ptsname_r(terminal_, name, sizeof name) != 0 || stat(name, &st) != 0)
            return refuse(Step::Terminal);
        terminal = name;
        own_[terminal] = own_[std::to_string(st.st_ino)] = own_[tty_nr_of(st.st_rdev)] = "its terminal";
    }
    // The runner takes in the program once its own parent has gone.
    if (l.via_parent && prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        return refuse(Step::Parent);

    const pid_t runner = getpid();
    // clone with no stack works as fork does, with the child in a new namespace.
    const pid_t pid = l.new_pid_namespace ? static_cast<pid_t>(syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr,
                                                                       nullptr, nullptr, nullptr))
                                          : fork();
    if (pid < 0)
        return refuse(l.new_pid_namespace ? Step::Namespace : Step::Fork);
    if (pid == 0)
        child(Plan{l, runner, report[1], in[0], out[1], err[1], terminal.c_str(), go[0], argv.data(), envp.data()});

    (l.via_parent ? parent_ : pid_) = pid;
    if (l.via_parent)
        own_["pid:" + std::to_string(pid)] = "its first parent";
    close_fd(report[1]);
    close_fd(go[0]);
    go_ = go[1];
    // Keep the read end of stdin: what is still there later was never read.
    in_ = in[0];
    close_fd(in[1]);
    out_ = out[0];
    close_fd(out[1]);
    err_ = err[0];
    close_fd(err[1]);

    report_ = report[0];
}

void Spinner::await_exec()
{
    if (report_ < 0)
        return;
    Report r{};
    ssize_t n;
    for (;;) {
        do
            n = read(report_, &r, sizeof r);
        while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(sizeof r))
            break;
        if (r.step == Step::None)
            pid_ = r.pid;
        else
            fail_at(r.step, r.err);
    }
    close_fd(report_);
    if (failed_ != Step::None) {
        end_parent();
        wait_end();
    }
}

void Spinner::end_parent()
{
    if (parent_ <= 0)
        return;
    const char go = 1;
    ssize_t ignored = send(go_, &go, 1, MSG_NOSIGNAL);
    (void)ignored;
    close_fd(go_);
    int st = 0;
    while (waitpid(parent_, &st, 0) < 0 && errno == EINTR) {
    }
    parent_ = -1;
}

Spinner::~Spinner()
{
    if (pid_ > 0 && !reaped_)
        kill(pid_, SIGKILL);
    // A parent of its own that is told nothing ends it too, and exits.
    close_fd(go_);
    if (parent_ > 0) {
        int st = 0;
        while (waitpid(parent_, &st, 0) < 0 && errno == EINTR) {
        }
    }
    if (pid_ > 0 && !reaped_) {
        int st = 0;
        // A tracee also reports stops; only its end counts here.
        while (waitpid(pid_, &st, 0) == pid_ && !WIFEXITED(st) && !WIFSIGNALED(st)) {
        }
    }
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    close_fd(terminal_);
    close_fd(report_);
}

std::string Spinner::error()
{
    if (started())
        return "";
    return std::string("set-up of the child failed at ") + step_name(failed_) + ": " + strerror(failed_errno_);
}

std::optional<int> Spinner::wait_for(int options, Clock::duration d)
{
    if (pid_ <= 0 || reaped_)
        return std::nullopt;
    std::optional<int> result;
    eventually(
        [&] {
            int st = 0;
            const pid_t r = wait4(pid_, &st, options | WNOHANG, &usage_);
            if (r != pid_)
                return false;
            reaped_ = WIFEXITED(st) || WIFSIGNALED(st);
            result = st;
            return true;
        },
        d);
    return result;
}

bool Spinner::ended_unreaped(Clock::duration d)
{
    if (pid_ <= 0 || reaped_)
        return false;
    return eventually(
        [&] {
            siginfo_t info{};
            return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == pid_;
        },
        d);
}

std::optional<int> Spinner::wait_step()
{
    if (pid_ <= 0 || reaped_)
        return std::nullopt;
    int st = 0;
    pid_t r;
    do
        r = wait4(pid_, &st, 0, &usage_);
    while (r < 0 && errno == EINTR);
    if (r != pid_)
        return std::nullopt;
    reaped_ = WIFEXITED(st) || WIFSIGNALED(st);
    return st;
}

double Spinner::cpu_seconds() const
{
    return static_cast<double>(usage_.ru_utime.tv_sec + usage_.ru_stime.tv_sec) +
           static_cast<double>(usage_.ru_utime.tv_usec + usage_.ru_stime.tv_usec) / 1e6;
}

void Spinner::signal(int sig) const
{
    if (pid_ > 0 && !reaped_)
        kill(pid_, sig);
}

std::string Spinner::drain(int fd)
{
    std::string data;
    if (fd < 0)
        return data;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        data.append(buf, static_cast<size_t>(n));
    return data;
}

unsigned long long signal_set(const std::vector<int>& sigs)
{
    unsigned long long m = 0;
    for (int s : sigs)
        m |= 1ULL << (s - 1);
    return m;
}

std::string describe(std::optional<int> status)
{
    if (!status)
        return "still running (no status change)";
    const int st = *status;
    std::ostringstream o;
    if (WIFEXITED(st))
        o << "exited with status " << WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
        o << "killed by signal " << WTERMSIG(st) << " (" << strsignal(WTERMSIG(st)) << ")"
          << (WCOREDUMP(st) ? ", core dumped" : "");
    else if (WIFSTOPPED(st))
        o << "stopped by signal " << WSTOPSIG(st) << " (" << strsignal(WSTOPSIG(st) & 0x7f) << ")";
    else if (WIFCONTINUED(st))
        o << "continued";
    else
        o << "status 0x" << std::hex << st;
    return o.str();
}

TempDir::TempDir()
{
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/a-test-XXXXXX";
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
    path_ = templ;
}

TempDir::~TempDir()
{
    // Depth first, so that each folder is empty when its turn comes.
    const auto remove_one = [](const char* path, const struct stat*, int, FTW*) {
        remove(path);
        return 0; // on to the next, whatever happened to this one
    };
    nftw(path_.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

std::vector<std::string> TempDir::entries() const
{
    std::vector<std::string> names;
    if (DIR* d = opendir(path_.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        closedir(d);
    }
    return names;
}

} // namespace spin
