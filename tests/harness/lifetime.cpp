/*
 * Overloads on the row's type pair the conditions a child is launched under with the check run on
 * it, and each check passes on the first failure's reason unchanged.
 */
#include "lifetime.h"

#include "checks.h"

namespace spin::lifetime {

namespace {
Launch without_core(Launch l = {})
{
    // The hard limit is zero too, so an unprivileged child cannot raise the soft one again.
    l.core_limit = rlimit{0, 0};
    return l;
}
} // namespace

Launch launch(const Ending&)
{
    return without_core();
}

Launch launch(const Stop&)
{
    return without_core({.own_process_group = true});
}

Launch launch(const CpuLimit& row)
{
    return without_core({.cpu_limit = row.limit, .new_pid_namespace = row.new_pid_namespace});
}

std::string behaves(Child& s, const Ending& row)
{
    if (std::string why = check::spins(s); !why.empty())
        return why;
    if (std::string why = check::ends_on(s, row.sig); !why.empty())
        return why;
    // Read only after the end: drain() does not wait, so output from a child still running could
    // be missed.
    if (const std::string out = s.read_stdout(); !out.empty())
        return "it wrote to its standard output: " + out;
    if (const std::string err = s.read_stderr(); !err.empty())
        return "it wrote to its standard error: " + err;
    return "";
}

std::string behaves(Child& s, const Stop& row)
{
    if (std::string why = check::stops_and_continues(s, row.sig); !why.empty())
        return why;
    return check::ends_on(s, SIGKILL);
}

std::string behaves(Child& s, const CpuLimit& row)
{
    return check::ends_at_cpu_limit(s, row.limit, row.sig, row.cpu_seconds);
}

} // namespace spin::lifetime
