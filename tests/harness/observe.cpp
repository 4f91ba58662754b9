// The check library's looks at a process, for the scripts, which ask these
// rather than read or judge /proc themselves. A check exits 0 where it
// holds, else says what it saw and exits 1; 3 where what it needs could not
// be read ("not compared", never a value).
//   a_observe spins-in-user-code PID [SECONDS]
//       PID spins in user code within SECONDS (10 unless given)
//   a_observe cpu-use PID SECONDS
//       prints the processors' worth of time PID used over SECONDS, as "0.50"
//   a_observe holds-no-capability PID
//       no capability held or passed on (the bounding set aside, which it
//       prints)
//   a_observe unprivileged PID
//       no capability in any set, no new privileges, a seccomp filter
//   a_observe own-namespaces PID
//       its PID, network, IPC, UTS and mount namespaces are not the asker's;
//       prints which of the others (cgroup, user, time) are
//   a_observe runtime-mounts-only PID
//       a read-only root, and no mount but a container runtime's own
//   a_observe uids PID | gids PID
//       prints its real, effective, saved and file-system IDs as its own
//       user namespace sees them
//   a_observe stat PID FIELD
//       prints field FIELD of its stat, numbered as in proc(5) from 3 (the
//       state) on; exits 1 where it is gone
//   a_observe quota CGROUP MILLIS SECONDS
//       the cgroup (its folder) holds a CPU quota of MILLIS thousandths of a
//       processor, and its processes use that quota over SECONDS (the rule
//       in checks.h); prints what it measured
// A number that is not a whole one above 0 is refused with status 2.
#include "checks.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace {

std::optional<long> whole(const char* text)
{
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    return n > 0 && end != text && !*end ? std::optional(n) : std::nullopt;
}

int usage()
{
    std::fprintf(
        stderr,
        "usage: a_observe spins-in-user-code PID [SECONDS] | cpu-use PID SECONDS | holds-no-capability PID | "
        "unprivileged PID | own-namespaces PID | runtime-mounts-only PID | uids PID | gids PID | stat PID FIELD | "
        "quota CGROUP MILLIS SECONDS, "
        "each number a whole one above 0\n");
    return 2;
}

// A check's verdict: "" holds; else what it saw.
int verdict(long pid, const std::string& why)
{
    if (why.empty())
        return 0;
    std::printf("process %ld: %s\n", pid, why.c_str());
    return 1;
}

std::string joined(const std::vector<std::string>& words)
{
    std::string out;
    for (const auto& w : words)
        out += (out.empty() ? "" : " ") + w;
    return out.empty() ? "none" : out;
}

// a_observe quota CGROUP MILLIS SECONDS.
int quota(char** argv)
{
    const auto millis = whole(argv[3]), seconds = whole(argv[4]);
    if (!millis || !seconds)
        return usage();
    const auto use = spin::check::uses_its_quota(argv[2], *millis, std::chrono::seconds(*seconds));
    if (!use.unread.empty()) {
        std::printf("not compared: %s could not be read\n", use.unread.c_str());
        return 3;
    }
    if (!use.figures.empty())
        std::printf("%s\n", use.figures.c_str());
    if (use.why.empty())
        return 0;
    std::printf("%s: %s\n", argv[2], use.why.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    namespace check = spin::check;
    if (argc == 5 && std::strcmp(argv[1], "quota") == 0)
        return quota(argv);
    if (argc < 3 || argc > 4)
        return usage();
    const std::string what = argv[1];
    const auto pid = whole(argv[2]);
    // A plain number: GCC 12 takes an optional's value, read only where it
    // is there, for one that may be used uninitialised.
    const bool has_number = argc == 4;
    const long number = has_number ? whole(argv[3]).value_or(0) : 0;
    if (!pid || (has_number && number == 0))
        return usage();
    const auto p = static_cast<pid_t>(*pid);
    if (what == "spins-in-user-code")
        return verdict(*pid, check::spins_in_user_code(p, std::chrono::seconds(has_number ? number : 10)));
    if (what == "cpu-use" && has_number) {
        const auto use = check::cpu_use(p, std::chrono::seconds(number));
        if (!use) {
            std::printf("process %ld: its /proc could not be read\n", *pid);
            return 3;
        }
        std::printf("%.2f\n", use->processors);
        return 0;
    }
    if (what == "stat" && has_number) {
        const long field = number;
        std::vector<std::string> fields;
        try {
            fields = spin::proc_stat_fields(p);
        } catch (const std::exception&) {
            return 1; // gone
        }
        if (field < 3 || static_cast<size_t>(field - 3) >= fields.size())
            return 1;
        std::printf("%s\n", fields[static_cast<size_t>(field - 3)].c_str());
        return 0;
    }
    if (argc != 3)
        return usage();
    if (what == "holds-no-capability") {
        if (const int rc = verdict(*pid, check::holds_no_capability(p, check::Sets::Held)); rc != 0)
            return rc;
        std::printf("bounding set: %s\n", spin::proc_status(p, "CapBnd").value_or("could not be read").c_str());
        return 0;
    }
    if (what == "unprivileged")
        return verdict(*pid, check::unprivileged(p));
    if (what == "own-namespaces") {
        check::SharedNamespaces seen;
        if (const int rc = verdict(*pid, check::own_namespaces(p, getpid(), seen)); rc != 0)
            return rc;
        if (!seen.unread.empty()) {
            std::printf("not compared: the %s namespace(s), which could not be read\n", joined(seen.unread).c_str());
            return 3;
        }
        std::printf("the asker's: %s\n", joined(seen.shared).c_str());
        return 0;
    }
    if (what == "runtime-mounts-only") {
        bool unread = false;
        const std::string why = check::runtime_mounts_only(p, unread);
        if (unread) {
            std::printf("not compared: its mountinfo could not be read\n");
            return 3;
        }
        return verdict(*pid, why);
    }
    if (what == "uids" || what == "gids") {
        const auto ids = check::ids_inside(p, what == "uids" ? check::Ids::User : check::Ids::Group);
        if (!ids)
            return 3;
        std::printf("%s\n", ids->c_str());
        return 0;
    }
    return usage();
}
