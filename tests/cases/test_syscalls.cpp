// Once `main` runs, `a` asks nothing of the kernel, and before it only the C
// library's start-up does. Traced from exec to a breakpoint at `main`, its
// calls are those of a program built and linked exactly as `a` is, with an
// empty `main`, and that program's are those of an empty main that the
// toolchain links alone; from `main` on, no syscall stop ever comes.
#include "case.h"

#include <sys/ptrace.h>

#include <cerrno>
#include <cstring>

using namespace spin;

TEST(Syscalls, NoneFromMainOn)
{
    std::optional<Symbol> main_fn;
    std::optional<Child> traced;
    SKIP_IF(traced_with_main(Launch{}, traced, main_fn));
    EXPECT_TRUE(passes(check::no_call_from_main(*traced, *main_fn)));
}

// Before main, each program makes the calls of the one it stands for: `a`
// those of the empty main built as it is, and that empty main those of one
// that the toolchain alone links, so that what the build adds to every
// static link shows too.
namespace {

class BeforeMain : public ::testing::TestWithParam<ProgramPair> {};

} // namespace

TEST_P(BeforeMain, OnlyTheCLibrarysOwnCalls)
{
    SKIP_IF(unmet_where(GetParam().baseline.empty(), Skip::no_tool, programs().toolchain_missing));
    Launch subject, baseline;
    subject.path = GetParam().path;
    baseline.path = GetParam().baseline;
    StoppedAtMain mine, theirs;
    SKIP_IF(traced_pair(subject, baseline, mine, theirs));
    ASSERT_TRUE(runs_to_main(mine));
    ASSERT_TRUE(runs_to_main(theirs));

    const Trace &of_mine = mine.to_main, &of_theirs = theirs.to_main;
    EXPECT_FALSE(of_theirs.calls.empty()) << "no start-up call was seen: is the tracing working?";
    EXPECT_EQ(syscall_names(of_mine.calls), syscall_names(of_theirs.calls))
        << "before main, " << GetParam().path << " makes calls that " << GetParam().baseline << " does not";
}

INSTANTIATE_TEST_SUITE_P(Syscalls, BeforeMain, ::testing::ValuesIn(program_pairs()), case_name<ProgramPair>);
