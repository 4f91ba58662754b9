// What the cases assert of a child, with the kernel's view as the message,
// and how a case states what it needs of the machine.
#pragma once

#include "elf.h"
#include "launcher.h"
#include "procfs.h"
#include "tracer.h"

#include <gtest/gtest.h>

#include <string>

namespace spin {

// Started, still there after the window with no status change, and runnable.
::testing::AssertionResult spins(Child& s);
// As spins, and its user time grows past where it was.
::testing::AssertionResult spins_in_user_code(Child& s);
::testing::AssertionResult ended_by(std::optional<int> status, int sig);
// Sent `sig`, it ends by that signal within the patience.
::testing::AssertionResult ends_on(Child& s, int sig);

// What a case needs, each "" where the machine gives it, or else the reason
// it does not: NEEDS(refused(s, Step::Trace)) skips with that reason.
// The launcher's set-up step was refused, or the user namespace that it needs.
std::string refused(Child& s, Step step);
std::string symbol_in(const std::string& path, const std::string& name, std::optional<Symbol>& found);
// `l.path` started traced, with where its main is.
std::string traced_with_main(Launch l, std::optional<Child>& s, std::optional<Symbol>& main_fn);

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

#define NEEDS(reason)                                                                                                  \
    if (const std::string needs_reason_ = (reason); !needs_reason_.empty())                                            \
    GTEST_SKIP() << needs_reason_
