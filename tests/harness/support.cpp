#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
// holds, following no link.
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

std::string scratch_base()
{
    const char* env = getenv("TMPDIR");
    return env && *env ? env : "/tmp";
}

// Once a run, unless a hold did so with the host's view: remove stale
// folders.
void prepare_scratch()
{
    static bool swept = false;
    if (swept)
        return;
    swept = true;
    if (!getenv(kHeldRunVariable))
        remove_stale_scratch();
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

unsigned long pid_namespace()
{
    struct stat st {};
    return stat("/proc/self/ns/pid", &st) == 0 ? static_cast<unsigned long>(st.st_ino) : 0;
}

std::string case_cgroup_prefix()
{
    const char* held = getenv(kHeldNamespaceVariable);
    const std::string ns = getenv(kHeldRunVariable) && held && *held ? held : std::to_string(pid_namespace());
    return "a-test-" + std::to_string(run_pid()) + ".pidns-" + ns + ".";
}

namespace {
// In `folder`, what is named for a run whose PID no process has (or, given
// `run`, for that run): a whole tree, or (a cgroup's folder, whose files
// cannot be removed) the folder and its groups, once its processes are
// gone. A cgroup's name says which PID namespace its PID counts in: one of
// another namespace (or of none it says) goes only once it is older than
// any case, as this namespace cannot tell whether its run is alive.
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
void remove_runs_in(const std::string& folder, Stale what, pid_t run = 0)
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
            bool ours = what == Stale::Tree;
            if (!ours && std::strncmp(end, ".pidns-", 7) == 0) {
                char* ns_end = nullptr;
                const unsigned long ns = std::strtoul(end + 7, &ns_end, 10);
                ours = ns_end != end + 7 && *ns_end == '.' && ns == pid_namespace();
            }
            if (run ? pid == run && ours : kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
                if (what == Stale::Tree)
                    remove_tree(dirfd(d), e->d_name);
                else if (ours || st.st_mtime < time(nullptr) - kCaseCgroupAge)
                    remove_cgroup_folder(dirfd(d), e->d_name);
            }
        }
        closedir(d);
    }
}
} // namespace

void remove_stale_scratch()
{
    remove_runs_in(scratch_base(), Stale::Tree);
    for (const char* root : kCaseCgroupRoots)
        remove_runs_in(root, Stale::EmptyFolder);
}

void remove_run_scratch(pid_t run)
{
    remove_runs_in(scratch_base(), Stale::Tree, run);
    for (const char* root : kCaseCgroupRoots)
        remove_runs_in(root, Stale::EmptyFolder, run);
}

TempDir::TempDir()
{
    const std::string base = scratch_base();
    prepare_scratch();
    // The run's PID in the name tells a later run, and the hold, whose folder it is.
    std::string templ = base + "/a-test-" + std::to_string(run_pid()) + ".XXXXXX";
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp " + templ + ": " + strerror(errno));
    path_ = templ;
}

TempDir::~TempDir()
{
    remove_tree(AT_FDCWD, path_.c_str());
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
