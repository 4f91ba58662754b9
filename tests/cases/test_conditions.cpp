// Every condition that `a` is started under, written once, and what is
// checked under each: the kernel shows the same of `a` as of a reference of
// one jump and no C library, but for the fields written below, each with its
// reason (whatever start-up routine or line of `main` changed something the
// kernel keeps for a process would show there); both show what the launch
// gave them (which proves the launcher applied it, and that `a` reset
// nothing to the usual, as each value given differs from the runner's); and
// the signals it ignores or blocks leave it spinning, while SIGTERM or
// SIGKILL ends it, with nothing written, read or made. One start of each
// serves all three.
#include "case.h"
#include "conditions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <future>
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
// runner's makes it from the case's scratch. `needs` says why the machine
// cannot give it, where it cannot; `shows` checks what only this condition
// shows, "" where it holds.
struct Condition {
    const char* name;
    Launch launch{};
    Launch (*make)(Scratch&) = nullptr;
    std::string (*needs)() = nullptr;
    std::string (*shows)(Child&) = nullptr;
};

// The reference's launch: the same, but for the executable.
Launch reference_of(const Launch& l)
{
    Launch r = l;
    r.path = l.root.empty() ? programs().reference : "/reference/a";
    return r;
}

class Under : public ::testing::TestWithParam<Condition> {
protected:
    void SetUp() override
    {
        launch_ = GetParam().make ? GetParam().make(scratch_) : GetParam().launch;
        // Where the runner is not root, only a namespace that it owns lets it
        // read the timer slack.
        launch_.own_user_namespace = geteuid() != 0;
        before_ = scratch_.dir.entries();
    }
    // Started, or what the machine refused of the launch.
    static Unmet start(std::optional<Child>& s, const Launch& l)
    {
        s.emplace(l);
        for (Stage stage : {Stage::Namespace, Stage::Root, Stage::Seccomp})
            if (Unmet unmet = refusal(*s, stage))
                return unmet;
        return {};
    }
    // Seen spinning, and where it has a parent of its own, again once that
    // parent has gone.
    static ::testing::AssertionResult seen_spinning(Child& s, const Launch& l)
    {
        auto r = spins_in_user_code(s);
        if (r && l.via_parent) {
            s.end_parent();
            r = spins(s);
        }
        return r;
    }

    Scratch scratch_;
    Launch launch_;
    std::vector<std::string> before_;
};

// What the kernel shows of both, field by field, but for kMayDiffer: each
// difference a failure; the fields that could not be read, returned.
std::string differences(Child& a, Child& reference)
{
    const View mine = kernel_view(a.pid(), a.made_for_it());
    const View theirs = kernel_view(reference.pid(), reference.made_for_it());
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
    return not_compared;
}

// Under each condition, a and the reference started alike: the kernel shows
// the same of both; both show what the launch gave them; then every signal
// that a ignores or blocks leaves it spinning, SIGTERM or SIGKILL ends it,
// and it has written, read and made nothing.
TEST_P(Under, ChangesNothing)
{
    std::optional<Child> a, reference;
    const Launch theirs = reference_of(launch_);
    SKIP_IF(start(a, launch_));
    SKIP_IF(start(reference, theirs));
    // The reference's windows on a thread of their own, so that they pass
    // beside a's.
    auto reference_running = std::async(std::launch::async, [&] { return seen_spinning(*reference, launch_); });
    const auto a_running = seen_spinning(*a, launch_);
    const auto reference_ran = reference_running.get();
    ASSERT_TRUE(a_running);
    ASSERT_TRUE(reference_ran);

    const std::string not_compared = differences(*a, *reference);

    const std::string not_checked = GetParam().needs ? GetParam().needs() : "";
    if (not_checked.empty()) {
        auto reference_given = std::async(std::launch::async, [&] { return check::as_launched(*reference, theirs); });
        EXPECT_TRUE(passes(check::as_launched(*a, launch_)));
        EXPECT_TRUE(passes(reference_given.get())) << "the reference, too: the launcher did not give what it was asked";
        if (GetParam().shows) {
            EXPECT_TRUE(passes(GetParam().shows(*reference))) << "the reference, too";
            EXPECT_TRUE(passes(GetParam().shows(*a)));
        }
    }

    EXPECT_TRUE(passes(check::signals_behave_as_given(*a, launch_)));
    EXPECT_EQ(scratch_.dir.entries(), before_) << "it made or removed a file in the case's folder";

    // What could not be read or given is not proven: skipped with its names,
    // unless something that was checked failed.
    if (HasFailure() || (not_compared.empty() && not_checked.empty()))
        return;
    if (!not_compared.empty())
        RecordProperty("not_compared", not_compared);
    GTEST_SKIP() << key(not_compared.empty() ? Skip::refused : Skip::not_readable) << ": every other check passed"
                 << (not_compared.empty() ? "" : "; not compared, as they cannot be read here:" + not_compared)
                 << (not_checked.empty() ? "" : "; what it was given not checked: " + not_checked);
}

