// A program that tries the ways out of a hold that a wrong build could take,
// for the hold's own case: it starts a copy that spins after it has
//   user                     taken the user and group 65534 (as root; others may not)
//   effective-group          taken the effective group 65534 alone (as root)
//   no-parent-death-signal   cleared its parent-death signal
//   session                  made a session of its own
//   pid-namespace            started in a PID namespace of its own (with a
//                            user namespace of its own where it is not root)
//   fork                     seen its first process end (on SIGUSR1)
// and then spins itself, or with "exit STATUS" exits so on SIGUSR1 (which the
// copy ignores), as a case that passed or failed would, leaving the copy
// spinning.
//   a_escape MODE [exit STATUS]
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void spin()
{
    for (;;)
        asm volatile("");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const char* mode = argv[1];
    const bool exits = argc == 4 && std::strcmp(argv[2], "exit") == 0;
    sigset_t go;
    sigemptyset(&go);
    sigaddset(&go, SIGUSR1);
    sigprocmask(SIG_BLOCK, &go, nullptr);
    // The namespace is for the copy, the next child: unshare makes none for
    // the caller itself.
    if (std::strcmp(mode, "pid-namespace") == 0 && unshare(CLONE_NEWPID) != 0 &&
        (unshare(CLONE_NEWUSER) != 0 || unshare(CLONE_NEWPID) != 0))
        return 3;
    if (fork() == 0) {
        signal(SIGUSR1, SIG_IGN);
        if (std::strcmp(mode, "user") == 0) {
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
                return 3;
        } else if (std::strcmp(mode, "effective-group") == 0) {
            if (geteuid() == 0 && setegid(65534) != 0)
                return 3;
        } else if (std::strcmp(mode, "pid-namespace") == 0) {
            // PID 1 of its namespace: the kernel gives it no signal it has no
            // handler for, so only the namespace's end can end it.
        } else if (std::strcmp(mode, "no-parent-death-signal") == 0) {
            prctl(PR_SET_PDEATHSIG, 0);
        } else if (std::strcmp(mode, "session") == 0) {
            setsid();
        } else if (std::strcmp(mode, "fork") != 0) {
            return 2;
        }
        spin();
    }
    if (exits || std::strcmp(mode, "fork") == 0) {
        int sig = 0;
        sigwait(&go, &sig);
        return exits ? std::atoi(argv[3]) : 0;
    }
    spin();
}
