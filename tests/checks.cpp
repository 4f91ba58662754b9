/*
 * Turns what the kernel shows of a child into gtest results that carry their own message, and what
 * the machine lacks into reasons to skip. The stronger checks build on spins and ended_by. An
 * empty reason gives no ground to skip, but the child may still have failed to start.
 */
#include "checks.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace spin {

::testing::AssertionResult spins(Child& s)
{
    if (!s.started())
        return ::testing::AssertionFailure() << s.error();
    // No status by the end of the window is the pass; the flags make a stop or a resume count as a
    // change too.
    if (auto st = s.wait_for(WUNTRACED | WCONTINUED, kWindow))
        return ::testing::AssertionFailure() << "it " << describe(st) << " within " << kWindow.count() << " ms";
    const char state = proc_stat(s.pid()).state;
    // R also covers waiting for a CPU, so a busy machine does not fail this.
    if (state != 'R')
        return ::testing::AssertionFailure() << "state " << state << ", not R";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult spins_in_user_code(Child& s)
{
    auto r = spins(s);
    if (!r)
        return r;
    // The count is in whole ticks: from 7, growth shows only at 8, hence the polling.
    const auto before = proc_stat(s.pid()).utime;
    if (!eventually([&] { return proc_stat(s.pid()).utime > before; }))
        return ::testing::AssertionFailure() << "its user time stays at " << before << " ticks";
    // The child may have stopped or ended since its time grew.
    return spins(s);
}

::testing::AssertionResult ended_by(std::optional<int> status, int sig)
{
    // A plain exit with code 143 does not pass for SIGTERM, nor does an absent status.
    if (status && WIFSIGNALED(*status) && WTERMSIG(*status) == sig)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected to be killed by signal " << sig << " (" << strsignal(sig)
                                         << "), but it " << describe(status);
}

::testing::AssertionResult ends_on(Child& s, int sig)
{
    s.signal(sig);
    return ended_by(s.wait_end(), sig);
}

std::string refused(Child& s, Step step)
{
    // The user namespace that an ordinary user's launch needs for the step.
    const Step failed = s.failed_step();
    return failed == step || failed == Step::UserNamespace
               ? step_name(failed) + std::string(" is refused here: ") + s.error()
               : "";
}

std::string symbol_in(const std::string& path, const std::string& name, std::optional<Symbol>& found)
{
    found = find_symbol(path, name);
    return found ? "" : path + " has no symbol for " + name + " at a fixed address (stripped, or position-independent)";
}

std::string traced_with_main(Launch l, std::optional<Child>& s, std::optional<Symbol>& main_fn)
{
    // Looked up first, so without a main no child is started.
    if (std::string why = symbol_in(l.path, "main", main_fn); !why.empty())
        return why;
    l.traced = true;
    s.emplace(l);
    // Any other failure is the case's to report, not a reason to skip.
    return refused(*s, Step::Trace);
}

} // namespace spin
