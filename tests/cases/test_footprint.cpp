// What `a` holds in memory is what the C library's start-up gives every
// process, and no more. Stopped at the first instruction of main, its memory
// map and memory figures are those of an empty main built and linked as it
// is; once it has spun a while, they have not grown. A static reservation,
// an initialiser that touches memory, a deep stack: each would show here,
// though none of them makes a system call.
#include "case.h"
#include "conditions.h"

#include <sys/ptrace.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

using namespace spin;

namespace {

constexpr long long kPageKb = 4;

struct Allowance {
    long long kb{};
    const char* why{};
};

// Both start from paths of the same length, with the same arguments and no
// address space randomisation, so that exec lays out their stacks alike:
// only the code may differ.
constexpr const char* kCode = "the two differ by a few bytes of code (a's main and an empty one, or the compile "
                              "options of their one unit), which may carry a segment across a page";

// How far a region of a's may differ in size from the empty main's, by its
// name; every other region must be the same size.
const std::map<std::string, Allowance> kRegionSlack = {
    {"<executable>", {.kb = kPageKb, .why = kCode}},
};

// The figures that count resident pages are compared less the executable's
// file pages (executable_pages()): which of those a process has mapped is
// the page cache's, not the program's, and moves by whole folios from run
// to run of one program on a busy machine. What the program decides (its
// regions, the pages it writes, its stack) compares as it is.
const std::set<std::string> kLessFile = {"VmRSS", "RssFile", "RssShmem"};

// How far each figure of status may differ, in kB. A figure missing here must
// be equal; one that this kernel does not show is not compared.
const std::map<std::string, Allowance> kFigureSlack = {
    {"VmPeak", {.kb = kPageKb, .why = kCode}},
    {"VmSize", {.kb = kPageKb, .why = kCode}},
    {"VmData", {.kb = 0, .why = "its data, heap and anonymous memory: neither has any of its own"}},
    {"VmStk", {.kb = 0, .why = "the same stack, as above"}},
    {"VmExe", {.kb = kPageKb, .why = kCode}},
    {"VmLib", {.kb = 0, .why = "static: no library"}},
    {"VmRSS", {.kb = 0, .why = "what is left is its own and the vdso's, as in RssAnon and RssFile"}},
    {"RssAnon", {.kb = 0, .why = "the same stack, data and heap touched"}},
    {"RssFile", {.kb = 0, .why = "what is left is the vdso's"}},
    {"RssShmem", {.kb = 0, .why = "no shared memory"}},
    {"VmPTE", {.kb = 0, .why = "the same regions at the same places"}},
    {"VmLck", {.kb = 0, .why = "nothing locked"}},
    {"VmPin", {.kb = 0, .why = "nothing pinned"}},
    {"VmSwap", {.kb = 0, .why = "nothing swapped: the figures above would not compare"}},
};

struct Figures {
    std::optional<std::vector<Region>> maps{};
    std::map<std::string, std::optional<long long>> kb{}; // each figure of kFigureSlack
};

Figures footprint(pid_t pid)
{
    Figures f;
    f.maps = proc_maps(pid);
    const auto exe = read_link(pid, "exe");
    if (f.maps) {
        for (Region& r : *f.maps)
            if (exe && r.name == *exe)
                r.name = "<executable>";
    }
    const auto status = proc_status_fields(pid);
    for (const auto& [name, slack] : kFigureSlack) {
        std::optional<long long> v;
        if (status) {
            const auto it = status->find(name);
            // "NNN kB"
            if (it != status->end() && it->second.size() > 3 &&
                it->second.compare(it->second.size() - 3, 3, " kB") == 0)
                v = std::atoll(it->second.c_str());
        }
        f.kb[name] = v;
    }
    // Stopped or spinning, it faults in nothing between the two reads.
    const auto file = executable_pages(pid);
    for (const std::string& name : kLessFile) {
        auto& v = f.kb[name];
        if (!file)
            v.reset();
        else if (v && (name == "VmRSS" || name == (file->shmem ? "RssShmem" : "RssFile")))
            *v -= static_cast<long long>(file->kb);
    }
    return f;
}

std::string listed(const std::vector<Region>& maps)
{
    std::ostringstream out;
    for (const Region& r : maps)
        out << "\n    " << r.perms << ' ' << r.size / 1024 << " kB " << (r.name.empty() ? "(anonymous)" : r.name);
    return out.str();
}

// Where a's footprint lies beyond its allowance from the empty main's: ""
// where nowhere. A figure that could not be read is named in `not_compared`.
std::string beyond(const Figures& a, const Figures& empty, std::string& not_compared,
                   const std::map<std::string, Allowance>& more = {})
{
    std::ostringstream out;
    if (!a.maps || !empty.maps) {
        not_compared += " maps";
    } else if (a.maps->size() != empty.maps->size()) {
        out << "a has " << a.maps->size() << " regions, the empty main " << empty.maps->size()
            << ":\n  a:" << listed(*a.maps) << "\n  the empty main:" << listed(*empty.maps) << "\n";
    } else {
        for (size_t i = 0; i < a.maps->size(); ++i) {
            const Region &m = (*a.maps)[i], &e = (*empty.maps)[i];
            const auto slack = kRegionSlack.find(m.name);
            const long long allowed = slack == kRegionSlack.end() ? 0 : slack->second.kb * 1024;
            const long long by = static_cast<long long>(m.size) - static_cast<long long>(e.size);
            if (m.name != e.name || m.perms != e.perms || std::llabs(by) > allowed)
                out << "region " << i << ": a has " << m.perms << ' ' << m.size << " bytes "
                    << (m.name.empty() ? "(anonymous)" : m.name) << ", the empty main " << e.perms << ' ' << e.size
                    << " bytes " << (e.name.empty() ? "(anonymous)" : e.name) << "\n";
        }
    }
    for (const auto& [name, usual] : kFigureSlack) {
        const Allowance& slack = more.count(name) ? more.at(name) : usual;
        const auto m = a.kb.at(name), e = empty.kb.at(name);
        if (!m || !e)
            not_compared += " " + name;
        else if (std::llabs(*m - *e) > slack.kb)
            out << name << (kLessFile.count(name) ? " less its executable's file pages" : "") << ": a has " << *m
                << " kB, the empty main " << *e << " kB; " << slack.kb << " kB may differ, as " << slack.why << "\n";
    }
    return out.str();
}

// Each of the program pairs (a against the empty main built as it is, and
// that against the toolchain's own), so that whatever the build adds to
// every static link shows too. A program that spins is held again once it
// has spun a while.
// musl-gcc links GCC's crtbegin.o and crtend.o around the program too, whose
// tables and data take a page that this build's musl link leaves out.
const std::map<std::string, Allowance> kMuslGcc = {
    {"VmData", {.kb = programs().musl ? kPageKb : 0, .why = "musl-gcc also links GCC's crtbegin.o and crtend.o"}},
};
// Figures of a pair that may differ further, each with its reason.
std::map<std::string, Allowance> more_for(const ProgramPair& pair)
{
    return pair.name == "EmptyMain" ? kMuslGcc : std::map<std::string, Allowance>{};
}

class Footprint : public ::testing::TestWithParam<ProgramPair> {};

TEST_P(Footprint, WhatItsBaselineHasAndNoMore)
{
    SKIP_IF(unmet_where(GetParam().baseline.empty(), Skip::no_tool, programs().toolchain_missing));
    // Each its own copy, written back before it runs, so that no other
    // process holds its pages while the kernel maps them.
    TempDir dir;
    const std::string a_copy = dir.path() + "/a", empty_copy = dir.path() + "/e";
    ASSERT_TRUE(copy_executable(GetParam().path, a_copy) && copy_executable(GetParam().baseline, empty_copy));
    Launch mine;
    mine.path = a_copy;
    mine.argv = {"a"};
    mine.fixed_layout = true;
    Launch baseline = mine;
    baseline.path = empty_copy;

    StoppedAtMain held_a, held_empty;
    SKIP_IF(traced_pair(mine, baseline, held_a, held_empty));
    ASSERT_TRUE(runs_to_main(held_a));
    ASSERT_TRUE(runs_to_main(held_empty));
    Child &a = *held_a.child, &empty = *held_empty.child;

    std::string not_compared;
    const Figures of_empty = footprint(empty.pid());
    EXPECT_EQ(beyond(footprint(a.pid()), of_empty, not_compared, more_for(GetParam())), "")
        << "at the first instruction of main, " << GetParam().path << " against " << GetParam().baseline;

    if (GetParam().endless) {
        // Spinning adds nothing: no page of stack or heap, no region.
        ASSERT_EQ(ptrace(PTRACE_CONT, a.pid(), nullptr, nullptr), 0) << strerror(errno);
        ASSERT_TRUE(spins_in_user_code(a));
        EXPECT_EQ(beyond(footprint(a.pid()), of_empty, not_compared), "") << "once it has spun a while";
    }

    // What could not be read is not proven: skipped with its names, unless
    // something compared already failed.
    if (!not_compared.empty()) {
        RecordProperty("not_compared", not_compared);
        GTEST_SKIP() << key(Skip::not_readable) << ": not compared, as they cannot be read here:" << not_compared;
    }
}

INSTANTIATE_TEST_SUITE_P(Memory, Footprint, ::testing::ValuesIn(program_pairs()), case_name<ProgramPair>);

} // namespace
