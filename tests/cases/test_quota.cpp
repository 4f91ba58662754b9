// The one rule for a CPU quota (check::uses_its_quota), which every script
// that judges a quota asks through a_observe, judges both sides: `a` alone
// in a group of its own under a quota uses it; the same copy stopped all
// the while is below it, where the machine had more to give (at the
// smallest quota of the table, which the most loaded machine still gives a
// spinner); a copy whose group weighs next to nothing, on a processor it
// shares with spinners of the default weight, gets next to nothing, and
// that is not judged below its quota; and a quota other than the one asked
// for is refused.
// The group is made where this process may make one: in the cpu
// controller's root folder (cgroup v1) or in the unified root (v2), which
// needs root; elsewhere the cases skip in the kernel's words.
#include "case.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

using namespace spin;

namespace {

struct Use {
    const char* name;
    long long quota_millis; // what the group holds
    long long asked_millis; // what the rule is asked to find
    bool stopped;           // all the while it is measured
    // The group weighs the least it may, and the copy, this process (and so
    // the rule's spinner) and two more copies share one processor.
    bool crowded;
    bool holds;
    const char* saying; // in its reason, where it does not hold
};

constexpr Use kUses[] = {
    {.name = "Spinning",
     .quota_millis = 500,
     .asked_millis = 500,
     .stopped = false,
     .crowded = false,
     .holds = true,
     .saying = ""},
    {.name = "SmallQuota",
     .quota_millis = 20,
     .asked_millis = 20,
     .stopped = false,
     .crowded = false,
     .holds = true,
     .saying = ""},
    {.name = "LightestWeightCrowded",
     .quota_millis = 100,
     .asked_millis = 100,
     .stopped = false,
     .crowded = true,
     .holds = true,
     .saying = ""},
    {.name = "OtherQuotaThanAsked",
     .quota_millis = 500,
     .asked_millis = 400,
     .stopped = false,
     .crowded = false,
     .holds = false,
     .saying = "its CPU quota is 500m (50000 us per 100000), not 400m"},
    {.name = "StoppedAllTheWhile",
     .quota_millis = 20,
     .asked_millis = 20,
     .stopped = true,
     .crowded = false,
     .holds = false,
     .saying = "below its quota"},
};

bool write_to(const std::string& path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

// A cgroup of the case's own with a CPU quota, removed with it.
class QuotaGroup {
public:
    explicit QuotaGroup(long long millis)
    {
        struct stat st {};
        const bool v1 = stat("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", &st) == 0;
        // Named for the run, as its scratch is: what a killed run leaves,
        // the next one removes. The cgroups are the machine's, shared with
        // runs in other PID namespaces that may have the same PID: the
        // name's last part is this case's alone.
        std::string templ =
            std::string(kCaseCgroupRoots[v1 ? 0 : 1]) + "/a-test-" + std::to_string(run_pid()) + ".quota.XXXXXX";
        const std::string asked = templ;
        if (!mkdtemp(templ.data())) {
            refused_ = "mkdir " + asked + ": " + std::strerror(errno);
            return;
        }
        path_ = templ;
        v1_ = v1;
        const std::string quota = std::to_string(millis * 100);
        if (!(v1 ? write_to(path_ + "/cpu.cfs_period_us", "100000") && write_to(path_ + "/cpu.cfs_quota_us", quota)
                 : write_to(path_ + "/cpu.max", quota + " 100000")))
            refused_ = "the CPU quota of " + path_ + " could not be set";
    }
    ~QuotaGroup()
    {
        if (!path_.empty())
            rmdir(path_.c_str());
    }
    QuotaGroup(const QuotaGroup&) = delete;
    QuotaGroup& operator=(const QuotaGroup&) = delete;
    const std::string& path() const { return path_; }
    const std::string& refused() const { return refused_; }
    bool take(pid_t pid) { return write_to(path_ + "/cgroup.procs", std::to_string(pid)); }
    bool weigh_least() { return v1_ ? write_to(path_ + "/cpu.shares", "2") : write_to(path_ + "/cpu.weight", "1"); }

private:
    std::string path_, refused_;
    bool v1_ = false;
};

// This process on one processor of those it may use, until it ends.
class OnOneProcessor {
public:
    OnOneProcessor()
    {
        if (sched_getaffinity(0, sizeof before_, &before_) != 0)
            return;
        const int cpu = first_processor_of_ours();
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (sched_setaffinity(0, sizeof one, &one) == 0)
            cpu_ = cpu;
    }
    ~OnOneProcessor()
    {
        if (cpu_)
            sched_setaffinity(0, sizeof before_, &before_);
    }
    OnOneProcessor(const OnOneProcessor&) = delete;
    OnOneProcessor& operator=(const OnOneProcessor&) = delete;
    std::optional<int> cpu() const { return cpu_; }

private:
    cpu_set_t before_{};
    std::optional<int> cpu_;
};

class Quota : public ::testing::TestWithParam<Use> {};

TEST_P(Quota, OneRuleJudgesBothSides)
{
    const Use& u = GetParam();
    QuotaGroup group(u.quota_millis);
    SKIP_IF(check::unmet_where(!group.refused().empty(), Skip::refused, group.refused()));
    std::optional<check::QuotaUse> use;
    {
        std::optional<OnOneProcessor> one;
        std::vector<std::unique_ptr<Child>> crowd;
        if (u.crowded) {
            ASSERT_TRUE(group.weigh_least()) << "cannot set the weight of " << group.path();
            ASSERT_TRUE(one.emplace().cpu()) << "cannot keep this process on one processor";
            for (int i = 0; i < 2; ++i) {
                crowd.push_back(std::make_unique<Child>(Launch{.cpu = one->cpu()}));
                ASSERT_TRUE(spins(*crowd.back()));
            }
        }
        Child s{Launch{.cpu = one ? one->cpu() : std::nullopt}};
        ASSERT_TRUE(spins(s));
        ASSERT_TRUE(group.take(s.pid())) << "cannot move " << s.pid() << " into " << group.path();
        if (u.stopped) {
            ASSERT_EQ(kill(s.pid(), SIGSTOP), 0);
        }
        // Where the lower side is the point, measured again while the
        // machine has no room to judge it, within the patience.
        const auto end = Clock::now() + kPatience;
        do
            use = check::uses_its_quota(group.path(), u.asked_millis, std::chrono::seconds(2));
        while (std::string(u.saying) == "below its quota" && !use->lower_judged && use->unread.empty() &&
               Clock::now() < end);
        kill(s.pid(), SIGCONT);
    } // the child ended, its group empty
    ASSERT_EQ(use->unread, "") << use->figures;
    if (u.holds) {
        EXPECT_TRUE(passes(use->why)) << use->figures;
        return;
    }
    // Below the quota is judged only where the machine had that much to give.
    const bool below = std::string(u.saying) == "below its quota";
    SKIP_IF(check::unmet_where(below && !use->lower_judged, Skip::loaded, use->figures));
    EXPECT_NE(use->why.find(u.saying), std::string::npos) << use->why << "; " << use->figures;
}

INSTANTIATE_TEST_SUITE_P(Quota, Quota, ::testing::ValuesIn(kUses), case_name<Use>);

} // namespace
