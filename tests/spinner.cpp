/*
 * Forks a child, puts it into the state a Launch asks for, execs the program there, and lets a
 * test watch it through wait statuses, ptrace stops and /proc. The child applies its settings step
 * by step and reports a failed one, with its errno, over a close-on-exec pipe; end of file on that
 * pipe stands for a completed exec. The waits, the signals and the destructor share pid_ and
 * reaped_, so that a pid whose end was collected is not touched again. The two trace functions
 * need a child launched with `traced` whose stop after exec has not been collected yet.
 */
#include "spinner.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <utility>

#ifndef CLOSE_RANGE_CLOEXEC
// For headers that lack the flag. A kernel that does not know it refuses the call, and keep_only
// then marks the descriptors one by one.
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace spin {

const char* step_name(Step s)
{
    switch (s) {
    case Step::None: return "none";
    case Step::Namespace: return "new PID namespace";
    case Step::Stdio: return "standard descriptors";
    case Step::Signals: return "signal dispositions and mask";
    case Step::Limits: return "resource limits";
    case Step::Scheduling: return "scheduling";
    case Step::Group: return "process group";
    case Step::Directory: return "working directory";
    case Step::Root: return "chroot";
    case Step::Trace: return "ptrace";
    case Step::Seccomp: return "seccomp filter";
    case Step::Exec: return "exec";
    }
    // Reached by a value that is no enumerator. Without a default label, a compiler can warn when
    // a new Step has no name here.
    return "?";
}

namespace {

// The message on the report pipe. Writer and reader are the same program, so raw bytes will do,
// and it is small enough for a pipe to take in one piece: await_exec gets a whole Failure or none.
struct Failure {
    Step step;
    int err;
};

// Ends the child after a failed step. It uses _exit, not exit, because the exit handlers and
// unflushed streams copied by fork belong to the runner.
[[noreturn]] void child_fail(int report, Step step)
{
    // errno is taken first, before the write can change it.
    const Failure f{step, errno};
    ssize_t ignored = write(report, &f, sizeof f);
    (void)ignored;
    _exit(127);
}

// Marks every descriptor above 2 close-on-exec, except the ones to pass on.
bool keep_only(const std::vector<int>& keep)
{
    // Marking instead of closing keeps the report pipe usable until exec, which then closes it.
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        rlimit nofile{};
        getrlimit(RLIMIT_NOFILE, &nofile);
        // The cap bounds the loop where the limit is huge or infinite; with a limit of 1024 it
        // covers 3 to 1023.
        const rlim_t top = nofile.rlim_cur < 65536 ? nofile.rlim_cur : 65536;
        for (rlim_t fd = 3; fd < top; ++fd)
            fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    // Has to follow the marking, which it undoes for these descriptors. One that is not open makes
    // fcntl fail, and the launch with it.
    for (int fd : keep)
        if (fcntl(fd, F_SETFD, 0) != 0)
            return false;
    return true;
}

// The kernel's own sigaction, which reaches the signals that the C library
// keeps to itself.
struct KernelSigaction {
    // The fields stand in the kernel's order for x86-64, which is not that of the C library's
    // struct sigaction.
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    // One bit for each of the 64 signals. The kernel checks the size passed along with it, hence
    // `sizeof act.mask` in the call.
    unsigned long long mask;
};
constexpr int kLastSignal = 64;

// Meant for SIG_DFL and SIG_IGN: with no flags and no restorer, a real handler would have no way
// to return.
bool set_disposition(int sig, void (*handler)(int))
{
    const KernelSigaction act{handler, 0, nullptr, 0};
    return syscall(SYS_rt_sigaction, sig, &act, nullptr, sizeof act.mask) == 0;
}

// Fails every x86-64 system call numbered above `last` with ENOSYS.
bool deny_calls_above(int last)
{
    // Each jump gives the number of instructions to skip when true and when false. A call from
    // another architecture is allowed, as its numbers mean something else. With `last` 334, call
    // 334 skips the ERRNO line and is allowed, while 335 falls into it and gets ENOSYS.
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
    // Without privilege, the kernel takes a filter only from a process that has set no_new_privs.
    // Both settings survive exec, so they hold for the launched program.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Runs in the forked child: only system calls, no allocation.
[[noreturn]] void child(const Launch& l, pid_t parent, int report, const int in[2], const int out[2],
                        const int err[2], const char* terminal, char* const* argv, char* const* envp)
{
    // Ended with the runner, however the runner ends. A parent outside the
    // child's PID namespace shows as 0.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != (l.new_pid_namespace ? 0 : parent))
        _exit(127);

    // The descriptors come before the chroot further down, which could put /dev/null and the
    // terminal's path out of reach.
    if (l.stdio == Stdio::Closed) {
        close(0);
        close(1);
        close(2);
    } else if (l.stdio == Stdio::DevNull) {
        // Where the runner has a standard descriptor closed, open may return 0, 1 or 2. dup2 onto
        // the same number then changes nothing, and the close below must be skipped.
        const int fd = open("/dev/null", O_RDWR);
        if (fd < 0 || dup2(fd, 0) < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0)
            child_fail(report, Step::Stdio);
        if (fd > 2)
            close(fd);
    } else if (l.stdio == Stdio::Terminal) {
        // A session leader that opens a terminal makes it its controlling one.
        if (setsid() < 0)
            child_fail(report, Step::Stdio);
        // The open may already have made it the controlling terminal; TIOCSCTTY then succeeds
        // again, and otherwise it makes it so or fails.
        const int fd = open(terminal, O_RDWR);
        if (fd < 0 || ioctl(fd, TIOCSCTTY, 0) != 0 || dup2(fd, 0) < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0)
            child_fail(report, Step::Stdio);
        if (fd > 2)
            close(fd);
    } else if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) {
        child_fail(report, Step::Stdio);
    }
    // The copies that dup2 made on 0 to 2 carry no close-on-exec flag and stay open over exec; the
    // originals above 2 go, unless they are listed.
    if (!keep_only(l.keep_fds))
        child_fail(report, Step::Stdio);

    // Start from the defaults, whatever the runner inherited, then apply the case.
    for (int sig = 1; sig <= kLastSignal; ++sig)
        set_disposition(sig, SIG_DFL); // fails harmlessly for KILL and STOP
    // Ignored signals and the mask survive exec, which is how the case reaches the program.
    for (int sig : l.ignored)
        if (!set_disposition(sig, SIG_IGN))
            child_fail(report, Step::Signals);
    // Replaces the whole mask, so nothing the runner had blocked remains. The direct call is
    // needed because the C library's own functions leave out the signals it keeps for itself.
    const unsigned long long mask = signal_set(l.blocked);
    if (syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, sizeof mask) != 0)
        child_fail(report, Step::Signals);

    // A child killed by a signal that dumps core leaves no core file. As the hard limit is zero
    // too, the program cannot raise it again without privilege.
    const rlimit no_core{0, 0};
    if (setrlimit(RLIMIT_CORE, &no_core) != 0)
        child_fail(report, Step::Limits);
    // l.limits follows, so an entry there for the same resource replaces this value as far as the
    // hard limit set here allows.
    if (l.cpu_limit && setrlimit(RLIMIT_CPU, &*l.cpu_limit) != 0)
        child_fail(report, Step::Limits);
    for (const auto& [resource, value] : l.limits)
        if (setrlimit(resource, &value) != 0)
            child_fail(report, Step::Limits);
    if (l.umask)
        umask(*l.umask);
    // A slack of 0 does not mean none: the kernel takes it as a return to the default slack.
    if (l.timer_slack_ns && prctl(PR_SET_TIMERSLACK, *l.timer_slack_ns, 0, 0, 0) != 0)
        child_fail(report, Step::Limits);

    // After the limits, so that an RLIMIT_NICE among them already counts when the nice value is to
    // be lowered.
    if (l.nice && setpriority(PRIO_PROCESS, 0, *l.nice) != 0)
        child_fail(report, Step::Scheduling);
    if (l.cpu) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(*l.cpu, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0)
            child_fail(report, Step::Scheduling);
    }
    if (l.policy) {
        // Priority 0 is what the policies that are not real-time require. SCHED_FIFO and SCHED_RR
        // want at least 1, so asking for them fails here as Step::Scheduling.
        const sched_param param{0};
        if (sched_setscheduler(0, *l.policy, &param) != 0)
            child_fail(report, Step::Scheduling);
    }

    // Does not go together with Stdio::Terminal: setsid has then made the child a session leader,
    // and setpgid refuses those.
    if (l.own_process_group && setpgid(0, 0) != 0)
        child_fail(report, Step::Group);
    // chroot leaves the working directory outside the new root, hence the chdir. From here on
    // l.cwd and l.path are looked up inside the root.
    if (!l.root.empty() && (chroot(l.root.c_str()) != 0 || chdir("/") != 0))
        child_fail(report, Step::Root);
    if (!l.cwd.empty() && chdir(l.cwd.c_str()) != 0)
        child_fail(report, Step::Directory);
    // Makes a successful exec stop the child with SIGTRAP, the stop that trace_until_quiet and
    // trace_to begin with. The report pipe is closed by then, so await_exec does not hang on a
    // stopped child.
    if (l.traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
        child_fail(report, Step::Trace);
    // Last: from here on, the filter answers the child's own calls too.
    if (l.last_syscall && !deny_calls_above(*l.last_syscall))
        child_fail(report, Step::Seccomp);

    // Returns only on failure. Success closes the report pipe, and the runner reads end of file.
    execve(l.path.c_str(), argv, envp);
    child_fail(report, Step::Exec);
}

// Builds the null-terminated array that execve wants. The pointers lead into `strings`, which must
// stay alive and unchanged while they are used. This is done before the fork, as the child may not
// allocate.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> p;
    for (auto& s : strings)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// The -1 makes a second call harmless: the number could belong to another file by then.
void close_fd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Reads to the end of the stream without asking for a size, which /proc gives as 0. A file that
// cannot be opened gives an empty string.
std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

// Prepares all that needs memory before the fork, as the child may not allocate. Failures in the
// runner throw, except that of a new PID namespace, which is recorded like a step that failed in
// the child. With `wait_for_exec` false, failures in the child stay unknown until await_exec is
// called.
Spinner::Spinner(const Launch& l, bool wait_for_exec)
{
    // A runner that inherited SIGCHLD ignored would have its children reaped
    // by the kernel, and could never see how they ended.
    std::signal(SIGCHLD, SIG_DFL);

    std::vector<std::string> args = l.argv;
    std::vector<std::string> envs;
    // An env that is set but empty starts the program with no environment at all; an unset one
    // passes on the runner's.
    if (l.env)
        envs = *l.env;
    else
        for (char** e = environ; *e; ++e)
            envs.emplace_back(*e);
    const std::vector<char*> argv = pointers(args);
    const std::vector<char*> envp = pointers(envs);

    int report[2] = {-1, -1}, in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    // Covers terminal_ too, because the destructor does not run when a constructor throws.
    const auto close_all = [&] {
        for (int* fd : {&report[0], &report[1], &in[0], &in[1], &out[0], &out[1], &err[0], &err[1], &terminal_})
            close_fd(*fd);
    };
    const auto fail = [&](const char* what) {
        // Saved before the closes, which may overwrite it.
        const int e = errno;
        close_all();
        throw std::runtime_error(std::string(what) + ": " + strerror(e));
    };
    if (pipe2(report, O_CLOEXEC) != 0)
        fail("pipe");
    if (l.stdio == Stdio::Pipe) {
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            fail("pipe");
        // Nobody reads the pipe yet, so the data has to fit into its buffer, by default 65536
        // bytes on Linux, or this write would block.
        if (!l.stdin_data.empty() &&
            write(in[1], l.stdin_data.data(), l.stdin_data.size()) != static_cast<ssize_t>(l.stdin_data.size()))
            fail("write to the stdin pipe");
    }
    std::string terminal;
    if (l.stdio == Stdio::Terminal) {
        // O_NOCTTY keeps the terminal from becoming the runner's own; the child claims the other
        // side after its setsid.
        terminal_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal_ < 0 || grantpt(terminal_) != 0 || unlockpt(terminal_) != 0)
            fail("pseudo-terminal");
        char name[128];
        if (ptsname_r(terminal_, name, sizeof name) != 0)
            fail("ptsname");
        terminal = name;
    }

    // Taken before the fork. If the runner ends before the child has set its parent-death signal,
    // no signal comes, but getppid then differs from this and the child leaves.
    const pid_t parent = getpid();
    // clone with no stack works as fork does, with the child in a new namespace.
    pid_ = l.new_pid_namespace ? static_cast<pid_t>(syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr,
                                                            nullptr, nullptr))
                               : fork();
    // pid_ stays negative here, so the waits, signal and the destructor leave it alone.
    if (pid_ < 0 && l.new_pid_namespace) {
        failed_ = Step::Namespace;
        failed_errno_ = errno;
        close_all();
        return;
    }
    if (pid_ < 0)
        fail("fork");
    if (pid_ == 0)
        child(l, parent, report[1], in, out, err, terminal.c_str(), argv.data(), envp.data());

    // While the runner held this end, await_exec would never see end of file.
    close(report[1]);
    // Keep the read end of stdin: what is still there later was never read.
    in_ = in[0];
    // With the last writer gone after exec, the child reads stdin_data and then end of file.
    close_fd(in[1]);
    out_ = out[0];
    close_fd(out[1]);
    err_ = err[0];
    close_fd(err[1]);

    report_ = report[0];
    if (wait_for_exec)
        await_exec();
}

