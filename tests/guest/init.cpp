// The init of a machine that qemu boots with one of Debian's kernels: it
// mounts /proc and /dev, starts /a under the conditions that matter most and
// checks it from outside with the suite's own checks, all at once, and
// powers the machine off. On the console, TAP: the plan ("1..N") as the
// checks begin, then "ok N - NAME" or "not ok N - NAME: WHY" for each.
// Static, with nothing but itself and /a in the machine's root. `init
// --list` names the checks, one a line, for the host to expect each.
#include "checks.h"
#include "lifetime.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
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
    std::string name;
    std::function<std::string()> run;
};

// Each of a table of the check library's Lifetime rows, named GROUP-ROW.
template <class Row, size_t N>
void add_rows(std::vector<GuestCheck>& checks, const char* group, const Row (&rows)[N])
{
    for (const Row& row : rows)
        checks.push_back({std::string(group) + "-" + row.name, [&row] {
                              Child s(lifetime::launch(row));
                              return lifetime::behaves(s, row);
                          }});
}

std::vector<GuestCheck> guest_checks()
{
    std::vector<GuestCheck> checks = {
        {"spins-without-yielding",
         [] {
             Child s(guest());
             return and_ends(s, check::spins_without_yielding(s));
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
             const check::Unmet unmet = check::traced_with_main(guest(), s, main_fn);
             return unmet ? unmet.why : check::no_call_from_main(*s, *main_fn);
         }},
        {"signals-as-given", signals_as_given},
    };
    add_rows(checks, "terminated", lifetime::kEndings);
    add_rows(checks, "stopped", lifetime::kStops);
    add_rows(checks, "limited", lifetime::kCpuLimits);
    return checks;
}

void say(const std::string& line)
{
    const std::string out = line + "\n";
    ssize_t ignored = write(STDOUT_FILENO, out.data(), out.size());
    (void)ignored;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<GuestCheck> checks = guest_checks();
    if (argc > 1 && std::strcmp(argv[1], "--list") == 0) {
        for (const auto& c : checks)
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
    say("# a on " + release + " with " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " processor(s)");
    say("1.." + std::to_string(checks.size()));
    // The checks run in a process of their own, as they do on the host: the
    // kernel takes the process group of a child of the machine's first
    // process for orphaned, and drops the terminal stop signals sent to it.
    // This one reaps what is left to it until they are done.
    const pid_t runner = fork();
    if (runner == 0) {
        setsid();
        // At once, each check on a thread of its own with copies of its own:
        // their windows pass together, and the host emulates the machine for
        // a fraction of the time that one after another would take. The
        // results follow the table's order.
        std::vector<std::string> why(checks.size());
        {
            std::vector<std::jthread> threads;
            for (size_t i = 0; i < checks.size(); ++i)
                threads.emplace_back([&, i] { why[i] = checks[i].run(); });
        }
        for (size_t i = 0; i < checks.size(); ++i)
            say((why[i].empty() ? "ok " : "not ok ") + std::to_string(i + 1) + " - " + checks[i].name +
                (why[i].empty() ? "" : ": " + why[i]));
        _exit(0);
    }
    if (runner < 0)
        say(std::string("Bail out! the checks cannot start: fork: ") + std::strerror(errno));
    for (pid_t ended = 0; runner > 0 && ended != runner;)
        if ((ended = waitpid(-1, nullptr, 0)) < 0 && errno != EINTR)
            break;
    sync();
    reboot(RB_POWER_OFF);
    return 0;
}
