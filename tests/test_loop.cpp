// The loop itself, instruction by instruction: single-stepped under ptrace,
// it runs a few instructions of `main` over and over, changes no register
// from one pass to the next (a counter or a clock read would), and holds no
// system call, interrupt, halt or pause hint.
#include "checks.h"

#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <set>

using namespace spin;

namespace {

constexpr int kSteps = 3000;
constexpr size_t kMostInstructions = 8; // main's prologue and the loop

// The general registers; rip and the flags are left out.
std::vector<unsigned long long> general(const user_regs_struct& r)
{
    return {r.rax, r.rbx, r.rcx, r.rdx, r.rsi, r.rdi, r.rbp, r.rsp,
            r.r8,  r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15};
}

// What the instruction starting with these bytes is, if it is one the loop
// must not hold; legacy prefixes are skipped.
const char* forbidden(const unsigned char* b)
{
    size_t i = 0;
    while (i < 4 && (b[i] == 0x66 || b[i] == 0x67 || b[i] == 0xf2 || b[i] == 0x2e || b[i] == 0x3e ||
                     (b[i] == 0xf3 && b[i + 1] != 0x90)))
        ++i;
    while (i < 5 && (b[i] & 0xf0) == 0x40) // REX
        ++i;
    const unsigned char op = b[i], next = b[i + 1];
    if (op == 0xf3 && next == 0x90)
        return "pause";
    if (op == 0x0f && next == 0x05)
        return "syscall";
    if (op == 0x0f && next == 0x34)
        return "sysenter";
    if (op == 0x0f && next == 0x31)
        return "rdtsc";
    if (op == 0x0f && next == 0x01 && b[i + 2] == 0xf9)
        return "rdtscp";
    if (op == 0xcd || op == 0xcc || op == 0xce || op == 0xf1)
        return "int";
    if (op == 0xf4)
        return "hlt";
    return nullptr;
}

struct Start {
    const char* name;
    bool at_main; // from main's first instruction, or once it has spun a while
};

class Loop : public ::testing::TestWithParam<Start> {};

TEST_P(Loop, IsEmptyAndStaysInMain)
{
    std::optional<Symbol> main_fn;
    std::optional<Spinner> traced;
    NEEDS(traced_with_main(Launch{}, traced, main_fn));
    Spinner& s = *traced;
    ASSERT_TRUE(s.started()) << s.error();
    const pid_t pid = s.pid();

    if (GetParam().at_main) {
        const Trace t = trace_to(s, *main_fn);
        ASSERT_EQ(t.error, "");
    } else {
        ASSERT_EQ(take_exec_stop(s), "");
        ASSERT_EQ(ptrace(PTRACE_CONT, pid, nullptr, nullptr), 0) << strerror(errno);
        const auto running = s.wait_for(0, kWindow);
        ASSERT_FALSE(running) << "it " << describe(running);
        s.signal(SIGSTOP);
        const auto stop = s.wait_end();
        ASSERT_TRUE(stop && WIFSTOPPED(*stop) && WSTOPSIG(*stop) == SIGSTOP) << "it " << describe(stop);
    }

    std::map<unsigned long long, std::vector<unsigned long long>> first_pass; // by rip
    for (int step = 0; step < kSteps; ++step) {
        user_regs_struct r{};
        ASSERT_EQ(ptrace(PTRACE_GETREGS, pid, nullptr, &r), 0) << strerror(errno);
        ASSERT_GE(r.rip, main_fn->address) << "step " << step << " left main";
        ASSERT_LT(r.rip, main_fn->address + std::max<std::uint64_t>(main_fn->size, 1))
            << "step " << step << " left main";

        unsigned char bytes[16];
        for (size_t at = 0; at < sizeof bytes; at += sizeof(long)) {
            errno = 0;
            const long word = ptrace(PTRACE_PEEKTEXT, pid, reinterpret_cast<void*>(r.rip + at), nullptr);
            ASSERT_EQ(errno, 0) << strerror(errno);
            std::memcpy(bytes + at, &word, sizeof word);
        }
        const char* bad = forbidden(bytes);
        ASSERT_EQ(bad, nullptr) << "main holds " << bad << " at 0x" << std::hex << r.rip;

        const auto [known, fresh] = first_pass.try_emplace(r.rip, general(r));
        // Past the prologue, every pass must find the registers as the first did.
        if (!fresh) {
            ASSERT_EQ(known->second, general(r)) << "a register changed between passes at 0x" << std::hex << r.rip;
        }
        ASSERT_LE(first_pass.size(), kMostInstructions) << "main runs more than a tight loop";

        ASSERT_EQ(ptrace(PTRACE_SINGLESTEP, pid, nullptr, nullptr), 0) << strerror(errno);
        const auto st = s.wait_step();
        ASSERT_TRUE(st && WIFSTOPPED(*st) && WSTOPSIG(*st) == SIGTRAP) << "step " << step << ": it " << describe(st);
    }
}

INSTANTIATE_TEST_SUITE_P(Loop, Loop,
                         ::testing::Values(Start{"FromMainsFirstInstruction", true},
                                           Start{"OnceItHasSpunAWhile", false}),
                         case_name<Start>);

} // namespace
