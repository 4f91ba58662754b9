// How `a` lives and ends: whatever it is started with, it spins until a
// signal ends it, and it writes nothing on the way.
#include "case.h"
#include "lifetime.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

using namespace spin;

namespace {

// ---- The signals that end it, the stop signals and the processor-time
// limits: the rows are the check library's (lifetime.h), which every real
// kernel's guest runs too.

class Terminated : public ::testing::TestWithParam<lifetime::Ending> {};

TEST_P(Terminated, ByThatSignalWithoutOutput)
{
    Child s(lifetime::launch(GetParam()));
    EXPECT_TRUE(passes(lifetime::behaves(s, GetParam())));
}

INSTANTIATE_TEST_SUITE_P(Lifetime, Terminated, ::testing::ValuesIn(lifetime::kEndings), case_name<lifetime::Ending>);

class Stopped : public ::testing::TestWithParam<lifetime::Stop> {};

TEST_P(Stopped, ThenContinuedSpinsAsBefore)
{
    Child s(lifetime::launch(GetParam()));
    EXPECT_TRUE(passes(lifetime::behaves(s, GetParam())));
}

INSTANTIATE_TEST_SUITE_P(Lifetime, Stopped, ::testing::ValuesIn(lifetime::kStops), case_name<lifetime::Stop>);

class Limited : public ::testing::TestWithParam<lifetime::CpuLimit> {};

TEST_P(Limited, EndsAtTheLimit)
{
    Child s(lifetime::launch(GetParam()));
    SKIP_IF(refusal(s, Stage::Namespace));
    EXPECT_TRUE(passes(lifetime::behaves(s, GetParam())));
}

INSTANTIATE_TEST_SUITE_P(Lifetime, Limited, ::testing::ValuesIn(lifetime::kCpuLimits), case_name<lifetime::CpuLimit>);

// ---- SIGQUIT, and the soft processor-time limit's SIGXCPU, end it with a core
// dump where RLIMIT_CORE allows one, and without where it is 0: it neither
// turns dumps off nor on. The core goes to its working directory where
// core_pattern is a plain name.

struct Dump {
    const char* name;
    std::optional<int> sent{}; // sent once it spins; unset: the soft CPU limit's SIGXCPU ends it
    bool cores_allowed{};      // RLIMIT_CORE as high as the runner may set it, or 0
};

class Dumped : public ::testing::TestWithParam<Dump> {};

TEST_P(Dumped, AsTheCoreLimitAllows)
{
    std::string pattern = read_file("/proc/sys/kernel/core_pattern").value_or("");
    pattern = pattern.substr(0, pattern.find('\n'));
    SKIP_IF(unmet_where(
        pattern.rfind('|', 0) == 0, Skip::machine_set, "core_pattern hands cores to a program: " + pattern));
    rlimit runner{};
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &runner), 0);
    SKIP_IF(unmet_where(
        GetParam().cores_allowed && runner.rlim_max == 0, Skip::machine_set, "the runner's hard RLIMIT_CORE is 0"));

    TempDir dir;
    Launch l;
    l.cwd = dir.path();
    l.core_limit = GetParam().cores_allowed ? rlimit{runner.rlim_max, runner.rlim_max} : rlimit{0, 0};
    if (!GetParam().sent)
        l.cpu_limit = rlimit{1, 3};
    Child s(l);
    ASSERT_TRUE(spins(s));
    if (GetParam().sent)
        s.signal(*GetParam().sent);
    const auto st = s.wait_for(0, kPatience + std::chrono::seconds(3));
    ASSERT_TRUE(ended_by(st, GetParam().sent.value_or(SIGXCPU)));
    EXPECT_EQ(WCOREDUMP(*st) != 0, GetParam().cores_allowed) << "it " << describe(st);
    if (pattern.find('/') == std::string::npos) {
        EXPECT_EQ(dir.entries().size(), GetParam().cores_allowed ? 1U : 0U)
            << "core_pattern " << pattern << ": the core file belongs in its working directory";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lifetime, Dumped,
    ::testing::Values(Dump{.name = "SIGQUITWithCoresAllowed", .sent = SIGQUIT, .cores_allowed = true},
                      Dump{.name = "SoftCpuLimitWithCoresAllowed", .cores_allowed = true},
                      Dump{.name = "SIGQUITWithCoresOff", .sent = SIGQUIT, .cores_allowed = false},
                      Dump{.name = "SoftCpuLimitWithCoresOff", .cores_allowed = false}),
    case_name<Dump>);

// ---- While it spins, its processor time is user time, and it never gives up
// the processor of its own accord. The reference spinner shares its
// processor, to show what the machine charges to code that makes no calls.

TEST(Lifetime, SpinsInUserModeWithoutYielding)
{
    const int cpu = first_processor_of_ours();
    Child s(Launch{.cpu = cpu});
    Child beside(Launch{.path = programs().reference, .argv = {programs().reference}, .cpu = cpu});
    EXPECT_TRUE(passes(check::spins_without_yielding(s, &beside)));
}

} // namespace
