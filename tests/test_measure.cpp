// The cost benchmark refuses a number it cannot use, with a message and
// before it starts anything: a count of copies must be a whole number the
// machine can hold, and a limit a whole number above zero.
#include "checks.h"

#include <sys/wait.h>

using namespace spin;

namespace {

struct Refusal {
    const char* name;
    std::vector<std::string> args;
};

class Measure : public ::testing::TestWithParam<Refusal> {};

TEST_P(Measure, RefusesBeforeStartingAnything)
{
    Launch l;
    l.path = A_MEASURE_PATH;
    l.argv = {A_MEASURE_PATH};
    l.argv.insert(l.argv.end(), GetParam().args.begin(), GetParam().args.end());
    Spinner s(l);
    ASSERT_TRUE(s.started()) << s.error();
    const auto st = s.wait_end();
    ASSERT_TRUE(st && WIFEXITED(*st)) << "it " << describe(st);
    EXPECT_EQ(WEXITSTATUS(*st), 2);
    EXPECT_EQ(s.read_stdout(), "") << "it began to measure";
    EXPECT_NE(s.read_stderr().find(GetParam().args[0] + " takes a whole number"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Measure, Measure,
                         ::testing::Values(Refusal{"CopiesNotANumber", {"--copies", "abc"}},
                                           Refusal{"CopiesZero", {"--copies", "0"}},
                                           Refusal{"CopiesNegative", {"--copies", "-1"}},
                                           Refusal{"CopiesWithATail", {"--copies", "12x"}},
                                           Refusal{"CopiesBeyondWhatTheMachineAllows", {"--copies", "99999999999"}},
                                           Refusal{"LimitNotANumber", {"--max-size-kb", "x"}},
                                           Refusal{"LimitZero", {"--max-resident-kb", "0"}},
                                           Refusal{"LimitAbsurd", {"--max-private-kb", "18446744073709551616"}}),
                         case_name<Refusal>);

} // namespace
