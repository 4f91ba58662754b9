// `a` is indistinguishable from a process that spins and does nothing else:
// started under the same conditions as a reference of one jump and no C
// library, the kernel shows the same of both but for the fields written
// below, each with its reason. Whatever start-up routine or line of `main`
// changed something the kernel keeps for a process, it would show here.
#include "case.h"
#include "conditions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <sstream>

using namespace spin;

namespace {

constexpr const char* kMemory = "memory: what the C library's start-up and a larger executable need";
constexpr const char* kCounter = "a counter of how the scheduler treated it";
constexpr const char* kStorage = "the storage layer's, which depends on the page cache and the file system";

// The fields that may differ between `a` and the reference; every other
// field must be equal.
const std::map<std::string, std::string> kMayDiffer = {
    {"exe", "two executables, by design"},
    {"io.rchar", "what exec read of each executable's headers, which differ in size"},
    // Storage-layer accounting: what the page cache lacked of each executable,
    // and the file system's own updates (its access time) charged to the first
    // process to run a new file. A write of a's own shows in wchar and syscw.
    {"io.read_bytes", kStorage},
    {"io.write_bytes", kStorage},
    {"io.cancelled_write_bytes", kStorage},
    {"status.VmPeak", kMemory},
    {"status.VmSize", kMemory},
    {"status.VmHWM", kMemory},
    {"status.VmRSS", kMemory},
    {"status.RssAnon", kMemory},
    {"status.RssFile", kMemory},
    {"status.VmData", kMemory},
    {"status.VmExe", kMemory},
    {"status.VmPTE", kMemory},
    {"status.voluntary_ctxt_switches", kCounter},
    {"status.nonvoluntary_ctxt_switches", kCounter},
    {"status.SigQ", "the signals queued for its user, counted over all of the user's processes, at two moments"},
};

// A value as it can be printed: bytes outside printable ASCII escaped.
std::string printable(const std::optional<std::string>& value)
{
    if (!value)
        return "(none)";
    std::ostringstream out;
    out << '"';
    size_t n = 0;
    for (unsigned char c : *value) {
        if (++n > 300) {
            out << "...";
            break;
        }
        if (c >= 0x20 && c < 0x7f && c != '\\')
            out << c;
        else
            out << "\\x"
                << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
    }
    out << '"' << " (" << value->size() << " bytes)";
    return out.str();
}

// What a condition may need of the runner: a folder, and a file in it kept
// open. Both go when the case ends.
struct Scratch {
    TempDir dir{};
    int file = -1;
    int open_file()
    {
        if (file < 0)
            file = open((dir.path() + "/kept").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        return file;
    }
    ~Scratch()
    {
        if (file >= 0)
            close(file);
    }
};

// A condition is a launch; one that needs a folder or an open file of the
// runner's makes it from the case's scratch.
struct Condition {
    const char* name;
    Launch launch{};
    Launch (*make)(Scratch&) = nullptr;
};

// The reference's launch: the same, but for the executable.
Launch reference_of(const Launch& l)
{
    Launch r = l;
    r.path = l.root.empty() ? A_REFERENCE_PATH : "/reference/a";
    return r;
}

class Difference : public ::testing::TestWithParam<Condition> {};

TEST_P(Difference, NoneButTheWrittenOnes)
{
    Scratch scratch;
    Launch l = GetParam().make ? GetParam().make(scratch) : GetParam().launch;
    // Where the runner is not root, only a namespace that it owns lets it read
    // the timer slack of both.
    l.own_user_namespace = geteuid() != 0;
    Child a(l), reference(reference_of(l));
    for (Step step : {Step::Namespace, Step::Root})
        NEEDS(refused(a, step));
    ASSERT_TRUE(spins_in_user_code(a));
    ASSERT_TRUE(spins_in_user_code(reference));
    if (l.via_parent) {
        a.end_parent();
        reference.end_parent();
        ASSERT_TRUE(spins(a));
        ASSERT_TRUE(spins(reference));
    }

    const View mine = kernel_view(a.pid(), a.own_objects());
    const View theirs = kernel_view(reference.pid(), reference.own_objects());
    View both = mine;
    both.insert(theirs.begin(), theirs.end());
    std::string not_compared;
    for (const auto& entry : both) {
        const std::string& field = entry.first;
        if (kMayDiffer.count(field))
            continue;
        const auto m = mine.find(field), t = theirs.find(field);
        if (m == mine.end() || t == theirs.end()) {
            ADD_FAILURE() << field << ": only " << (m == mine.end() ? "the reference" : "a") << " has it, as "
                          << printable(m == mine.end() ? t->second : m->second);
        } else if (!m->second || !t->second) {
            not_compared += " " + field;
        } else if (*m->second != *t->second) {
            ADD_FAILURE() << field << ": a shows " << printable(m->second) << ", the reference "
                          << printable(t->second);
        }
    }
    // What could not be read is not proven: skipped with its names, unless
    // something compared already failed.
    if (!not_compared.empty()) {
        RecordProperty("not_compared", not_compared);
        GTEST_SKIP() << "every other field compared equal; not compared, as they cannot be read here:" << not_compared;
    }
}

// Each as some table of the behaviour cases has it.
INSTANTIATE_TEST_SUITE_P(
    Reference, Difference,
    ::testing::Values(
        // Every disposition at its default and nothing blocked.
        Condition{.name = "Plain"}, Condition{.name = "ThousandsOfArguments", .launch = {.argv = many_arguments()}},
        Condition{.name = "EmptyArgumentVector", .launch = {.argv = {}}},
        Condition{.name = "EmptyEnvironment", .launch = {.env = std::vector<std::string>{}}},
        Condition{.name = "LargeEnvironment", .launch = {.env = large_environment()}},
        Condition{.name = "StdioOnDevNull", .launch = {.stdio = Stdio::DevNull}},
        Condition{.name = "StdioClosed", .launch = {.stdio = Stdio::Closed}},
        Condition{.name = "OnATerminal", .launch = {.stdio = Stdio::Terminal}},
        Condition{.name = "AFileKeptOpen",
                  .make = [](Scratch& s) { return Launch{.keep_fds = {s.open_file()}, .reopen_kept_fds = true}; }},
        Condition{.name = "EveryIgnorableIgnored", .launch = {.ignored = every_catchable_signal()}},
        Condition{.name = "EveryBlockableBlocked", .launch = {.blocked = every_catchable_signal()}},
        Condition{.name = "SchedulingUnlikeTheRunners",
                  .make =
                      [](Scratch&) {
                          Launch l;
                          apply(differing_scheduling(), l);
                          return l;
                      }},
        Condition{.name = "LimitsUmaskAndTimerSlack",
                  .make =
                      [](Scratch&) {
                          return Launch{.cpu_limit = rlimit{600, 900},
                                        .limits = chosen_limits(),
                                        .umask = differing_umask(),
                                        .timer_slack_ns = differing_timer_slack()};
                      }},
        Condition{.name = "WorkingDirectory", .make = [](Scratch& s) { return Launch{.cwd = s.dir.path()}; }},
        Condition{.name = "OwnProcessGroup", .launch = {.own_process_group = true}},
        Condition{.name = "OwnSession", .launch = {.own_session = true}},
        Condition{.name = "AsPidOne", .launch = {.new_pid_namespace = true}},
        Condition{.name = "InAnEmptyRoot",
                  .make =
                      [](Scratch& s) {
                          // Both executables, and nothing else.
                          const std::string root = s.dir.path() + "/root";
                          if (mkdir(root.c_str(), 0755) == 0 && mkdir((root + "/reference").c_str(), 0755) == 0) {
                              copy_executable(A_PATH, root + "/a");
                              copy_executable(A_REFERENCE_PATH, root + "/reference/a");
                          }
                          return Launch{.path = "/a",
                                        .argv = {"/a"},
                                        .env = std::vector<std::string>{},
                                        .stdio = Stdio::Closed,
                                        .root = root};
                      }},
        Condition{.name = "ParentExits", .launch = {.cpu_limit = kEndsWithinAMinute, .via_parent = true}},
        Condition{.name = "SessionLeaderExitsUnderNohup",
                  .launch = {.stdio = Stdio::Terminal,
                             .ignored = {SIGHUP},
                             .cpu_limit = kEndsWithinAMinute,
                             .via_parent = true}}),
    case_name<Condition>);

} // namespace
