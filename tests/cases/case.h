// The harness's checks as GoogleTest assertions, with the kernel's view as
// the message, and how a case states what it needs of the machine.
#pragma once

#include "checks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace spin {

inline ::testing::AssertionResult passes(const std::string& why)
{
    return why.empty() ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << why;
}
inline ::testing::AssertionResult spins(Child& s)
{
    return passes(check::spins(s));
}
inline ::testing::AssertionResult spins_in_user_code(Child& s)
{
    return passes(check::spins_in_user_code(s));
}
inline ::testing::AssertionResult ended_by(std::optional<int> status, int sig)
{
    return passes(check::ended_by(status, sig));
}
inline ::testing::AssertionResult ends_on(Child& s, int sig)
{
    return passes(check::ends_on(s, sig));
}
using check::refusal;
using check::traced_with_main;
using check::Unmet;
using check::unmet_where;

// A program started traced, to be run to the first instruction of its main.
struct StoppedAtMain {
    std::optional<Child> child;
    std::optional<Symbol> main_fn;
    Trace to_main{}; // the calls it made on the way
};
// Each launch started traced, each with its main found, or what the machine
// did not give (the trace, a fixed layout, the symbol), a reason to skip.
inline Unmet traced_pair(const Launch& a, const Launch& b, StoppedAtMain& at_a, StoppedAtMain& at_b)
{
    for (const auto& [l, at] : {std::pair{&a, &at_a}, std::pair{&b, &at_b}}) {
        if (Unmet unmet = traced_with_main(*l, at->child, at->main_fn))
            return unmet;
        if (l->fixed_layout)
            if (Unmet unmet = refusal(*at->child, Stage::Layout))
                return unmet;
    }
    return {};
}
// Run to its main: anything in the way is a failure.
inline ::testing::AssertionResult runs_to_main(StoppedAtMain& at)
{
    if (!at.child->started())
        return ::testing::AssertionFailure() << at.child->error();
    at.to_main = trace_to(*at.child, *at.main_fn);
    return passes(at.to_main.error);
}

} // namespace spin

// The rows of a table of cases are told apart by name, in test names and in
// gtest's output. Unnamed, as the namespace that the rows are declared in.
namespace {
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}
template <class Case, class = decltype(Case::name)>
std::ostream& operator<<(std::ostream& os, const Case& c)
{
    return os << c.name;
}
} // namespace

// A case skips where the machine does not give what it needs, saying the
// key and why: SKIP_IF(refusal(s, Stage::Trace)).
#define SKIP_IF(unmet)                                                                                                 \
    if (const ::spin::check::Unmet unmet_ = (unmet))                                                                   \
    GTEST_SKIP() << ::spin::key(unmet_.key) << ": " << unmet_.why
