// Measures what one copy of `a` costs: executable size, system calls before
// `main`, memory while spinning, and the processor it holds. With limits
// given, exits 1 when a figure is over its limit. With --copies N, starts N
// copies instead and measures what each costs among the others. A benchmark,
// not a test: run it on a quiet machine when the figures matter. PATH is
// the a under test by default; where that one links musl, the limits that
// the musl build promises (docs/cost.md's figures) apply unless given.
//
//   a_measure [--max-startup-calls N] [--max-size-kb N] [--max-resident-kb N]
//             [--max-private-kb N] [PATH]
//   a_measure --copies N [PATH]
#include "checks.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

using namespace spin;

namespace {

int over = 0;

void report(const char* what, unsigned long long value, const char* unit, std::optional<unsigned long long> limit,
            const std::string& detail = "")
{
    std::printf("  %-26s %8llu %-5s", what, value, unit);
    if (limit) {
        const bool ok = value <= *limit;
        over += !ok;
        std::printf("  limit %llu: %s", *limit, ok ? "ok" : "OVER");
    }
    std::printf("%s\n", detail.empty() ? "" : ("  (" + detail + ")").c_str());
}

// A copy's launch, with no environment. The copies keep what the launcher
// was given; the launcher itself goes ahead of them, or it would wait
// behind every copy it has started.
Launch copy_launch_ahead(const std::string& path)
{
    Launch l;
    l.path = path;
    l.argv = {path};
    l.env = std::vector<std::string>{};
    l.stdio = Stdio::DevNull;
    l.policy = sched_getscheduler(0);
    l.nice = getpriority(PRIO_PROCESS, 0);
    const sched_param first{1};
    const char* ahead = "real-time FIFO policy";
    if (sched_setscheduler(0, SCHED_FIFO, &first) != 0) {
        ahead = setpriority(PRIO_PROCESS, 0, -10) == 0 ? "nice -10" : "nothing: it competes with its copies";
    }
    std::printf("  the launcher runs ahead by %s\n", ahead);
    return l;
}

// Waits until every copy runs its own code, within the patience and 30 ms a
// copy; how many did.
unsigned running_copies(const std::vector<std::unique_ptr<Child>>& all)
{
    const size_t n = all.size();
    std::vector<bool> seen(n, false);
    unsigned running = 0;
    const auto give_up = Clock::now() + kPatience + std::chrono::milliseconds(30 * n);
    while (running < n && Clock::now() < give_up) {
        for (size_t i = 0; i < n; ++i)
            if (!seen[i] && check::runs_user_code(all[i]->pid()).empty()) {
                seen[i] = true;
                ++running;
            }
        if (running < n)
            std::this_thread::sleep_for(1ms);
    }
    return running;
}

void report_memory_per_copy(const std::vector<std::unique_ptr<Child>>& all)
{
    unsigned long long pss = 0, priv = 0, anon = 0;
    for (const auto& s : all) {
        pss += proc_smaps_kb(s->pid(), "Pss");
        priv += proc_smaps_kb(s->pid(), "Private_Clean") + proc_smaps_kb(s->pid(), "Private_Dirty");
        anon += proc_smaps_kb(s->pid(), "Anonymous");
    }
    const auto n = static_cast<double>(all.size());
    std::printf("  %-26s %8.1f kB\n", "proportional set per copy", static_cast<double>(pss) / n);
    std::printf("  %-26s %8.1f kB  (%.1f kB of it anonymous)\n",
                "private memory per copy",
                static_cast<double>(priv) / n,
                static_cast<double>(anon) / n);
}

// SIGTERM to every copy: how many it ended.
unsigned ended_by_term(const std::vector<std::unique_ptr<Child>>& all)
{
    unsigned by_term = 0;
    for (const auto& s : all)
        s->signal(SIGTERM);
    for (const auto& s : all) {
        if (const std::string why = check::ended_by(s->wait_end(), SIGTERM); why.empty())
            ++by_term;
        else
            std::printf("  copy %d: %s\n", s->pid(), why.c_str());
    }
    return by_term;
}

int copies(const std::string& path, unsigned n)
{
    std::printf("%s, %u copies started with no environment\n", path.c_str(), n);
    const Launch l = copy_launch_ahead(path);
    std::vector<std::unique_ptr<Child>> all;
    const auto t0 = Clock::now();
    // Each copy is left to reach exec by itself, among the copies before it.
    for (unsigned i = 0; i < n; ++i)
        all.push_back(std::make_unique<Child>(l, false));
    for (unsigned i = 0; i < n; ++i)
        if (!all[i]->started()) {
            std::printf("copy %u did not start: %s\n", i, all[i]->error().c_str());
            return 1;
        }
    const double started = std::chrono::duration<double>(Clock::now() - t0).count();
    const unsigned running = running_copies(all);
    const double all_running = std::chrono::duration<double>(Clock::now() - t0).count();
    if (running < n) {
        std::printf("only %u of %u copies ran their own code\n", running, n);
        return 1;
    }
    std::printf("  %-26s %8.2f s  (%.2f s to start them all)\n", "all spinning after", all_running, started);
    report_memory_per_copy(all);
    const unsigned by_term = ended_by_term(all);
    std::printf("  %-26s %8u of %u\n", "ended by SIGTERM", by_term, n);
    return by_term == n ? 0 : 1;
}

// A whole number from 1 to `most`, written in decimal digits alone; or
// nothing, with why not said on standard error.
std::optional<unsigned long long> whole_number(const char* option, const std::string& text, unsigned long long most,
                                               const std::string& why_most = "")
{
    errno = 0;
    char* end = nullptr;
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    const unsigned long long n = digits ? std::strtoull(text.c_str(), &end, 10) : 0;
    if (digits && errno == 0 && n >= 1 && n <= most)
        return n;
    std::fprintf(stderr,
                 "a_measure: %s takes a whole number from 1 to %llu%s, not '%s'\n",
                 option,
                 most,
                 why_most.empty() ? "" : (" (" + why_most + ")").c_str(),
                 text.c_str());
    return std::nullopt;
}

// The most processes this user may start here, and the limit that says so.
std::pair<unsigned long long, std::string> most_processes()
{
    std::pair<unsigned long long, std::string> most{~0ULL, ""};
    const auto consider = [&](unsigned long long n, const std::string& what) {
        if (n < most.first)
            most = {n, what};
    };
    rlimit nproc{};
    if (getrlimit(RLIMIT_NPROC, &nproc) == 0 && nproc.rlim_cur != RLIM_INFINITY)
        consider(nproc.rlim_cur, "RLIMIT_NPROC");
    for (const char* name : {"pid_max", "threads-max"}) {
        unsigned long long n = 0;
        if (std::ifstream("/proc/sys/kernel/" + std::string(name)) >> n)
            consider(n, std::string("kernel.") + name);
    }
    return most;
}

using Limits = std::map<std::string, std::optional<unsigned long long>>;

struct Options {
    Limits limit{
        {"--max-startup-calls", {}}, {"--max-size-kb", {}}, {"--max-resident-kb", {}}, {"--max-private-kb", {}}};
    std::string path;
    std::optional<unsigned> copies;
};

// The command line, or nothing where it is wrong (said on standard error).
std::optional<Options> parse(int argc, char** argv)
{
    Options o;
    // No limit in kB is above a terabyte, nor any count of calls.
    constexpr unsigned long long kMostLimit = 1ULL << 30;
    for (int i = 1; i < argc; ++i) {
        const auto it = o.limit.find(argv[i]);
        if (it != o.limit.end() && i + 1 < argc) {
            it->second = whole_number(argv[i], argv[i + 1], kMostLimit);
            if (!it->second)
                return std::nullopt;
            ++i;
        } else if (std::string(argv[i]) == "--copies" && i + 1 < argc) {
            const auto [most, limit_name] = most_processes();
            const auto n = whole_number(argv[i],
                                        argv[i + 1],
                                        std::min<unsigned long long>(most, 1U << 30),
                                        limit_name.empty() ? "" : "as " + limit_name + " allows");
            if (!n)
                return std::nullopt;
            o.copies = static_cast<unsigned>(*n);
            ++i;
        } else if (argv[i][0] != '-' && argv[i][0] != '\0')
            o.path = argv[i];
        else {
            std::fprintf(stderr,
                         "usage: %s [--max-startup-calls N] [--max-size-kb N] [--max-resident-kb N] "
                         "[--max-private-kb N] [PATH]\n       %s --copies N [PATH]\n",
                         argv[0],
                         argv[0]);
            return std::nullopt;
        }
    }
    if (o.path.empty()) {
        o.path = programs().a;
        if (programs().musl)
            for (const auto& [name, kb] : {std::pair{"--max-startup-calls", 3},
                                           {"--max-size-kb", 32},
                                           {"--max-resident-kb", 64},
                                           {"--max-private-kb", 16}})
                if (!o.limit[name])
                    o.limit[name] = kb;
    }
    return o;
}

// The system calls before main, traced; false where the trace failed.
bool report_startup_calls(Launch l, std::optional<unsigned long long> limit)
{
    l.traced = true;
    Child traced(l);
    if (!traced.started()) {
        std::printf("  system calls before main: not measured, %s\n", traced.error().c_str());
        return true;
    }
    // Up to main exactly where the symbol is there, else up to a quiet spell.
    const auto main_fn = find_symbol(l.path, "main");
    const Trace t = main_fn ? trace_to(traced, *main_fn) : trace_until_quiet(traced);
    if (!t.error.empty()) {
        std::printf("  system calls before main: %s\n", t.error.c_str());
        return false;
    }
    report("system calls before main", t.calls.size(), "", limit, syscall_names(t.calls).substr(1));
    return true;
}

int measure_one(const std::string& path, Limits& limit)
{
    std::printf("%s, started with no environment\n", path.c_str());
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        std::perror(path.c_str());
        return 2;
    }
    const auto kb = [](const std::optional<unsigned long long>& v) {
        return v ? std::optional<unsigned long long>(*v * 1024) : std::nullopt;
    };
    report("executable size", static_cast<unsigned long long>(st.st_size), "bytes", kb(limit["--max-size-kb"]));

