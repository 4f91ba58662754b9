// The check library's looks at a process, for the scripts, which ask these
// rather than judge /proc themselves:
//   a_observe spins PID [SECONDS]
//       exits 0 where PID spins in user code within SECONDS (10 unless
//       given), else says what it saw and exits 1
//   a_observe cpu-use PID SECONDS
//       prints the processors' worth of time PID used over SECONDS, as
//       "0.50", or exits 1 where its /proc could not be read
// A number that is not a whole one above 0 is refused with status 2.
#include "checks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

std::optional<long> whole(const char* text)
{
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    return n > 0 && end != text && !*end ? std::optional(n) : std::nullopt;
}

int usage()
{
    std::fprintf(stderr, "usage: a_observe spins PID [SECONDS] | cpu-use PID SECONDS, each a whole number above 0\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return usage();
    const std::string what = argv[1];
    const auto pid = whole(argv[2]);
    const auto seconds = argc == 4 ? whole(argv[3]) : std::nullopt;
    if (!pid || argc > 4 || (argc == 4 && !seconds))
        return usage();
    if (what == "spins") {
        const std::string why =
            spin::check::spins_in_user_code(static_cast<pid_t>(*pid), std::chrono::seconds(seconds.value_or(10)));
        if (why.empty())
            return 0;
        std::printf("process %ld: %s\n", *pid, why.c_str());
        return 1;
    }
    if (what == "cpu-use" && seconds) {
        const auto use = spin::check::cpu_use(static_cast<pid_t>(*pid), std::chrono::seconds(*seconds));
        if (!use) {
            std::printf("process %ld: its /proc could not be read\n", *pid);
            return 1;
        }
        std::printf("%.2f\n", use->processors);
        return 0;
    }
    return usage();
}