// A terminal's modes as a fresh pseudo-terminal has them: what the child's
// must still be.
std::string terminal_untouched(Child& s)
{
    const int fresh = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios untouched{}, now{};
    const bool read = fresh >= 0 && tcgetattr(fresh, &untouched) == 0 && tcgetattr(s.terminal(), &now) == 0;
    if (fresh >= 0)
        close(fresh);
    if (!read)
        return std::string("the terminals' modes cannot be read: ") + strerror(errno);
    if (now.c_iflag != untouched.c_iflag || now.c_oflag != untouched.c_oflag || now.c_cflag != untouched.c_cflag ||
        now.c_lflag != untouched.c_lflag || std::memcmp(now.c_cc, untouched.c_cc, sizeof now.c_cc) != 0)
        return "it changed its terminal's modes or control characters";
    return "";
}

// What the conditions make of the case's scratch.
Launch a_file_kept_open(Scratch& s)
{
    return Launch{.keep_fds = {s.open_file()}, .reopen_kept_fds = true};
}
Launch scheduling_unlike_the_runners(Scratch&)
{
    Launch l;
    apply(differing_scheduling(), l);
    return l;
}
// Values that equal the runner's would not show a reset to them.
std::string scheduling_can_differ()
{
    return differing_scheduling().why_same;
}
Launch limits_umask_and_timer_slack(Scratch&)
{
    return Launch{.cpu_limit = rlimit{600, 900},
                  .limits = chosen_limits(),
                  .umask = differing_umask(),
                  .timer_slack_ns = differing_timer_slack()};
}
Launch in_the_scratch_folder(Scratch& s)
{
    return Launch{.cwd = s.dir.path()};
}
// All of the set-up at once, a kept descriptor shared with the runner.
Launch everything_at_once(Scratch& s)
{
    Launch l{.ignored = {SIGINT, SIGPIPE},
             .blocked = {SIGUSR1, SIGUSR2},
             .cwd = s.dir.path(),
             .keep_fds = {s.open_file()},
             .limits = chosen_limits(),
             .umask = differing_umask(),
             .timer_slack_ns = differing_timer_slack()};
    apply(differing_scheduling(), l);
    return l;
}
// Both executables, and nothing else.
Launch in_an_empty_root(Scratch& s)
{
    const std::string root = s.dir.path() + "/root";
    if (mkdir(root.c_str(), 0755) == 0 && mkdir((root + "/reference").c_str(), 0755) == 0) {
        copy_executable(programs().a, root + "/a");
        copy_executable(programs().reference, root + "/reference/a");
    }
    return Launch{
        .path = "/a", .argv = {"/a"}, .env = std::vector<std::string>{}, .stdio = Stdio::Closed, .root = root};
}

// The conditions, in groups; each value chosen differs from the runner's
// own, so that a reset to the usual shows.

// Started with any arguments and environment.
const Condition kInvoked[] = {
    // Every disposition at its default and nothing blocked.
    {.name = "Plain"},
    {.name = "ThousandsOfArgumentsSomeNotUtf8", .launch = {.argv = many_arguments()}},
    // Newer kernels hand such a process a single empty argument instead.
    {.name = "EmptyArgumentVector", .launch = {.argv = {}}},
    // Words a program with options would act on, first where it would look.
    {.name = "HelpOptionFirst", .launch = {.argv = {programs().a, "--help"}}},
    {.name = "ShortHelpOptionFirst", .launch = {.argv = {programs().a, "-h"}}},
    {.name = "VersionOptionFirst", .launch = {.argv = {programs().a, "--version"}}},
    {.name = "DashFirst", .launch = {.argv = {programs().a, "-"}}},
    {.name = "DoubleDashFirst", .launch = {.argv = {programs().a, "--", "-x"}}},
    {.name = "EmptyEnvironment", .launch = {.env = std::vector<std::string>{}}},
    {.name = "LargeEnvironment", .launch = {.env = large_environment()}},
};
INSTANTIATE_TEST_SUITE_P(Invoked, Under, ::testing::ValuesIn(kInvoked), case_name<Condition>);