// Blocks until the child has exec'd or failed. A full Failure names the failed step; a read of 0
// says that the write end is gone, through exec or because the child ended without a report.
void Spinner::await_exec()
{
    // Already answered, or never forked: calling again does nothing.
    if (report_ < 0)
        return;
    Failure f{};
    ssize_t n;
    do
        n = read(report_, &f, sizeof f);
    while (n < 0 && errno == EINTR);
    close_fd(report_);
    if (n == static_cast<ssize_t>(sizeof f)) {
        failed_ = f.step;
        failed_errno_ = f.err;
        // The child is on its way to _exit(127); this collects its end.
        wait_end();
    }
}

Spinner::~Spinner()
{
    // Once the child has been reaped, the kernel may give its pid to another process, which this
    // kill would hit.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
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

// Polls for a status change for up to `d`. Empty means that nothing changed in that time, or that
// there is no child left to wait for. `options` can add stops and continuations, as with
// WUNTRACED.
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
            // A stop or a continuation leaves the child waitable; its end does not.
            reaped_ = WIFEXITED(st) || WIFSIGNALED(st);
            result = st;
            return true;
        },
        d);
    return result;
}

// Like wait_for, but blocks with no time limit and retries when a signal interrupts it. The stops
// of a traced child are reported without any option.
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

