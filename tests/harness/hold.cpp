// The hold: runs a command (under ctest, each case's runner) in a PID
// namespace whose first process is the hold's own init. The kernel ends
// every process of a PID namespace when its first process ends, and no
// process can leave one, so whatever the build under test does (changes its
// user, clears its parent-death signal, forks and lets its first process
// end, starts a session of its own), nothing that the command started
// outlives the command, the hold, or a SIGKILL to the hold. The namespace
// comes with a mount namespace and a /proc of its own, so that the PIDs the
// runner is told are those that /proc shows it. For a user who is not root,
// a user namespace too, mapping only the user's own ids, each to itself:
// the command then runs with them and no capability, as it would without.
// The runner names its scratch folders and its cases' cgroups for the
// hold's PID, and once the command has ended, however it ended, the hold
// removes them: only a SIGKILL to the hold leaves them, for the next run's
// sweep.
//   a_hold COMMAND [ARGUMENT]...
//   a_hold --sweep    removes stale scratch folders, and only that (the
//                     scripts' one way to, with the host's view)
// Exits as the command did: its status, or 128 + the signal that ended it.
// Where the kernel refuses the namespaces, it runs nothing: a build under
// test would run unheld, and what it started could outlive the case. It
// says what was refused and exits kSkipStatus, which CTest counts as a
// skip; only a GoogleTest runner asked for its list of cases
// (--gtest_list_tests) runs.
// A hold within a hold sweeps no folder: its view of the PIDs is not the
// host's.
#include "checks.h"
#include "child.h"
#include "support.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
volatile pid_t forward_to = 0;

void forward(int sig)
{
    if (forward_to > 0)
        kill(forward_to, sig);
}

// The forwarded signals that were not ignored go to `to`; SIGCHLD at its
// default, so that the hold and its init can wait.
void take_signals()
{
    for (int sig : kForwarded) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        struct sigaction sa {};
        sa.sa_handler = forward;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
    signal(SIGCHLD, SIG_DFL);
}

int exit_status_for(int st)
{
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

struct InitSetup {
    char** command;
    bool chld_ignored; // as the hold inherited it, for the command
    bool map_ids;      // a user namespace, its ids mapped
    std::string uid_map, gid_map;
    int report;   // write end: a failed step's errno, or closed at the command's start
    int hold_end; // read end: EOF once the hold has gone
};

[[noreturn]] void exit_failed(const InitSetup& p, const char* step)
{
    const int err = errno;
    dprintf(p.report, "%s: %s", step, strerror(err));
    _exit(125);
}

// PID 1 of the namespace: sets it up, starts the command, reaps whatever
// comes to it, and ends with the command; the kernel then ends the rest.
[[noreturn]] void init(const InitSetup& p)
{
    // Ended with the hold: its death is this namespace's end.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        exit_failed(p, "parent-death signal");
    char byte;
    if (read(p.hold_end, &byte, 1) == 0)
        _exit(125); // the hold ended before the signal was set: EOF, where it would wait
    if (p.map_ids && !spin::map_runner_ids(p.uid_map.c_str(), p.gid_map.c_str()))
        exit_failed(p, "mapping the user's ids");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        exit_failed(p, "keeping its mounts private");
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        exit_failed(p, "mounting its own /proc");
    take_signals();
    const pid_t command = fork();
    if (command < 0)
        exit_failed(p, "fork");
    if (command == 0) {
        // exec sets the forwarding handlers back to the defaults.
        if (p.chld_ignored)
            signal(SIGCHLD, SIG_IGN);
        execvp(p.command[0], p.command);
        // The command's own failure, not the namespace's: no word to the hold.
        std::perror(p.command[0]);
        _exit(127);
    }
    forward_to = command;
    close(p.report);
    for (;;) {
        int st = 0;
        const pid_t r = wait(&st);
        if (r == command && (WIFEXITED(st) || WIFSIGNALED(st)))
            _exit(exit_status_for(st));
        if (r < 0 && errno != EINTR)
            _exit(125);
    }
}

bool lists_cases(int argc, char** argv)
{
    for (int i = 2; i < argc; ++i)
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0)
            return true;
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: a_hold COMMAND [ARGUMENT]...\n");
        return 2;
    }
    // With the host's view, which the runner will not have.
    if (!getenv(spin::kHeldRunVariable))
        spin::remove_stale_scratch();
    if (argc == 2 && std::strcmp(argv[1], "--sweep") == 0)
        return 0;
    setenv(spin::kHeldRunVariable, std::to_string(getpid()).c_str(), 1);
    setenv(spin::kHeldNamespaceVariable, std::to_string(spin::pid_namespace()).c_str(), 1);

    struct sigaction chld {};
    sigaction(SIGCHLD, nullptr, &chld);
    int report[2], alive[2];
    if (pipe2(report, O_CLOEXEC) != 0 || pipe2(alive, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("a_hold: pipe");
        return 125;
    }
    const bool map_ids = geteuid() != 0;
    const InitSetup plan{argv + 1,
                         chld.sa_handler == SIG_IGN,
                         map_ids,
                         spin::map_of_itself(geteuid()),
                         spin::map_of_itself(getegid()),
                         report[1],
                         alive[0]};
    take_signals();
    const unsigned long flags = CLONE_NEWPID | CLONE_NEWNS | (map_ids ? CLONE_NEWUSER : 0UL);
    const pid_t first = static_cast<pid_t>(syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
    std::string refused;
    if (first < 0)
        refused = std::string("a PID namespace: ") + strerror(errno);
    if (first == 0) {
        close(alive[1]);
        init(plan);
    }
    close(report[1]);
    close(alive[0]);
    forward_to = first;
    if (first > 0) {
        // Its word: a step it could not take, or nothing once the command runs.
        char why[256] = {};
        ssize_t n;
        while ((n = read(report[0], why, sizeof why - 1)) < 0 && errno == EINTR) {
        }
        if (n > 0)
            refused = why;
    }
    close(report[0]);
    int st = 0;
    while (first > 0 && waitpid(first, &st, 0) < 0 && errno == EINTR) {
    }
    // All it held has ended (the namespace's processes end before its first
    // one is reaped): their scratch goes with them, however they ended.
    if (first > 0)
        spin::remove_run_scratch(getpid());
    if (!refused.empty()) {
        // CTest's discovery asks the runner for its list of cases through the
        // hold too: a list starts nothing, and runs as it is.
        if (lists_cases(argc, argv)) {
            close(alive[1]);
            unsetenv(spin::kHeldRunVariable);
            unsetenv(spin::kHeldNamespaceVariable);
            execvp(argv[1], argv + 1);
            std::perror(argv[1]);
            return 127;
        }
        std::printf("SKIPPED: %s: a_hold: the kernel refused %s, which holds what %s starts\n",
                    spin::key(spin::Skip::refused),
                    refused.c_str(),
                    argv[1]);
        return spin::kSkipStatus;
    }
    return exit_status_for(st);
}