// Whatever its standard descriptors are, and a descriptor it is given.
const Condition kStdio[] = {
    {.name = "InputWaiting", .launch = {.stdin_data = "input it must leave alone\n"}},
    {.name = "OnDevNull", .launch = {.stdio = Stdio::DevNull}},
    {.name = "Closed", .launch = {.stdio = Stdio::Closed}},
    {.name = "OnATerminal", .launch = {.stdio = Stdio::Terminal}, .shows = terminal_untouched},
    {.name = "AFileKeptOpen", .make = a_file_kept_open},
};
INSTANTIATE_TEST_SUITE_P(Stdio, Under, ::testing::ValuesIn(kStdio), case_name<Condition>);

// Signals ignored and blocked, the C library's own included.
const Condition kSignals[] = {
    {.name = "SomeIgnoredSomeBlocked", .launch = {.ignored = {SIGINT, SIGPIPE}, .blocked = {SIGUSR1, SIGUSR2}}},
    {.name = "EveryIgnorableIgnored", .launch = {.ignored = every_catchable_signal(), .blocked = {SIGUSR1, SIGUSR2}}},
    {.name = "EveryBlockableBlocked", .launch = {.ignored = {SIGINT, SIGPIPE}, .blocked = every_catchable_signal()}},
    {.name = "AllIgnoredAndBlocked",
     .launch = {.ignored = every_catchable_signal(), .blocked = every_catchable_signal()}},
};
INSTANTIATE_TEST_SUITE_P(Signals, Under, ::testing::ValuesIn(kSignals), case_name<Condition>);

// The rest of what a process inherits.
const Condition kInherited[] = {
    {.name = "SchedulingUnlikeTheRunners", .make = scheduling_unlike_the_runners, .needs = scheduling_can_differ},
    {.name = "LimitsUmaskAndTimerSlack", .make = limits_umask_and_timer_slack},
    {.name = "WorkingDirectory", .make = in_the_scratch_folder},
    {.name = "EverythingAtOnce", .make = everything_at_once, .needs = scheduling_can_differ},
    {.name = "OwnProcessGroup", .launch = {.own_process_group = true}},
    {.name = "OwnSession", .launch = {.own_session = true}},
};
INSTANTIATE_TEST_SUITE_P(Inherited, Under, ::testing::ValuesIn(kInherited), case_name<Condition>);

// As a container starts it.
const Condition kIsolated[] = {
    {.name = "AsPidOne", .launch = {.new_pid_namespace = true}},
    {.name = "InAnEmptyRoot", .make = in_an_empty_root},
};
INSTANTIATE_TEST_SUITE_P(Isolated, Under, ::testing::ValuesIn(kIsolated), case_name<Condition>);

// A kernel answers a call that it predates with ENOSYS: the C library's
// start-up must fall back.
std::string filter_in_force(Child& s)
{
    const auto mode = proc_status(s.pid(), "Seccomp");
    return mode == "2" ? "" : "the filter is not in force: Seccomp " + mode.value_or("(unreadable)");
}
const Condition kOldKernel[] = {
    {.name = "NoCallNewerThan3_2", .launch = {.last_syscall = kLastCallOfLinux3_2}, .shows = filter_in_force},
};
INSTANTIATE_TEST_SUITE_P(OldKernel, Under, ::testing::ValuesIn(kOldKernel), case_name<Condition>);

// Its parent gone, and the reaper takes it in (the runner, a child
// subreaper, as init or a service manager would); or its session leader
// gone, hanging up its terminal, with SIGHUP ignored as nohup leaves it.
const Condition kOrphaned[] = {
    {.name = "ParentExits", .launch = {.cpu_limit = kEndsWithinAMinute, .via_parent = true}},
    {.name = "SessionLeaderExitsUnderNohup",
     .launch = {.stdio = Stdio::Terminal, .ignored = {SIGHUP}, .cpu_limit = kEndsWithinAMinute, .via_parent = true}},
};
INSTANTIATE_TEST_SUITE_P(Orphaned, Under, ::testing::ValuesIn(kOrphaned), case_name<Condition>);

} // namespace
