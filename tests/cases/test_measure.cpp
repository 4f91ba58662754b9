// The cost benchmark refuses a number it cannot use, with a message and
// before it starts anything: a count of copies must be a whole number the
// machine can hold, and a limit a whole number above zero.
#include "case.h"

#include <sys/wait.h>

using namespace spin;

namespace {

struct Refusal {
    const char* name;
    std::vector<std::string> args{};
};

class Measure : public ::testing::TestWithParam<Refusal> {};

TEST_P(Measure, RefusesBeforeStartingAnything)
{
    Launch l;
    l.path = A_MEASURE_PATH;
    l.argv = {A_MEASURE_PATH};
    l.argv.insert(l.argv.end(), GetParam().args.begin(), GetParam().args.end());
    Child s(l);
    ASSERT_TRUE(s.started()) << s.error();
    const auto st = s.wait_end();
    ASSERT_TRUE(st && WIFEXITED(*st)) << "it " << describe(st);
    EXPECT_EQ(WEXITSTATUS(*st), 2);
    EXPECT_EQ(s.read_stdout(), "") << "it began to measure";
    EXPECT_NE(s.read_stderr().find(GetParam().args[0] + " takes a whole number"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Measure, Measure,
    ::testing::Values(Refusal{.name = "CopiesNotANumber", .args = {"--copies", "abc"}},
                      Refusal{.name = "CopiesZero", .args = {"--copies", "0"}},
                      Refusal{.name = "CopiesNegative", .args = {"--copies", "-1"}},
                      Refusal{.name = "CopiesWithATail", .args = {"--copies", "12x"}},
                      Refusal{.name = "CopiesBeyondWhatTheMachineAllows", .args = {"--copies", "99999999999"}},
                      Refusal{.name = "LimitNotANumber", .args = {"--max-size-kb", "x"}},
                      Refusal{.name = "LimitZero", .args = {"--max-resident-kb", "0"}},
                      Refusal{.name = "LimitAbsurd", .args = {"--max-private-kb", "18446744073709551616"}}),
    case_name<Refusal>);

} // namespace