// User and system time as of the last status collected, so 0 tells nothing before a wait has
// succeeded. Microseconds may add up to more than a second: 0.6 s and 0.7 s give 0 + 1300000 / 1e6
// = 1.3.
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

// Takes what is in the pipe or terminal now, without waiting for more: end of file, an empty pipe
// and an error all end the loop. The non-blocking flag stays set afterwards.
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

// Records the system calls after exec until no stop comes for `quiet`. The child is then left
// running or blocked, possibly inside the last call listed, and `error` stays empty. On failure,
// `calls` holds what was seen so far.
Trace trace_until_quiet(Spinner& s, Clock::duration quiet, size_t most)
{
    Trace t;
    const auto exec_stop = s.wait_end();
    if (!exec_stop || !WIFSTOPPED(*exec_stop) || WSTOPSIG(*exec_stop) != SIGTRAP) {
        t.error = "expected the stop after exec, but it " + describe(exec_stop);
        return t;
    }
    // TRACESYSGOOD adds 0x80 to the signal of a system call stop, which tells it from a real
    // SIGTRAP: 0x85 against 5. EXITKILL ends the child if the runner goes away.
    if (ptrace(PTRACE_SETOPTIONS, s.pid(), nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
        t.error = std::string("PTRACE_SETOPTIONS: ") + strerror(errno);
        return t;
    }
    // Syscall stops alternate entry and exit; the first after exec is an entry.
    bool entry = true;
    // A program that calls again within each `quiet` would otherwise be followed for ever.
    const auto give_up = Clock::now() + kPatience;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, s.pid(), nullptr, nullptr) != 0) {
            t.error = std::string("PTRACE_SYSCALL: ") + strerror(errno);
            return t;
        }
        const auto st = s.wait_for(0, quiet);
        if (!st)
            return t;
        if (!WIFSTOPPED(*st) || WSTOPSIG(*st) != (SIGTRAP | 0x80)) {
            t.error = "after the calls" + syscall_names(t.calls) + ", it " + describe(st);
            return t;
        }
        if (entry) {
            user_regs_struct regs{};
            if (ptrace(PTRACE_GETREGS, s.pid(), nullptr, &regs) != 0) {
                t.error = std::string("PTRACE_GETREGS: ") + strerror(errno);
                return t;
            }
            // orig_rax keeps the call's number; rax itself is overwritten on the way in and holds
            // the result at the exit.
            t.calls.push_back(static_cast<long long>(regs.orig_rax));
        }
        entry = !entry;
        // With `most` 3, the fourth recorded call ends the trace with an error.
        if (t.calls.size() > most || Clock::now() > give_up) {
            t.error = "system calls keep coming:" + syscall_names(t.calls);
            return t;
        }
    }
}

