// The one rule for a CPU quota (check::uses_its_quota), which every script
// that judges a quota asks through a_observe, judges both sides: `a` alone
// in a group of its own under a quota uses it; a copy whose group is kept
// from the processor it shares, by the group's weight or by groups beside
// it under one parent, gets less, and that is not judged below its quota;
// the same copy stopped all the while is below it, on a crowded processor
// too, as it never waited for one; and a quota other than the one asked
// for is refused.
// The groups are made where this process may make them: in the cpu
// controller's root folder (cgroup v1) or in the unified root (v2), which
// needs root; elsewhere the cases skip in the kernel's words.
#include "case.h"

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

// How the copy is kept from its processor, which it shares: by its group
// weighing the least it may, beside two more copies; or by four groups of
// the default weight beside it under one parent, a copy in each, as a
// container runtime's groups share theirs.
enum class Crowd { none, by_weight, by_siblings };
constexpr int kSiblings = 4;

struct Use {
    const char* name;
    long long quota_millis; // what the group holds
    long long asked_millis; // what the rule is asked to find
    bool stopped;           // all the while it is measured
    Crowd crowd;
    bool holds;
    const char* saying; // in its reason, where it does not hold
};

constexpr Use kUses[] = {
    {.name = "Spinning",
     .quota_millis = 500,
     .asked_millis = 500,
     .stopped = false,
     .crowd = Crowd::none,
     .holds = true,
     .saying = ""},
    {.name = "SmallQuota",
     .quota_millis = 20,
     .asked_millis = 20,
     .stopped = false,
     .crowd = Crowd::none,
     .holds = true,
     .saying = ""},
    {.name = "LightestWeightCrowded",
     .quota_millis = 100,
     .asked_millis = 100,
     .stopped = false,
     .crowd = Crowd::by_weight,
     .holds = true,
     .saying = ""},
    {.name = "CrowdedBySiblings",
     .quota_millis = 500,
     .asked_millis = 500,
     .stopped = false,
     .crowd = Crowd::by_siblings,
     .holds = true,
     .saying = ""},
    {.name = "OtherQuotaThanAsked",
     .quota_millis = 500,
     .asked_millis = 400,
     .stopped = false,
     .crowd = Crowd::none,
     .holds = false,
     .saying = "its CPU quota is 500m (50000 us per 100000), not 400m"},
    {.name = "StoppedAllTheWhile",
     .quota_millis = 20,
     .asked_millis = 20,
     .stopped = true,
     .crowd = Crowd::none,
     .holds = false,
     .saying = "below its quota"},
    {.name = "StoppedCrowded",
     .quota_millis = 500,
     .asked_millis = 500,
     .stopped = true,
     .crowd = Crowd::by_siblings,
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

// A cgroup of the case's own with a CPU quota, removed with it; with
// siblings, the quota's group and theirs are in one folder of the case's.
class QuotaGroup {
public:
    QuotaGroup(long long millis, int siblings)
    {
        struct stat st {};
        const bool v1 = stat("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", &st) == 0;
        // Named for the run, as its scratch is: the hold removes it as the
        // run ends, and what a killed hold leaves, the next run. The name's
        // last part is this case's alone.
        std::string templ = std::string(kCaseCgroupRoots[v1 ? 0 : 1]) + "/" + case_cgroup_prefix() + "quota.XXXXXX";
        const std::string asked = templ;
        if (!mkdtemp(templ.data())) {
            refused_ = "mkdir " + asked + ": " + std::strerror(errno);
            return;
        }
        made_.push_back(templ);
        path_ = templ;
        v1_ = v1;
        if (siblings > 0) {
            // v2 gives the children a controller only where the parent passes it on.
            if (!v1 && !write_to(templ + "/cgroup.subtree_control", "+cpu")) {
                refused_ = "the cpu controller could not be given to " + templ + "'s children";
                return;
            }
            path_ = made(templ + "/quota");
            for (int i = 0; i < siblings && refused_.empty(); ++i)
                siblings_.push_back(made(templ + "/sibling-" + std::to_string(i)));
        }
        const std::string quota = std::to_string(millis * 100);
        if (refused_.empty() &&
            !(v1 ? write_to(path_ + "/cpu.cfs_period_us", "100000") && write_to(path_ + "/cpu.cfs_quota_us", quota)
                 : write_to(path_ + "/cpu.max", quota + " 100000")))
            refused_ = "the CPU quota of " + path_ + " could not be set";
    }
    ~QuotaGroup()
    {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it)
            rmdir(it->c_str());
    }
    QuotaGroup(const QuotaGroup&) = delete;
    QuotaGroup& operator=(const QuotaGroup&) = delete;
    const std::string& path() const { return path_; }
    const std::vector<std::string>& siblings() const { return siblings_; }
    const std::string& refused() const { return refused_; }
    bool take(pid_t pid) { return take(path_, pid); }
    static bool take(const std::string& group, pid_t pid)
    {
        return write_to(group + "/cgroup.procs", std::to_string(pid));
    }
    bool weigh_least() { return v1_ ? write_to(path_ + "/cpu.shares", "2") : write_to(path_ + "/cpu.weight", "1"); }

private:
    std::string made(const std::string& path)
    {
        if (mkdir(path.c_str(), 0755) != 0)
            refused_ = "mkdir " + path + ": " + std::strerror(errno);
        else
            made_.push_back(path);
        return path;
    }
    std::string path_, refused_;
    std::vector<std::string> siblings_, made_;
    bool v1_ = false;
};

class Quota : public ::testing::TestWithParam<Use> {};

TEST_P(Quota, OneRuleJudgesBothSides)
{
    const Use& u = GetParam();
    QuotaGroup group(u.quota_millis, u.crowd == Crowd::by_siblings ? kSiblings : 0);
    SKIP_IF(check::unmet_where(!group.refused().empty(), Skip::refused, group.refused()));
    std::optional<check::QuotaUse> use;
    {
        // The crowd and the copy share one processor.
        const std::optional<int> cpu = u.crowd == Crowd::none ? std::nullopt : std::optional(first_processor_of_ours());
        std::vector<std::unique_ptr<Child>> crowd;
        if (u.crowd != Crowd::none) {
            if (u.crowd == Crowd::by_weight) {
                ASSERT_TRUE(group.weigh_least()) << "cannot set the weight of " << group.path();
            }
            const auto copies = u.crowd == Crowd::by_weight ? 2 : kSiblings;
            for (int i = 0; i < copies; ++i) {
                crowd.push_back(std::make_unique<Child>(Launch{.cpu = cpu}));
                ASSERT_TRUE(spins(*crowd.back()));
                if (u.crowd == Crowd::by_siblings) {
                    ASSERT_TRUE(QuotaGroup::take(group.siblings()[i], crowd.back()->pid()))
                        << "cannot move " << crowd.back()->pid() << " into " << group.siblings()[i];
                }
            }
        }
        Child s{Launch{.cpu = cpu}};
        ASSERT_TRUE(spins(s));
        ASSERT_TRUE(group.take(s.pid())) << "cannot move " << s.pid() << " into " << group.path();
        if (u.stopped) {
            ASSERT_EQ(kill(s.pid(), SIGSTOP), 0);
            ASSERT_TRUE(s.wait_for(WUNTRACED, kPatience)) << "it did not stop";
        }
        use = check::uses_its_quota(group.path(), u.asked_millis, std::chrono::seconds(2));
        kill(s.pid(), SIGCONT);
    } // the child ended, its group empty
    ASSERT_EQ(use->unread, "") << use->figures;
    if (u.holds) {
        EXPECT_TRUE(passes(use->why)) << use->figures;
        return;
    }
    EXPECT_NE(use->why.find(u.saying), std::string::npos) << use->why << "; " << use->figures;
}

INSTANTIATE_TEST_SUITE_P(Quota, Quota, ::testing::ValuesIn(kUses), case_name<Use>);

} // namespace
