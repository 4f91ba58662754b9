#include "launcher.h"
#include "child.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace spin {

const char* stage_name(Stage s)
{
    switch (s) {
    case Stage::None: return "none";
    case Stage::Pipes: return "pipes";
    case Stage::Terminal: return "pseudo-terminal";
    case Stage::Fork: return "fork";
    case Stage::UserNamespace: return "user namespace of its own";
    case Stage::Namespace: return "new PID namespace";
    case Stage::Stdio: return "standard descriptors";
    case Stage::Signals: return "signal dispositions and mask";
    case Stage::Limits: return "resource limits";
    case Stage::Scheduling: return "scheduling";
    case Stage::Layout: return "address space layout";
    case Stage::Group: return "process group or session";
    case Stage::Directory: return "working directory";
    case Stage::Root: return "chroot";
    case Stage::Parent: return "a parent of its own";
    case Stage::Trace: return "ptrace";
    case Stage::Seccomp: return "seccomp filter";
    case Stage::Exec: return "exec";
    }
    return "?";
}

namespace {

// The pointers lead into the given strings, which must outlive them and stay unchanged. The null
// at the end is what exec takes as the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> p;
    for (auto& s : strings)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Resetting to -1 makes a second close harmless, so close_all and the destructor may cover
// descriptors that are already closed.
void close_fd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// The end of a pipe as /proc names it, and its inode alone as fdinfo does.
void name_pipe(std::map<std::string, std::string>& made, int fd, const char* role)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return;
    made["pipe:[" + std::to_string(st.st_ino) + "]"] = role;
    made[std::to_string(st.st_ino)] = role;
}

// /proc/PID/stat's tty_nr, as the kernel encodes a device number there.
std::string tty_nr_of(dev_t dev)
{
    const unsigned maj = major(dev), min = minor(dev);
    // The low 8 bits of the minor stay at the bottom, the major starts at bit 8 and the rest of
    // the minor at bit 20. Major 136 with minor 3 gives 34819; with minor 300 it gives 1083436.
    return std::to_string((min & 0xffU) | (maj << 8) | ((min & ~0xffU) << 12));
}

// What joins the runner and the child, both ends of each, made before the
// fork: the report pipe, the word to a parent of its own, and the standard
// pipes.
struct Ends {
    int report[2] = {-1, -1}, go[2] = {-1, -1}, in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    void close_all()
    {
        for (int* fd : {&report[0], &report[1], &go[0], &go[1], &in[0], &in[1], &out[0], &out[1], &err[0], &err[1]})
            close_fd(*fd);
    }
};

// Opens what `l` needs of `e`, naming the child's pipes in `made`; false
// (errno set) where one could not be made.
bool open_ends(const Launch& l, Ends& e, std::map<std::string, std::string>& made)
{
    // The word to a parent of its own goes over a socket, so that telling a
    // parent that has already gone raises no SIGPIPE.
    if (pipe2(e.report, O_CLOEXEC) != 0 ||
        (l.via_parent && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, e.go) != 0))
        return false;
    if (l.stdio != Stdio::Pipe)
        return true;
    if (pipe2(e.in, O_CLOEXEC) != 0 || pipe2(e.out, O_CLOEXEC) != 0 || pipe2(e.err, O_CLOEXEC) != 0)
        return false;
    if (!l.stdin_data.empty() &&
        write(e.in[1], l.stdin_data.data(), l.stdin_data.size()) != static_cast<ssize_t>(l.stdin_data.size()))
        return false;
    name_pipe(made, e.in[0], "its stdin pipe");
    name_pipe(made, e.out[1], "its stdout pipe");
    name_pipe(made, e.err[1], "its stderr pipe");
    return true;
}

// A pseudo-terminal's master side in `master`, and its slave's path, named
// in `made` as /proc shows it; "" (errno set) where it could not be made.
std::string open_terminal(int& master, std::map<std::string, std::string>& made)
{
    char name[128];
    struct stat st {};
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0 ||
        stat(name, &st) != 0)
        return "";
    made[name] = made[std::to_string(st.st_ino)] = made[tty_nr_of(st.st_rdev)] = "its terminal";
    return name;
}

std::vector<std::string> environment_or(const std::optional<std::vector<std::string>>& given)
{
    if (given)
        return *given;
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e)
        envs.emplace_back(*e);
    return envs;
}

// The child, in new namespaces where asked (a user namespace, and a PID
// namespace where `p.launch` asks), run as `p` says; -1 where the clone
// failed. clone with no stack works as fork does.
pid_t clone_child(const Plan& p, bool user_namespace)
{
    const unsigned long namespaces =
        (user_namespace ? CLONE_NEWUSER : 0UL) | (p.launch.new_pid_namespace ? CLONE_NEWPID : 0UL);
    const pid_t pid =
        namespaces != 0
            ? static_cast<pid_t>(syscall(SYS_clone, namespaces | SIGCHLD, nullptr, nullptr, nullptr, nullptr))
            : fork();
    if (pid == 0)
        run_child(p);
    return pid;
}

} // namespace

void Child::fail_at(Stage stage, int err)
{
    failed_ = stage;
    failed_errno_ = err;
}

// A caller that passes false has to call await_exec itself: until then a failure in the child is
// unknown, and so is the PID of a program started through a parent of its own.
Child::Child(const Launch& l, bool wait_for_exec)
{
    start(l);
    if (wait_for_exec)
        await_exec();
}