// Looks a function up by its exact name in the symbol table of a 64-bit ELF file. Empty if the
// file cannot be read, has no such table, as when stripped, or is not linked at a fixed address.
std::optional<Symbol> find_symbol(const std::string& path, const std::string& name)
{
    std::ifstream in(path, std::ios::binary);
    const std::string image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Written with a subtraction because `at + n` could wrap around. In an image of 100 bytes, 20
    // bytes at 90 do not fit, since 20 > 10.
    const auto fits = [&](std::uint64_t at, std::uint64_t n) { return at <= image.size() && n <= image.size() - at; };
    Elf64_Ehdr eh{};
    if (!fits(0, sizeof eh))
        return std::nullopt;
    std::memcpy(&eh, image.data(), sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_shentsize != sizeof(Elf64_Shdr) || !fits(eh.e_shoff, std::uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr)))
        return std::nullopt;
    // Needs i < e_shnum, for which the table's bounds were checked above. The copy is there
    // because an offset in the image need not be aligned.
    const auto section = [&](unsigned i) {
        Elf64_Shdr sh{};
        std::memcpy(&sh, image.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
        return sh;
    };
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr symtab = section(i);
        // For a symbol table, sh_link is the index of the section that holds its names.
        if (symtab.sh_type != SHT_SYMTAB || symtab.sh_link >= eh.e_shnum || !fits(symtab.sh_offset, symtab.sh_size))
            continue;
        const Elf64_Shdr strtab = section(symtab.sh_link);
        if (!fits(strtab.sh_offset, strtab.sh_size))
            continue;
        // A cut-off last entry is left out: with 24-byte entries and a size of 50, those at 0 and
        // 24 are read.
        for (std::uint64_t at = 0; at + sizeof(Elf64_Sym) <= symtab.sh_size; at += sizeof(Elf64_Sym)) {
            Elf64_Sym sym{};
            std::memcpy(&sym, image.data() + symtab.sh_offset + at, sizeof sym);
            if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_name >= strtab.sh_size)
                continue;
            const char* sym_name = image.data() + strtab.sh_offset + sym.st_name;
            if (strnlen(sym_name, strtab.sh_size - sym.st_name) == name.size() && name == sym_name) {
                // A position-independent executable is moved by the kernel;
                // these addresses are then off by its load address.
                if (eh.e_type != ET_EXEC)
                    return std::nullopt;
                return Symbol{sym.st_value, sym.st_size};
            }
        }
    }
    return std::nullopt;
}