    // The environment and arguments land on its stack, so the memory figures
    // are taken without an environment, to be about `a` alone.
    Launch l;
    l.path = path;
    l.argv = {path};
    l.env = std::vector<std::string>{};
    l.stdio = Stdio::DevNull;
    if (!report_startup_calls(l, limit["--max-startup-calls"]))
        return 1;

    Child s(l);
    if (const std::string why = check::spins_in_user_code(s); !why.empty()) {
        std::printf("it does not spin: %s\n", why.c_str());
        return 1;
    }
    // What is not anonymous is the executable's file, shared by all copies.
    const auto rss = proc_smaps_kb(s.pid(), "Rss"), anon = proc_smaps_kb(s.pid(), "Anonymous");
    report("resident memory",
           rss,
           "kB",
           limit["--max-resident-kb"],
           std::to_string(rss - anon) + " kB of it the executable's file");
    report("private anonymous memory", anon, "kB", limit["--max-private-kb"]);

    if (const auto use = check::cpu_use(s.pid(), 1s))
        std::printf("  %-26s %8.2f CPUs, %.0f %% of it user time\n",
                    "processor while spinning",
                    use->processors,
                    100.0 * use->user_part);
    else
        std::printf("  %-26s %8s\n", "processor while spinning", "(unreadable)");
    return over ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::optional<Options> o = parse(argc, argv);
    if (!o)
        return 2;
    return o->copies ? copies(o->path, *o->copies) : measure_one(o->path, o->limit);
}