void Child::start(const Launch& l)
{
    // A runner that inherited SIGCHLD ignored would have its children reaped
    // by the kernel, and could never see how they ended.
    std::signal(SIGCHLD, SIG_DFL);

    Ends e;
    std::string terminal;
    // Every set-up failure on the runner's side ends here, as the child's do
    // in child_fail: started() is false, and error() says which stage.
    const auto refuse = [&](Stage stage) {
        fail_at(stage, errno);
        e.close_all();
        close_fd(terminal_);
    };
    if (!open_ends(l, e, made_))
        return refuse(Stage::Pipes);
    if (l.stdio == Stdio::Terminal && (terminal = open_terminal(terminal_, made_)).empty())
        return refuse(Stage::Terminal);
    // The runner takes in the program once its own parent has gone.
    if (l.via_parent && prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        return refuse(Stage::Parent);

    // What the child needs, made here: it may not allocate.
    std::vector<std::string> args = l.argv, envs = environment_or(l.env);
    const std::vector<char*> argv = pointers(args), envp = pointers(envs);
    const bool user_namespace = l.own_user_namespace || (geteuid() != 0 && (l.new_pid_namespace || !l.root.empty()));
    const std::string uid_map = map_of_itself(geteuid()), gid_map = map_of_itself(getegid());
    const pid_t pid = clone_child(Plan{l,
                                       getpid(),
                                       e.report[1],
                                       e.in[0],
                                       e.out[1],
                                       e.err[1],
                                       terminal.c_str(),
                                       e.go[0],
                                       argv.data(),
                                       envp.data(),
                                       user_namespace ? uid_map.c_str() : nullptr,
                                       gid_map.c_str()},
                                  user_namespace);
    if (pid < 0)
        return refuse(user_namespace ? Stage::UserNamespace : l.new_pid_namespace ? Stage::Namespace : Stage::Fork);

    (l.via_parent ? parent_ : pid_) = pid;
    if (l.via_parent)
        made_["pid:" + std::to_string(pid)] = "its first parent";
    // The runner keeps its ends; the child's close here. Of stdin it keeps
    // the read end: what is still there later was never read.
    report_ = std::exchange(e.report[0], -1);
    go_ = std::exchange(e.go[1], -1);
    in_ = std::exchange(e.in[0], -1);
    out_ = std::exchange(e.out[0], -1);
    err_ = std::exchange(e.err[0], -1);
    e.close_all();
}

void Child::await_exec()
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
        if (r.stage == Stage::None)
            pid_ = r.pid;
        else
            fail_at(r.stage, r.err);
    }
    close_fd(report_);
    if (failed_ != Stage::None) {
        end_parent();
        wait_end();
    }
}

void Child::end_parent()
{
    if (parent_ <= 0)
        return;
    // The byte itself carries no meaning; its arrival does. A parent that sees the socket close
    // without one ends the program as well.
    const char go = 1;
    ssize_t ignored = send(go_, &go, 1, MSG_NOSIGNAL);
    (void)ignored;
    close_fd(go_);
    int st = 0;
    while (waitpid(parent_, &st, 0) < 0 && errno == EINTR) {
    }
    // Makes a second call do nothing, and keeps the destructor from waiting for this PID again.
    parent_ = -1;
}

Child::~Child()
{
    // A reaped PID may already belong to another process, so it gets no signal.
    if (pid_ > 0 && !reaped_)
        kill(pid_, SIGKILL);
    // A parent of its own that is told nothing ends it too, and exits.
    close_fd(go_);
    if (parent_ > 0) {
        // This wait has to follow the closing of go_, since the parent stays until it hears
        // something or the socket closes.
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

std::string Child::error()
{
    if (started())
        return "";
    return std::string("set-up of the child failed at ") + stage_name(failed_) + ": " + strerror(failed_errno_);
}

// Polls until the state changes or d runs out, and gives the raw wait status. With WUNTRACED in
// options a stop counts too; it leaves reaped_ false, so that later calls can still see the end.
std::optional<int> Child::wait_for(int options, Clock::duration d)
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

bool Child::ended_unreaped(Clock::duration d)
{
    if (pid_ <= 0 || reaped_)
        return false;
    return eventually(
        [&] {
            // Zeroed because waitid also returns 0 when nothing has ended yet, and si_pid is what
            // tells the two apart. WNOWAIT leaves the process a zombie, so its status can still be
            // collected afterwards.
            siginfo_t info{};
            return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == pid_;
        },
        d);
}

// Blocks with no time limit. For a traced child each ptrace stop is returned as a step; an end
// also sets reaped_.
std::optional<int> Child::wait_step()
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

double Child::cpu_seconds() const
{
    // Taken from the last successful wait, so it is complete once the child has been reaped. With
    // 1.25 s of user and 0.5 s of system time, this adds 1 and 750000 / 1e6 to give 1.75.
    return static_cast<double>(usage_.ru_utime.tv_sec + usage_.ru_stime.tv_sec) +
           static_cast<double>(usage_.ru_utime.tv_usec + usage_.ru_stime.tv_usec) / 1e6;
}

void Child::signal(int sig) const
{
    if (pid_ > 0 && !reaped_)
        kill(pid_, sig);
}

std::string Child::drain(int fd)
{
    std::string data;
    if (fd < 0)
        return data;
    // Non-blocking, so that an empty pipe whose writer is still open ends the loop instead of
    // stalling it. The result is what is there now, and a later call may find more.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        data.append(buf, static_cast<size_t>(n));
    return data;
}

} // namespace spin