// Runs the child to `at` by a breakpoint and lists the system calls made on the way. On success
// the child is left stopped with its code restored and the instruction at `at` not yet executed.
Trace trace_to(Spinner& s, const Symbol& at)
{
    Trace t;
    const pid_t pid = s.pid();
    const auto failed = [&](const char* what) {
        t.error = std::string(what) + ": " + strerror(errno);
        return t;
    };
    const auto exec_stop = s.wait_end();
    if (!exec_stop || !WIFSTOPPED(*exec_stop) || WSTOPSIG(*exec_stop) != SIGTRAP) {
        t.error = "expected the stop after exec, but it " + describe(exec_stop);
        return t;
    }
    if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0)
        return failed("PTRACE_SETOPTIONS");
    void* const where = reinterpret_cast<void*>(at.address);
    // PEEKTEXT returns the word itself, and -1 can be a valid one, so errno alone tells of a
    // failure.
    errno = 0;
    const long original = ptrace(PTRACE_PEEKTEXT, pid, where, nullptr);
    if (errno != 0)
        return failed("PTRACE_PEEKTEXT");
    // x86-64 is little-endian, so the lowest byte of the word is the one at the address. It
    // becomes 0xcc, the int3 instruction, and the rest is written back as it was:
    // 0x1122334455667788 turns into 0x11223344556677cc.
    const long int3 = static_cast<long>((static_cast<unsigned long>(original) & ~0xffUL) | 0xccUL);
    if (ptrace(PTRACE_POKETEXT, pid, where, int3) != 0)
        return failed("PTRACE_POKETEXT");

    bool entry = true;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) != 0)
            return failed("PTRACE_SYSCALL");
        const auto st = s.wait_end();
        if (!st || !WIFSTOPPED(*st)) {
            t.error = "after the calls" + syscall_names(t.calls) + ", it " + describe(st);
            return t;
        }
        user_regs_struct regs{};
        if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0)
            return failed("PTRACE_GETREGS");
        if (WSTOPSIG(*st) == (SIGTRAP | 0x80)) {
            if (entry)
                t.calls.push_back(static_cast<long long>(regs.orig_rax));
            entry = !entry;
            continue;
        }
        // int3 has been executed when the child stops, so a breakpoint at 0x401000 shows rip
        // 0x401001. A SIGTRAP elsewhere, or another signal, is an error.
        if (WSTOPSIG(*st) != SIGTRAP || regs.rip != at.address + 1) {
            t.error = "on its way to the breakpoint, after the calls" + syscall_names(t.calls) + ", it " +
                      describe(st);
            return t;
        }
        // Steps back onto the restored byte; resumed from address + 1, the child would start in
        // the middle of an instruction.
        regs.rip = at.address;
        if (ptrace(PTRACE_POKETEXT, pid, where, original) != 0 || ptrace(PTRACE_SETREGS, pid, nullptr, &regs) != 0)
            return failed("removing the breakpoint");
        return t;
    }
}

