// The init of a machine that qemu boots with one of Debian's kernels: it
// mounts /proc and /dev, starts /a under the conditions that matter most and
// checks it from outside with the suite's own checks, all at once, then
// prints one line per check on the console, "verdict NAME pass" or "verdict
// NAME fail: WHY", then "verdicts done", and powers the machine off. Static,
// with nothing but itself and /a in the machine's root. `init --list` names
// the checks, one a line, for the host to expect each verdict.
#include "checks.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace spin;

namespace {

Launch guest(Launch l = {})
{
    l.core_limit = rlimit{0, 0};
    return l;
}

// "" where it spins and then ends on SIGKILL: each check leaves nothing.
std::string and_ends(Child& s, std::string why)
{
    if (why.empty())
        why = check::ends_on(s, SIGKILL);
    return why;
}

std::string ends_on(int sig)
{
    Child s(guest());
    std::string why = check::spins(s);
    return why.empty() ? check::ends_on(s, sig) : why;
}

std::string signals_as_given()
{
    Launch l = guest({.ignored = {SIGINT, SIGHUP, SIGQUIT}, .blocked = {SIGUSR1, SIGTERM}});
    Child s(l);
    std::string why = check::as_launched(s, l);
    if (why.empty())
        why = check::signals_behave_as_given(s, l);
    return why;
}

struct GuestCheck {
    const char* name;
    std::string (*run)();
};

const GuestCheck kChecks[] = {
    {"spins-without-yielding",
     [] {
         Child s(guest());
         return and_ends(s, check::spins_without_yielding(s, check::SystemTime::Unbounded));
     }},
    {"as-launched",
     [] {
         const Launch l = guest();
         Child s(l);
         return and_ends(s, check::as_launched(s, l));
     }},
    {"no-call-from-main",
     [] {
         std::optional<Symbol> main_fn;
         std::optional<Child> s;
         std::string why = check::traced_with_main(guest(), s, main_fn);
         return why.empty() ? check::no_call_from_main(*s, *main_fn) : why;
     }},
    {"signals-as-given", signals_as_given},
    {"sigterm-ends-it", [] { return ends_on(SIGTERM); }},
    {"sigint-ends-it", [] { return ends_on(SIGINT); }},
    {"stop-and-continue",
     [] {
         Child s(guest());
         return and_ends(s, check::stops_and_continues(s, SIGSTOP));
     }},
    {"soft-cpu-limit-sends-sigxcpu",
     [] {
         Child s(guest({.cpu_limit = rlimit{1, 3}}));
         return check::ends_at_cpu_limit(s, {1, 3}, SIGXCPU, 1);
     }},
    {"hard-cpu-limit-kills",
     [] {
         Child s(guest({.cpu_limit = rlimit{1, 1}}));
         return check::ends_at_cpu_limit(s, {1, 1}, SIGKILL, 1);
     }},
};

void say(const std::string& line)
{
    const std::string out = line + "\n";
    ssize_t ignored = write(STDOUT_FILENO, out.data(), out.size());
    (void)ignored;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--list") == 0) {
        for (const auto& c : kChecks)
            say(c.name);
        return 0;
    }
    // The machine's root holds a alone, and no list of programs.
    use_programs({.a = "/a"});
    mkdir("/proc", 0555);
    mkdir("/dev", 0755);
    mount("proc", "/proc", "proc", 0, nullptr);
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    const int console = open("/dev/console", O_WRONLY | O_NOCTTY);
    if (console >= 0) {
        dup2(console, STDOUT_FILENO);
        dup2(console, STDERR_FILENO);
    }

    std::string release = read_file("/proc/sys/kernel/osrelease").value_or("?");
    release = release.substr(0, release.find('\n'));
    say("verdicts of a on " + release + " with " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " processor(s)");
    // At once, each check on a thread of its own with copies of its own:
    // their windows pass together, and the host emulates the machine for a
    // fraction of the time that one after another would take. The verdicts
    // follow the table's order.
    std::vector<std::string> why(std::size(kChecks));
    {
        std::vector<std::jthread> running;
        for (size_t i = 0; i < std::size(kChecks); ++i)
            running.emplace_back([&why, i] { why[i] = kChecks[i].run(); });
    }
    for (size_t i = 0; i < std::size(kChecks); ++i)
        say(std::string("verdict ") + kChecks[i].name + (why[i].empty() ? " pass" : " fail: " + why[i]));
    say("verdicts done");
    sync();
    reboot(RB_POWER_OFF);
    return 0;
}
