/*
 * Drives a stopped child through ptrace from one system call stop to the next and collects the
 * numbers of the calls it enters. Both public traces first take the stop after exec, which must
 * come before anything else, then run the shared loop in follow(). One lets it end by silence, the
 * other plants an int3 and ends there. Failures travel as text in Trace::error, along with the
 * calls seen so far once the loop has begun.
 */
#include "tracer.h"

#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace spin {

namespace {

// Reads errno, so it must be called before anything else can change it.
std::string failed(const char* what)
{
    return std::string(what) + ": " + strerror(errno);
}

} // namespace

std::string take_exec_stop(Child& s)
{
    const auto exec_stop = s.wait_end();
    if (!exec_stop || !WIFSTOPPED(*exec_stop) || WSTOPSIG(*exec_stop) != SIGTRAP)
        return "expected the stop after exec, but it " + describe(exec_stop);
    // TRACESYSGOOD marks system call stops with 0x80, which tells them from the plain SIGTRAP of a
    // breakpoint. EXITKILL has the kernel kill the tracee if the tracer exits.
    if (ptrace(PTRACE_SETOPTIONS, s.pid(), nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0)
        return failed("PTRACE_SETOPTIONS");
    return "";
}

Trace follow(Child& s, std::optional<std::uint64_t> breakpoint, Clock::duration quiet, size_t most)
{
    Trace t;
    // Syscall stops alternate entry and exit; the tracee is stopped outside a
    // call, so the next one is an entry.
    bool entry = true;
    // The quiet window starts anew at each stop, so a tracee that calls steadily would never let
    // it run out. This deadline and `most` bound that case.
    const auto give_up = Clock::now() + kPatience;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, s.pid(), nullptr, nullptr) != 0) {
            t.error = failed("PTRACE_SYSCALL");
            return t;
        }
        const auto st = s.wait_for(0, quiet);
        // No stop in the whole window: the trace ends without an error, and the caller decides
        // whether that is what it wanted.
        if (!st)
            return t;
        user_regs_struct regs{};
        // Registers can be read only from a stopped tracee; one that has exited or been killed
        // goes on to the error branch below.
        if (WIFSTOPPED(*st) && ptrace(PTRACE_GETREGS, s.pid(), nullptr, &regs) != 0) {
            t.error = failed("PTRACE_GETREGS");
            return t;
        }
        if (WIFSTOPPED(*st) && WSTOPSIG(*st) == kSyscallStop) {
            // The number comes from orig_rax, as the kernel uses rax for the result. Exit stops
            // are skipped, or each call would be counted twice.
            if (entry)
                t.calls.push_back(static_cast<long long>(regs.orig_rax));
            entry = !entry;
        } else if (breakpoint && WIFSTOPPED(*st) && WSTOPSIG(*st) == SIGTRAP && regs.rip == *breakpoint + 1) {
            t.at_breakpoint = true;
            return t;
        } else {
            // Any other stop, such as a signal's, or the end of the process is an error; the
            // signal is not passed on.
            t.error = "after the calls" + syscall_names(t.calls) + ", it " + describe(st);
            return t;
        }
        // With `most` at 200, the 201st recorded call ends the trace.
        if (t.calls.size() > most || Clock::now() > give_up) {
            t.error = "system calls keep coming:" + syscall_names(t.calls);
            return t;
        }
    }
}

Trace trace_until_quiet(Child& s, Clock::duration quiet)
{
    if (std::string e = take_exec_stop(s); !e.empty())
        return Trace{{}, e};
    return follow(s, std::nullopt, quiet);
}

