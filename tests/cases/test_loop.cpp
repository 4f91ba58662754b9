// The loop itself, instruction by instruction: single-stepped under ptrace,
// every instruction `main` runs must be one this file knows to be harmless,
// an allow-list, so that whatever a careless edit brings in fails, named by
// its bytes and address, even an instruction nobody thought to forbid.
//
// The instructions that repeat, the loop, may only be unconditional direct
// jumps and the no-ops a compiler pads with: no condition is tested, no
// counter kept, no memory read or written. Every build we know of makes it
// exactly one jump to itself.
//
// Before the loop, from main's first instruction, only what a compiler puts
// in a prologue may run: frame set-up (push %rbp, mov %rsp,%rbp, a stack
// adjustment), endbr64 where control-flow protection is on, a stack
// protector's canary (loaded from %fs:0x28, stored in the frame, its register
// cleared) and, at -O0, the slot for the return value. None of them reads
// argc, argv or the environment, tests anything or calls anything.
#include "case.h"

#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iomanip>
#include <map>
#include <sstream>

using namespace spin;

namespace {

constexpr int kSteps = 3000;
constexpr size_t kMostInLoop = 8;
constexpr size_t kMostInPrologue = 10;

enum class Kind { Jump, NoOp, Prologue };

struct Decoded {
    const char* name;
    Kind kind{};
    size_t length{};
    std::optional<std::uint64_t> target{}; // a jump's
};

// A prologue's instructions, byte for byte; "??" is any byte (a frame offset
// or a stack adjustment).
struct Pattern {
    const char* name;
    const char* bytes{};
};
constexpr Pattern kPrologue[] = {
    {.name = "endbr64", .bytes = "f3 0f 1e fa"},
    {.name = "push %rbp", .bytes = "55"},
    {.name = "mov %rsp,%rbp", .bytes = "48 89 e5"},
    {.name = "sub $imm8,%rsp", .bytes = "48 83 ec ??"},
    {.name = "sub $imm32,%rsp", .bytes = "48 81 ec ?? ?? ?? ??"},
    {.name = "mov %fs:0x28,%rax (the canary)", .bytes = "64 48 8b 04 25 28 00 00 00"},
    {.name = "mov %rax,disp8(%rbp) (the canary's slot)", .bytes = "48 89 45 ??"},
    {.name = "mov %rax,disp8(%rsp) (the canary's slot)", .bytes = "48 89 44 24 ??"},
    {.name = "xor %eax,%eax (the canary's register cleared)", .bytes = "31 c0"},
    {.name = "movl $0,disp8(%rbp) (the return value's slot)", .bytes = "c7 45 ?? 00 00 00 00"},
};

bool matches(const unsigned char* b, const char* pattern, size_t& length)
{
    std::istringstream in(pattern);
    length = 0;
    for (std::string byte; in >> byte; ++length)
        if (byte != "??" && b[length] != std::stoul(byte, nullptr, 16))
            return false;
    return true;
}

// The length of a ModRM operand from its ModRM byte on, for the no-op
// `0f 1f /0`, whose operand is never accessed.
size_t modrm_length(const unsigned char* m)
{
    const unsigned mod = m[0] >> 6, rm = m[0] & 7;
    size_t n = 1;
    if (mod != 3 && rm == 4)
        n += 1; // SIB
    if (mod == 1)
        n += 1;
    else if (mod == 2 || (mod == 0 && rm == 5) || (mod == 0 && rm == 4 && (m[1] & 7) == 5))
        n += 4;
    return n;
}

// What the instruction at `rip` is, if it is one of the few allowed; anything
// else, however harmless, is nothing.
std::optional<Decoded> decode(const unsigned char* b, std::uint64_t rip)
{
    if (b[0] == 0xeb)
        return Decoded{"jmp rel8", Kind::Jump, 2, rip + 2 + static_cast<std::int8_t>(b[1])};
    if (b[0] == 0xe9) {
        std::int32_t rel;
        std::memcpy(&rel, b + 1, sizeof rel);
        return Decoded{"jmp rel32", Kind::Jump, 5, rip + 5 + static_cast<std::int64_t>(rel)};
    }
    // Padding: operand-size and cs prefixes, then nop or nopl/nopw.
    size_t i = 0;
    while (i < 8 && (b[i] == 0x66 || b[i] == 0x2e))
        ++i;
    if (b[i] == 0x90 && (i == 0 || b[i - 1] == 0x66))
        return Decoded{"nop", Kind::NoOp, i + 1, std::nullopt};
    if (b[i] == 0x0f && b[i + 1] == 0x1f && ((b[i + 2] >> 3) & 7) == 0)
        return Decoded{"nopl", Kind::NoOp, i + 2 + modrm_length(b + i + 2), std::nullopt};
    for (const Pattern& p : kPrologue) {
        size_t length = 0;
        if (matches(b, p.bytes, length))
            return Decoded{p.name, Kind::Prologue, length, std::nullopt};
    }
    return std::nullopt;
}

std::string hex(const unsigned char* b, size_t n)
{
    std::ostringstream out;
    for (size_t i = 0; i < n; ++i)
        out << (i ? " " : "") << std::hex << std::setw(2) << std::setfill('0') << unsigned(b[i]);
    return out.str();
}

std::string at(std::uint64_t rip)
{
    std::ostringstream out;
    out << "0x" << std::hex << rip;
    return out.str();
}

// The general registers; rip and the flags are left out.
std::vector<unsigned long long> general(const user_regs_struct& r)
{
    return {
        r.rax, r.rbx, r.rcx, r.rdx, r.rsi, r.rdi, r.rbp, r.rsp, r.r8, r.r9, r.r10, r.r11, r.r12, r.r13, r.r14, r.r15};
}

struct Executed {
    std::uint64_t rip{};
    Decoded what{};
};

// Traced `s`, stopped at main's first instruction, or once it has spun a
// while; "" or what went wrong.
std::string stop_in_main(Child& s, const Symbol& main_fn, bool at_main)
{
    if (at_main)
        return trace_to(s, main_fn).error;
    if (std::string why = take_exec_stop(s); !why.empty())
        return why;
    if (ptrace(PTRACE_CONT, s.pid(), nullptr, nullptr) != 0)
        return std::string("PTRACE_CONT: ") + strerror(errno);
    if (const auto running = s.wait_for(0, kWindow))
        return "it " + describe(running);
    s.signal(SIGSTOP);
    const auto stop = s.wait_end();
    return stop && WIFSTOPPED(*stop) && WSTOPSIG(*stop) == SIGSTOP ? "" : "it " + describe(stop);
}

// kSteps instructions of a stopped `s`, one at a time, each decoded into
// `run`: "", or the first that left main, was not where the last one said
// it would go, is not allowed, or found a register other than the last pass
// did there.
std::string step_through(Child& s, const Symbol& main_fn, std::vector<Executed>& run)
{
    const pid_t pid = s.pid();
    std::map<unsigned long long, std::vector<unsigned long long>> first_pass; // registers, by rip
    std::optional<std::uint64_t> expected_rip;
    for (int step = 0; step < kSteps; ++step) {
        user_regs_struct r{};
        if (ptrace(PTRACE_GETREGS, pid, nullptr, &r) != 0)
            return std::string("PTRACE_GETREGS: ") + strerror(errno);
        if (r.rip < main_fn.address || r.rip >= main_fn.address + std::max<std::uint64_t>(main_fn.size, 1))
            return "step " + std::to_string(step) + " left main, at " + at(r.rip);
        // Each instruction's length and target were read right, or the next
        // is not where they said.
        if (expected_rip && r.rip != *expected_rip)
            return std::string("after ") + run.back().what.name + " at " + at(run.back().rip) + ", it went to " +
                   at(r.rip);

        unsigned char bytes[24];
        for (size_t i = 0; i < sizeof bytes; i += sizeof(long)) {
            errno = 0;
            const long word = ptrace(PTRACE_PEEKTEXT, pid, reinterpret_cast<void*>(r.rip + i), nullptr);
            if (errno != 0)
                return std::string("PTRACE_PEEKTEXT: ") + strerror(errno);
            std::memcpy(bytes + i, &word, sizeof word);
        }
        const auto what = decode(bytes, r.rip);
        if (!what)
            return "main runs an instruction that is neither a jump, a no-op nor a prologue's, at " + at(r.rip) + ": " +
                   hex(bytes, 16) + " ...";
        run.push_back({r.rip, *what});
        expected_rip = what->target ? *what->target : r.rip + what->length;

        // Past the prologue, every pass must find the registers as the first did.
        const auto [known, fresh] = first_pass.try_emplace(r.rip, general(r));
        if (!fresh && known->second != general(r))
            return "a register changed between passes at " + at(r.rip);

        if (ptrace(PTRACE_SINGLESTEP, pid, nullptr, nullptr) != 0)
            return std::string("PTRACE_SINGLESTEP: ") + strerror(errno);
        const auto st = s.wait_step();
        if (!(st && WIFSTOPPED(*st) && WSTOPSIG(*st) == SIGTRAP))
            return "step " + std::to_string(step) + ": it " + describe(st);
    }
    return "";
}

// Where the loop begins: at the first instruction that ran twice (what ran
// before it is the way in); run.size() where none did. `distinct`: how many
// instructions ran, each counted once.
size_t loop_start_in(const std::vector<Executed>& run, size_t& distinct)
{
    std::map<std::uint64_t, size_t> first_seen;
    size_t loop_start = run.size();
    for (size_t i = 0; i < run.size() && loop_start == run.size(); ++i) {
        const auto [seen, fresh] = first_seen.try_emplace(run[i].rip, i);
        if (!fresh)
            loop_start = seen->second;
    }
    distinct = first_seen.size();
    return loop_start;
}

struct Start {
    const char* name;
    bool at_main{}; // from main's first instruction, or once it has spun a while
};

class Loop : public ::testing::TestWithParam<Start> {};

TEST_P(Loop, HoldsOnlyJumpsAndNoOpsAfterAPrologue)
{
    std::optional<Symbol> main_fn;
    std::optional<Child> traced;
    SKIP_IF(traced_with_main(Launch{}, traced, main_fn));
    Child& s = *traced;
    ASSERT_TRUE(s.started()) << s.error();
    ASSERT_EQ(stop_in_main(s, *main_fn, GetParam().at_main), "");

    std::vector<Executed> run;
    ASSERT_EQ(step_through(s, *main_fn, run), "");

    size_t distinct = 0;
    const size_t loop_start = loop_start_in(run, distinct);
    ASSERT_LT(loop_start, run.size()) << "no instruction ran twice in " << kSteps << " steps";
    ASSERT_LE(distinct - loop_start, kMostInLoop) << "main runs more than a tight loop";
    for (size_t i = loop_start; i < run.size(); ++i) {
        EXPECT_NE(run[i].what.kind, Kind::Prologue)
            << "the loop holds " << run[i].what.name << " at " << at(run[i].rip) << ", which works on memory";
        if (run[i].what.kind == Kind::Prologue)
            break;
    }
    if (!GetParam().at_main) {
        EXPECT_EQ(loop_start, 0U) << "stopped while it spun, it ran " << loop_start << " instructions before the loop";
    }
    EXPECT_LE(loop_start, kMostInPrologue) << "main runs more before its loop than a prologue";
}

INSTANTIATE_TEST_SUITE_P(Loop, Loop,
                         ::testing::Values(Start{.name = "FromMainsFirstInstruction", .at_main = true},
                                           Start{.name = "OnceItHasSpunAWhile", .at_main = false}),
                         case_name<Start>);

// The decoder itself, on the encodings the compilers give and on near misses
// that must not pass for them.
struct Encoding {
    const char* name;
    std::vector<unsigned char> bytes{};
    std::optional<Kind> kind{}; // nothing: not allowed
    size_t length{};
};

class Decoder : public ::testing::TestWithParam<Encoding> {};

TEST_P(Decoder, KnowsOnlyTheAllowed)
{
    std::vector<unsigned char> b = GetParam().bytes;
    b.resize(24, 0xcc);
    const auto d = decode(b.data(), 0x1000);
    ASSERT_EQ(d.has_value(), GetParam().kind.has_value()) << (d ? d->name : "nothing");
    if (d) {
        EXPECT_EQ(d->kind, *GetParam().kind) << d->name;
        EXPECT_EQ(d->length, GetParam().length) << d->name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Loop, Decoder,
    ::testing::Values(
        Encoding{.name = "JmpToItself", .bytes = {0xeb, 0xfe}, .kind = Kind::Jump, .length = 2},
        Encoding{.name = "JmpRel32", .bytes = {0xe9, 0xfb, 0xff, 0xff, 0xff}, .kind = Kind::Jump, .length = 5},
        Encoding{.name = "Nop", .bytes = {0x90}, .kind = Kind::NoOp, .length = 1},
        Encoding{.name = "XchgAxAx", .bytes = {0x66, 0x90}, .kind = Kind::NoOp, .length = 2},
        Encoding{.name = "NoplRax", .bytes = {0x0f, 0x1f, 0x00}, .kind = Kind::NoOp, .length = 3},
        Encoding{.name = "NoplDisp8", .bytes = {0x0f, 0x1f, 0x40, 0x00}, .kind = Kind::NoOp, .length = 4},
        Encoding{.name = "NoplSib", .bytes = {0x0f, 0x1f, 0x44, 0x00, 0x00}, .kind = Kind::NoOp, .length = 5},
        Encoding{.name = "NoplDisp32", .bytes = {0x0f, 0x1f, 0x80, 0, 0, 0, 0}, .kind = Kind::NoOp, .length = 7},
        Encoding{
            .name = "CsNopw", .bytes = {0x66, 0x2e, 0x0f, 0x1f, 0x84, 0, 0, 0, 0, 0}, .kind = Kind::NoOp, .length = 10},
        Encoding{.name = "Endbr64", .bytes = {0xf3, 0x0f, 0x1e, 0xfa}, .kind = Kind::Prologue, .length = 4},
        Encoding{.name = "Canary",
                 .bytes = {0x64, 0x48, 0x8b, 0x04, 0x25, 0x28, 0, 0, 0},
                 .kind = Kind::Prologue,
                 .length = 9},
        Encoding{.name = "Pause", .bytes = {0xf3, 0x90}}, Encoding{.name = "Jne", .bytes = {0x75, 0xfe}},
        Encoding{.name = "JmpIndirect", .bytes = {0xff, 0xe0}}, Encoding{.name = "Call", .bytes = {0xe8, 0, 0, 0, 0}},
        Encoding{.name = "Syscall", .bytes = {0x0f, 0x05}},
        Encoding{.name = "StoreToMemory", .bytes = {0xc7, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}},
        Encoding{.name = "CmpArgc", .bytes = {0x83, 0xff, 0x01}},
        Encoding{.name = "SpillArgc", .bytes = {0x89, 0x7d, 0xfc}},
        Encoding{.name = "Lfence", .bytes = {0x0f, 0xae, 0xe8}},
        Encoding{.name = "NoplWithReg1", .bytes = {0x0f, 0x1f, 0x08}},
        Encoding{.name = "Rdtsc", .bytes = {0x0f, 0x31}}),
    case_name<Encoding>);

} // namespace