// Puts a space before each name, so the result can follow a phrase directly; calls 0, 1 and 9999
// give " read write #9999", and no calls give "".
std::string syscall_names(const std::vector<long long>& calls)
{
    static const std::pair<long long, const char*> known[] = {
        {SYS_read, "read"}, {SYS_write, "write"}, {SYS_mmap, "mmap"}, {SYS_mprotect, "mprotect"},
        {SYS_munmap, "munmap"}, {SYS_brk, "brk"}, {SYS_rt_sigaction, "rt_sigaction"},
        {SYS_rt_sigprocmask, "rt_sigprocmask"}, {SYS_sched_yield, "sched_yield"}, {SYS_nanosleep, "nanosleep"},
        {SYS_readlink, "readlink"}, {SYS_arch_prctl, "arch_prctl"}, {SYS_set_tid_address, "set_tid_address"},
        {SYS_set_robust_list, "set_robust_list"}, {SYS_prlimit64, "prlimit64"}, {SYS_getrandom, "getrandom"},
        {SYS_rseq, "rseq"}, {SYS_exit, "exit"}, {SYS_exit_group, "exit_group"}, {SYS_open, "open"},
        {SYS_openat, "openat"}, {SYS_close, "close"}, {SYS_alarm, "alarm"}, {SYS_umask, "umask"},
        {SYS_prctl, "prctl"}, {SYS_setpriority, "setpriority"}, {SYS_clock_nanosleep, "clock_nanosleep"},
        {SYS_getppid, "getppid"}, {SYS_ioctl, "ioctl"}, {SYS_fstat, "fstat"}, {SYS_newfstatat, "newfstatat"},
    };
    std::string out;
    for (auto c : calls) {
        out += ' ';
        const auto* k = std::find_if(std::begin(known), std::end(known), [c](const auto& e) { return e.first == c; });
        out += k != std::end(known) ? std::string(k->second) : "#" + std::to_string(c);
    }
    return out;
}

