#include "checks.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace spin::check {

std::string spins(Child& s)
{
    if (!s.started())
        return s.error();
    if (auto st = s.wait_for(WUNTRACED | WCONTINUED, kWindow))
        return "it " + describe(st) + " within " + std::to_string(kWindow.count()) + " ms";
    const char state = proc_stat(s.pid()).state;
    if (state != 'R')
        return std::string("state ") + state + ", not R";
    return "";
}

std::string spins_in_user_code(Child& s)
{
    if (std::string why = spins(s); !why.empty())
        return why;
    const auto before = proc_stat(s.pid()).utime;
    if (!eventually([&] { return proc_stat(s.pid()).utime > before; }))
        return "its user time stays at " + std::to_string(before) + " ticks";
    return spins(s);
}

std::string ended_by(std::optional<int> status, int sig)
{
    if (status && WIFSIGNALED(*status) && WTERMSIG(*status) == sig)
        return "";
    return "expected to be killed by signal " + std::to_string(sig) + " (" + strsignal(sig) + "), but it " +
           describe(status);
}

std::string ends_on(Child& s, int sig)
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
    if (std::string why = symbol_in(l.path, "main", main_fn); !why.empty())
        return why;
    l.traced = true;
    s.emplace(l);
    // Any other failure is the case's to report, not a reason to skip.
    return refused(*s, Step::Trace);
}

} // namespace spin::check