Trace trace_to(Child& s, const Symbol& at)
{
    if (std::string e = take_exec_stop(s); !e.empty())
        return Trace{{}, e};
    const pid_t pid = s.pid();
    void* const where = reinterpret_cast<void*>(at.address);
    // PEEKTEXT returns the word itself, and -1 may be a valid one, so only errno, cleared first,
    // can tell a failure.
    errno = 0;
    const long original = ptrace(PTRACE_PEEKTEXT, pid, where, nullptr);
    if (errno != 0)
        return Trace{{}, failed("PTRACE_PEEKTEXT")};
    // x86-64 is little-endian, so the word's lowest byte is the one at the address: a word ending
    // in 0x3355 becomes one ending in 0x33cc, and the bytes after it stay as they were.
    const long int3 = static_cast<long>((static_cast<unsigned long>(original) & ~0xffUL) | 0xccUL);
    if (ptrace(PTRACE_POKETEXT, pid, where, int3) != 0)
        return Trace{{}, failed("PTRACE_POKETEXT")};

    Trace t = follow(s, at.address, kPatience);
    // follow() reports silence as success, but here it means that the breakpoint was never hit.
    if (t.error.empty() && !t.at_breakpoint)
        t.error = "it did not reach the breakpoint within " + std::to_string(kPatience.count()) + " s";
    if (!t.error.empty())
        return t;
    user_regs_struct regs{};
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) {
        t.error = failed("PTRACE_GETREGS");
        return t;
    }
    // Steps back over the int3, so that with the original word restored the child would execute
    // that instruction from its start.
    regs.rip = at.address;
    if (ptrace(PTRACE_POKETEXT, pid, where, original) != 0 || ptrace(PTRACE_SETREGS, pid, nullptr, &regs) != 0)
        t.error = failed("removing the breakpoint");
    return t;
}

// Puts a space before each name, so the result joins straight onto a message and is empty for no
// calls. A number that the table lacks is written as '#' and the number, such as " #999".
std::string syscall_names(const std::vector<long long>& calls)
{
    static const std::pair<long long, const char*> known[] = {
        {SYS_read, "read"},
        {SYS_write, "write"},
        {SYS_mmap, "mmap"},
        {SYS_mprotect, "mprotect"},
        {SYS_munmap, "munmap"},
        {SYS_brk, "brk"},
        {SYS_rt_sigaction, "rt_sigaction"},
        {SYS_rt_sigprocmask, "rt_sigprocmask"},
        {SYS_sched_yield, "sched_yield"},
        {SYS_nanosleep, "nanosleep"},
        {SYS_readlink, "readlink"},
        {SYS_readlinkat, "readlinkat"},
        {SYS_arch_prctl, "arch_prctl"},
        {SYS_set_tid_address, "set_tid_address"},
        {SYS_set_robust_list, "set_robust_list"},
        {SYS_prlimit64, "prlimit64"},
        {SYS_getrandom, "getrandom"},
        {SYS_rseq, "rseq"},
        {SYS_exit, "exit"},
        {SYS_exit_group, "exit_group"},
        {SYS_open, "open"},
        {SYS_openat, "openat"},
        {SYS_close, "close"},
        {SYS_alarm, "alarm"},
        {SYS_umask, "umask"},
        {SYS_prctl, "prctl"},
        {SYS_setpriority, "setpriority"},
        {SYS_clock_nanosleep, "clock_nanosleep"},
        {SYS_getppid, "getppid"},
        {SYS_ioctl, "ioctl"},
        {SYS_fstat, "fstat"},
        {SYS_newfstatat, "newfstatat"},
        {SYS_setrlimit, "setrlimit"},
        {SYS_sched_setaffinity, "sched_setaffinity"},
        {SYS_setsid, "setsid"},
        {SYS_setpgid, "setpgid"},
        {SYS_chdir, "chdir"},
        {SYS_fcntl, "fcntl"},
        {SYS_dup2, "dup2"},
        {SYS_ioprio_set, "ioprio_set"},
        {SYS_personality, "personality"},
        {SYS_madvise, "madvise"},
    };
    std::string out;
    for (auto c : calls) {
        out += ' ';
        const auto* k = std::find_if(std::begin(known), std::end(known), [c](const auto& e) { return e.first == c; });
        if (k != std::end(known)) {
            out += k->second;
        } else {
            out += '#';
            out += std::to_string(c);
        }
    }
    return out;
}

} // namespace spin
