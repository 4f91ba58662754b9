// Measures what one copy of `a` costs: executable size, system calls before
// `main`, memory while spinning, and the processor it holds. With limits
// given, exits 1 when a figure is over its limit. A benchmark, not a test:
// run it on a quiet machine when the figures matter.
//
//   a_cost [--max-startup-calls N] [--max-size-kb N] [--max-resident-kb N]
//          [--max-private-kb N] [PATH]
#include "spinner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>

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

} // namespace

int main(int argc, char** argv)
{
    std::map<std::string, std::optional<unsigned long long>> limit{
        {"--max-startup-calls", {}}, {"--max-size-kb", {}}, {"--max-resident-kb", {}}, {"--max-private-kb", {}}};
    std::string path = A_PATH;
    for (int i = 1; i < argc; ++i) {
        const auto it = limit.find(argv[i]);
        if (it != limit.end() && i + 1 < argc)
            it->second = std::stoull(argv[++i]);
        else if (argv[i][0] != '-')
            path = argv[i];
        else {
            std::fprintf(stderr, "usage: %s [--max-startup-calls N] [--max-size-kb N] [--max-resident-kb N] "
                                 "[--max-private-kb N] [PATH]\n", argv[0]);
            return 2;
        }
    }
    std::printf("%s, started with no environment\n", path.c_str());

    struct stat st{};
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
    {
        l.traced = true;
        Spinner traced(l);
        if (!traced.started()) {
            std::printf("  system calls before main: not measured, %s\n", traced.error().c_str());
        } else {
            const Trace t = trace_until_quiet(traced);
            if (!t.error.empty()) {
                std::printf("  system calls before main: %s\n", t.error.c_str());
                return 1;
            }
            report("system calls before main", t.calls.size(), "", limit["--max-startup-calls"],
                   syscall_names(t.calls).substr(1));
        }
        l.traced = false;
    }

    Spinner s(l);
    if (!s.started() || !eventually([&] { return proc_stat(s.pid()).utime > 0; })) {
        std::printf("it does not spin: %s\n", s.started() ? describe(s.wait_for(0, 0s)).c_str() : s.error().c_str());
        return 1;
    }
    // What is not anonymous is the executable's file, shared by all copies.
    const auto rss = proc_smaps_kb(s.pid(), "Rss"), anon = proc_smaps_kb(s.pid(), "Anonymous");
    report("resident memory", rss, "kB", limit["--max-resident-kb"],
           std::to_string(rss - anon) + " kB of it the executable's file");
    report("private anonymous memory", anon, "kB", limit["--max-private-kb"]);

    const ProcStat a = proc_stat(s.pid());
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(1s);
    const ProcStat b = proc_stat(s.pid());
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const auto user = b.utime - a.utime, sys = b.stime - a.stime;
    std::printf("  %-26s %8.2f CPUs, %.0f %% of it user time\n", "processor while spinning",
                static_cast<double>(user + sys) / ticks / wall,
                user + sys ? 100.0 * static_cast<double>(user) / static_cast<double>(user + sys) : 0.0);
    return over ? 1 : 0;
}
