#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <stdexcept>

namespace spin {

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

namespace {

// Removes `name` under the folder `parent` and, if it is a folder, all it
// holds, following no link. Only system calls and no allocation, so that the
// signal handler below may use it too.
void remove_tree(int parent, const char* name)
{
    if (unlinkat(parent, name, 0) == 0 || (errno != EISDIR && errno != EPERM))
        return;
    const int dir = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return;
    // From the start again after each pass, as the folder shrinks under it;
    // a pass that finds nothing to remove ends it, whatever would not go.
    for (bool removed = true; removed;) {
        removed = false;
        lseek(dir, 0, SEEK_SET);
        alignas(dirent64) char buf[2048];
        for (ssize_t n; (n = getdents64(dir, buf, sizeof buf)) > 0;)
            for (ssize_t off = 0; off < n;) {
                const auto* e = reinterpret_cast<const dirent64*>(buf + off);
                off += e->d_reclen;
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                    continue;
                remove_tree(dir, e->d_name);
                removed = removed || faccessat(dir, e->d_name, F_OK, AT_SYMLINK_NOFOLLOW) != 0;
            }
    }
    close(dir);
    unlinkat(parent, name, AT_REMOVEDIR);
}

// The live scratch folders, in storage a signal handler can read.
struct LiveDir {
    volatile sig_atomic_t used;
    char path[PATH_MAX];
};
LiveDir live_dirs[16];
pid_t runner = 0; // a child between fork and exec has the handler but none of the folders
constexpr int kCleanedOn[] = {SIGINT, SIGTERM, SIGHUP};

// Ctrl-C, a runner's cancel, a closed terminal: remove the folders, then end
// by the signal as if it had never been caught.
void on_signal(int sig)
{
    const int saved = errno;
    if (getpid() == runner)
        for (const LiveDir& d : live_dirs)
            if (d.used)
                remove_tree(AT_FDCWD, d.path);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    sigset_t just{};
    sigemptyset(&just);
    sigaddset(&just, sig);
    sigprocmask(SIG_UNBLOCK, &just, nullptr);
    raise(sig);
    errno = saved;
}

std::string scratch_base()
{
    const char* env = getenv("TMPDIR");
    return env && *env ? env : "/tmp";
}

// Once a run: take over the signals that may end this run, and, unless a
// hold did so with the host's view, remove stale folders. A signal that the
// runner inherited ignored stays ignored.
void prepare_scratch()
{
    if (runner)
        return;
    runner = getpid();
    if (!getenv(kHeldRunVariable))
        remove_stale_scratch();
    for (int sig : kCleanedOn) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL)
            continue;
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        for (int other : kCleanedOn)
            sigaddset(&sa.sa_mask, other);
        sigaction(sig, &sa, nullptr);
    }
}

} // namespace

int first_processor_of_ours()
{
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (sched_getaffinity(0, sizeof mine, &mine) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &mine))
                return cpu;
    return 0;
}

// The PID that names this run's folders: the hold's, where a hold started
// the runner, as the runner's own is its namespace's alone.
pid_t run_pid()
{
    const char* held = getenv(kHeldRunVariable);
    const long pid = held ? std::strtol(held, nullptr, 10) : 0;
    return pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : getpid();
}

namespace {
// In `folder`, what is named for a run whose PID no process has: a whole
// tree, or (a cgroup's folder, whose files cannot be removed) the folder
// and its groups, once its processes are gone and it is older than any
// case. The cgroups are the whole machine's, and a run in another PID
// namespace names its own for a PID that this one may not see: a case
// lasts seconds, and a group of an hour ago is no running case's.
enum class Stale { Tree, EmptyFolder };
constexpr time_t kCaseCgroupAge = 3600;
// A case's cgroup folder and the groups it made in it, one level down.
void remove_cgroup_folder(int at, const char* name)
{
    if (const int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        if (DIR* d = fdopendir(fd)) {
            while (const dirent* e = readdir(d))
                if (e->d_type == DT_DIR && std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    unlinkat(dirfd(d), e->d_name, AT_REMOVEDIR);
            closedir(d);
        } else {
            close(fd);
        }
    }
    unlinkat(at, name, AT_REMOVEDIR);
}
void remove_stale_in(const std::string& folder, Stale what)
{
    if (DIR* d = opendir(folder.c_str())) {
        while (const dirent* e = readdir(d)) {
            char* end = nullptr;
            if (std::strncmp(e->d_name, "a-test-", 7) != 0)
                continue;
            const long pid = std::strtol(e->d_name + 7, &end, 10);
            struct stat st {};
            if (end == e->d_name + 7 || *end != '.' || pid <= 0 || pid > INT_MAX ||
                fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != geteuid())
                continue;
            if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
                if (what == Stale::Tree)
                    remove_tree(dirfd(d), e->d_name);
                else if (st.st_mtime < time(nullptr) - kCaseCgroupAge)
                    remove_cgroup_folder(dirfd(d), e->d_name);
            }
        }
        closedir(d);
    }
}
} // namespace

void remove_stale_scratch()
{
    remove_stale_in(scratch_base(), Stale::Tree);
    for (const char* root : kCaseCgroupRoots)
        remove_stale_in(root, Stale::EmptyFolder);
}

TempDir::TempDir()
{
    const std::string base = scratch_base();
    prepare_scratch();
    // The run's PID in the name tells a later run whose folder it is.
    std::string templ = base + "/a-test-" + std::to_string(run_pid()) + ".XXXXXX";
    if (templ.size() >= PATH_MAX)
        throw std::runtime_error("TMPDIR is too long: " + base);
    const auto slot =
        std::find_if(std::begin(live_dirs), std::end(live_dirs), [](const LiveDir& d) { return !d.used; });
    if (slot == std::end(live_dirs))
        throw std::runtime_error("more scratch folders at once than a signal handler can remove");
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp " + templ + ": " + strerror(errno));
    path_ = templ;
    std::memcpy(slot->path, templ.c_str(), templ.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst); // the path before the flag
    slot->used = 1;
}

TempDir::~TempDir()
{
    remove_tree(AT_FDCWD, path_.c_str());
    for (LiveDir& d : live_dirs)
        if (d.used && path_ == d.path)
            d.used = 0;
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
