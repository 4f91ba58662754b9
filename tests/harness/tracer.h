// The tracer: follows a child started with Launch::traced through ptrace, from
// its stop after exec, and records the system calls that it makes.
#pragma once

#include "elf_file.h"
#include "launcher.h"

#include <csignal>
#include <cstddef>
#include <string>
#include <vector>

namespace spin {

// How a system call stop shows in the wait status, with PTRACE_O_TRACESYSGOOD.
inline constexpr int kSyscallStop = SIGTRAP | 0x80;

// The calls seen, by number; `error` is empty if the trace ended as asked.
struct Trace {
    std::vector<long long> calls;
    std::string error;
    bool at_breakpoint = false;
};

// Takes the stop after exec and sets the tracing options; "" or what failed.
std::string take_exec_stop(Child& s);

// Resumes a stopped tracee and records each call it enters, until it stops at
// `breakpoint` (an int3 there, so one past it), or a whole `quiet` window
// passes with no stop, or more than `most` calls come. A tracee stopped at
// the breakpoint is left stopped there; after a quiet window it runs on.
Trace follow(Child& s, std::optional<std::uint64_t> breakpoint, Clock::duration quiet, size_t most = 200);

// From the stop after exec to a whole quiet window without a call.
Trace trace_until_quiet(Child& s, Clock::duration quiet = kWindow);

// From the stop after exec to the first instruction of `at`, through a
// breakpoint that it then removes; the child is left stopped there.
Trace trace_to(Child& s, const Symbol& at);

std::string syscall_names(const std::vector<long long>& calls);

} // namespace spin