// Throws when the process is gone or the line is short; proc_children relies on that to skip
// processes that end while it looks.
ProcStat proc_stat(pid_t pid)
{
    const std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close_paren = s.rfind(')'); // the name may hold anything
    if (close_paren == std::string::npos)
        throw std::runtime_error("no /proc/" + std::to_string(pid) + "/stat");
    std::istringstream in(s.substr(close_paren + 2));
    std::vector<std::string> f; // f[0] is field 3 of proc(5)
    for (std::string w; in >> w;)
        f.push_back(w);
    // f[n] is field n + 3: utime, field 14, is f[11], and policy, field 41, is f[38], the last one
    // needed.
    if (f.size() < 39)
        throw std::runtime_error("short /proc/" + std::to_string(pid) + "/stat");
    ProcStat p;
    p.state = f[0][0];
    p.ppid = std::stoi(f[1]);
    p.pgrp = std::stoi(f[2]);
    p.session = std::stoi(f[3]);
    p.tty_nr = std::stoi(f[4]);
    p.tpgid = std::stoi(f[5]);
    p.utime = std::stoull(f[11]);
    p.stime = std::stoull(f[12]);
    p.nice = std::stol(f[16]);
    p.threads = std::stol(f[17]);
    p.policy = static_cast<unsigned>(std::stoul(f[38]));
    return p;
}

std::string proc_status(pid_t pid, const std::string& key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        // The colon belongs to the comparison, so that Cpus_allowed does not match the line of
        // Cpus_allowed_list.
        if (line.compare(0, key.size() + 1, key + ":") == 0) {
            const auto start = line.find_first_not_of(" \t", key.size() + 1);
            return start == std::string::npos ? "" : line.substr(start);
        }
    }
    return "";
}

// The masks are hexadecimal and number signals as signal_set does: a SigBlk of 0000000000000200
// equals signal_set({10}).
unsigned long long proc_status_mask(pid_t pid, const std::string& key)
{
    const std::string v = proc_status(pid, key);
    if (v.empty())
        throw std::runtime_error("no " + key + " in /proc/" + std::to_string(pid) + "/status");
    return std::stoull(v, nullptr, 16);
}

std::vector<int> proc_fds(pid_t pid)
{
    std::vector<int> fds;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                fds.push_back(std::stoi(e->d_name));
        closedir(d);
    }
    // readdir promises no order; sorted, the list can be compared directly.
    std::sort(fds.begin(), fds.end());
    return fds;
}

std::vector<pid_t> proc_children(pid_t pid)
{
    std::vector<pid_t> kids;
    if (DIR* d = opendir("/proc")) {
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9')
                continue;
            try {
                const pid_t p = std::stoi(e->d_name);
                if (proc_stat(p).ppid == pid)
                    kids.push_back(p);
            } catch (const std::exception&) {
                // gone meanwhile
            }
        }
        closedir(d);
    }
    return kids;
}

std::string proc_link(pid_t pid, const std::string& name)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    // readlink writes no terminator, so the length comes from its result.
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// The conversion skips the leading blanks and stops at the unit: "Pss:   1234 kB" gives 1234.
unsigned long long proc_smaps_kb(pid_t pid, const std::string& key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, key.size() + 1, key + ":") == 0)
            return std::stoull(line.substr(key.size() + 1));
    throw std::runtime_error("no " + key + " in /proc/" + std::to_string(pid) + "/smaps_rollup");
}

// Signal n is bit n - 1, as in the kernel's masks, so each must be from 1 to 64; signal 10 gives
// 0x200. The forked child calls this too, so it must not allocate.
unsigned long long signal_set(const std::vector<int>& sigs)
{
    unsigned long long m = 0;
    for (int s : sigs)
        m |= 1ULL << (s - 1);
    return m;
}

// Words a wait status to follow "it" in a message. For a system call stop the number keeps its
// 0x80 while the name is looked up without it: 133 is shown with the name of signal 5.
std::string describe(std::optional<int> status)
{
    if (!status)
        return "still running (no status change)";
    const int st = *status;
    std::ostringstream o;
    if (WIFEXITED(st))
        o << "exited with status " << WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
        o << "killed by signal " << WTERMSIG(st) << " (" << strsignal(WTERMSIG(st)) << ")";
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
    // An empty TMPDIR counts as unset. mkdtemp replaces the X's in this very buffer, which is why
    // path_ is set from it afterwards.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/a-test-XXXXXX";
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
    path_ = templ;
}

TempDir::~TempDir()
{
    // Flat: the suite puts only plain files here.
    for (const auto& name : entries())
        unlink((path_ + "/" + name).c_str());
    rmdir(path_.c_str());
}

// Lists hidden files too, in no particular order, and is empty if the directory cannot be opened.
// The destructor gets the complete list before it unlinks anything.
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
