// deployment.yaml as a cluster sees it before anything runs: every control of
// the Baseline and Restricted levels of Kubernetes' Pod Security Standards
// (one row a control, with its field paths and the values it allows), and
// what the API server would refuse. podman's kube play ignores some of these
// fields and sets others itself, so only a check of the file holds them.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

// Kubernetes' key for an object's desired state: a Deployment's holds its
// pod template, a pod's its containers.
YAML::Node state(YAML::Node n)
{
    // A YAML::Node is a handle, so taking it by value still refers to the caller's tree. An
    // assignment made through the result, as the planted edits do, changes the document itself.
    return n["spec"];
}
// A field path that starts at that key.
std::string in_state(const std::string& rest)
{
    // in_state("replicas") gives "spec.replicas". Two calls joined reach into a Deployment's pods:
    // in_state("template.") + in_state("containers[0]") gives "spec.template.spec.containers[0]".
    return "spec." + rest;
}

// ---- Field paths, as the Pod Security Standards page writes them:
// "A[*].B" names B in every element of the list A; "annotations[PREFIX*]"
// every key of that map that starts so.

struct Found {
    // The pattern "spec.containers[*].image" comes back as "spec.containers[0].image",
    // "spec.containers[1].image" and so on, so a message can point at the one element at fault.
    std::string path; // with indices and keys filled in
    // Shares the searched tree, so a container found here can itself be the root of another
    // find().
    YAML::Node node;
};

std::vector<std::string> segments(const std::string& path)
{
    std::vector<std::string> out;
    std::string current;
    int depth = 0;
    for (char c : path) {
        // The depth is updated before the dot is tested, so a dot counts as a separator only once
        // the bracket before it has closed.
        depth += c == '[' ? 1 : c == ']' ? -1 : 0;
        if (c == '.' && depth == 0) {
            out.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    // No dot follows the last segment, so it is added here. An empty path therefore gives one
    // empty segment, not an empty list.
    out.push_back(current);
    return out;
}

// Walks one segment per call, from segs[i] on, and branches where a selector picks several
// children. `at` is the concrete path walked so far. A branch that meets an absent key or a node
// of the wrong shape ends without adding to `out`, so a field that is not there shows up as no
// result, not as an error.
void find_in(const YAML::Node& node, const std::vector<std::string>& segs, size_t i, const std::string& at,
             std::vector<Found>& out)
{
    // All segments are used up: the node reached is a match, whatever its type, be it scalar, list
    // or map.
    if (i == segs.size()) {
        out.push_back({at, node});
        return;
    }
    std::string key = segs[i], selector;
    if (const auto open = key.find('['); open != std::string::npos) {
        // Takes what stands between the brackets, which must close the segment. For
        // "containers[*]" the bracket is at 10 and the size is 13, so one character from 11 on is
        // the selector "*", and the key is cut to "containers".
        selector = key.substr(open + 1, key.size() - open - 2);
        key.resize(open);
    }
    // `node` is const, so looking up an absent key does not add it to the tree. A key that is
    // present with a null value counts as defined, and so as set.
    if (!node.IsMap() || !node[key])
        return;
    const YAML::Node child = node[key];
    const std::string here = at.empty() ? key : at + "." + key;
    if (selector.empty()) {
        find_in(child, segs, i + 1, here, out);
    } else if (selector == "*") {
        // A value that is not a list has no elements to name, so it gives no match.
        if (child.IsSequence())
            for (size_t n = 0; n < child.size(); ++n)
                find_in(child[n], segs, i + 1, here + "[" + std::to_string(n) + "]", out);
    } else if (child.IsMap()) {
        // Drops the closing "*" and keeps the rest as the prefix. The selector is taken to end in
        // one; its last character is cut without a look.
        const std::string prefix = selector.substr(0, selector.size() - 1); // PREFIX*
        for (const auto& entry : child) {
            const auto name = entry.first.as<std::string>();
            // rfind with position 0 can match only at the very start, which makes it a "starts
            // with" test. The full key then goes into the reported path, in brackets.
            if (name.rfind(prefix, 0) == 0)
                find_in(entry.second, segs, i + 1, here + "[" + name + "]", out);
        }
    }
}

// The entry to find_in(). An empty result is how the callers learn that a field is unset, and
// matches come in the order of the document's lists.
std::vector<Found> find(const YAML::Node& root, const std::string& path)
{
    std::vector<Found> out;
    find_in(root, segments(path), 0, "", out);
    return out;
}

// A node as the text that the tables are compared with. Booleans and numbers are not converted:
// `false` in the file is compared as "false", so the allowed values are written as strings.
std::string text(const YAML::Node& node)
{
    if (node.IsScalar())
        return node.Scalar();
    // A map or a list has no scalar text, so it is written in flow style for the message: a
    // hostPath volume's value reads like {path: /}.
    YAML::Emitter e;
    e << YAML::Flow << node;
    return e.c_str();
}

// The same field of every kind of container a pod may have.
std::vector<std::string> in_containers(const std::string& field)
{
    // The plain containers come first. breaches() takes a row's first container path and strips
    // its front with container_field(), so one of the three paths stands for the field in all
    // kinds.
    std::vector<std::string> paths;
    for (const char* kind : {"containers", "initContainers", "ephemeralContainers"})
        paths.push_back(in_state(std::string(kind) + "[*]." + field));
    return paths;
}
std::vector<std::string> pod_and_containers(const std::string& field)
{
    // The pod's own path has to stay first and a container's second: Rule::PodOrEach reads
    // fields[0] as the pod's level and fields[1] as the containers'. For "runAsNonRoot" these are
    // "spec.securityContext.runAsNonRoot" and "spec.containers[*].securityContext.runAsNonRoot".
    std::vector<std::string> paths = {in_state("securityContext." + field)};
    for (const auto& p : in_containers("securityContext." + field))
        paths.push_back(p);
    return paths;
}

// ---- The controls.

enum class Rule {
    // With an empty list of allowed values this forbids the field altogether, which is how the
    // HostPath row works.
    UnsetOr,        // each value found is allowed; a field left out is too
    NonZeroOrUnset, // each value found is a number other than 0
    KeysIn,         // each map found has only the allowed keys (and "name")
    SetInEach,      // every container sets it to an allowed value
    // A good value at the pod's level does not excuse a bad one in a container: whatever is found
    // at either level is still tested.
    PodOrEach,      // set and allowed at the pod's level (the first path), or in every container
    IncludedInEach, // every container's list includes the allowed value
};

// One row of the tables, read by breaches() according to its rule. Several rows may share a name,
// as the two for AppArmor do, where one control covers different fields or different values.
struct Control {
    const char* name;
    std::vector<std::string> fields;
    Rule rule;
    std::set<std::string> allowed; // an entry ending in * allows every value that starts so
    // The tables leave this empty; controls() fills it in when it joins them.
    const char* level = "";        // Baseline or Restricted
};

bool allowed(const Control& c, const std::string& value)
{
    for (const auto& a : c.allowed)
        if (a == value || (!a.empty() && a.back() == '*' && value.rfind(a.substr(0, a.size() - 1), 0) == 0))
            return true;
    return false;
}

std::string allowed_text(const Control& c)
{
    std::string out;
    // The set is sorted, so the list reads in the same order in each message. An empty entry is
    // shown as a pair of quotes, since it would otherwise vanish between the commas.
    for (const auto& a : c.allowed)
        out += (out.empty() ? "" : ", ") + (a.empty() ? std::string("\"\"") : a);
    return out;
}

// What a container may add at the Baseline level. The Restricted row for the same field allows
// only NET_BIND_SERVICE, so CHOWN passes the one and fails the other, and SYS_ADMIN fails both.
const std::set<std::string> kBaselineCapabilities = {"AUDIT_WRITE",
                                                     "CHOWN",
                                                     "DAC_OVERRIDE",
                                                     "FOWNER",
                                                     "FSETID",
                                                     "KILL",
                                                     "MKNOD",
                                                     "NET_BIND_SERVICE",
                                                     "SETFCAP",
                                                     "SETGID",
                                                     "SETPCAP",
                                                     "SETUID",
                                                     "SYS_CHROOT"};

// The sysctls that the Baseline allows a pod to set.
const std::set<std::string> kSafeSysctls = {"kernel.shm_rmid_forced",
                                            "net.ipv4.ip_local_port_range",
                                            "net.ipv4.ip_unprivileged_port_start",
                                            "net.ipv4.tcp_syncookies",
                                            "net.ipv4.ping_group_range",
                                            "net.ipv4.ip_local_reserved_ports",
                                            "net.ipv4.tcp_keepalive_time",
                                            "net.ipv4.tcp_fin_timeout",
                                            "net.ipv4.tcp_keepalive_intvl",
                                            "net.ipv4.tcp_keepalive_probes"};

// As the Pod Security Standards page lists them, level by level. The paths
// are the pod's: in a Deployment, under its template.
std::vector<Control> baseline_controls()
{
    // Every row here is UnsetOr: at this level a field left out passes, and only a bad value
    // breaks a control. The demands that something be set come from restricted_controls().
    return {
        {"HostProcess", pod_and_containers("windowsOptions.hostProcess"), Rule::UnsetOr, {"false"}},
        {"Host Namespaces",
         {in_state("hostNetwork"), in_state("hostPID"), in_state("hostIPC")},
         Rule::UnsetOr,
         {"false"}},
        {"Privileged Containers", in_containers("securityContext.privileged"), Rule::UnsetOr, {"false"}},
        {"Capabilities", in_containers("securityContext.capabilities.add[*]"), Rule::UnsetOr, kBaselineCapabilities},
        {"HostPath Volumes", {in_state("volumes[*].hostPath")}, Rule::UnsetOr, {}},
        {"Host Ports", in_containers("ports[*].hostPort"), Rule::UnsetOr, {"0"}},
        {"AppArmor", pod_and_containers("appArmorProfile.type"), Rule::UnsetOr, {"RuntimeDefault", "Localhost"}},
        {"AppArmor",
         {"metadata.annotations[container.apparmor.security.beta.kubernetes.io/*]"},
         Rule::UnsetOr,
         {"runtime/default", "localhost/*"}},
        {"SELinux",
         pod_and_containers("seLinuxOptions.type"),
         Rule::UnsetOr,
         {"", "container_t", "container_init_t", "container_kvm_t", "container_engine_t"}},
        {"SELinux", pod_and_containers("seLinuxOptions.user"), Rule::UnsetOr, {""}},
        {"SELinux", pod_and_containers("seLinuxOptions.role"), Rule::UnsetOr, {""}},
        {"/proc Mount Type", in_containers("securityContext.procMount"), Rule::UnsetOr, {"Default"}},
        {"Seccomp", pod_and_containers("seccompProfile.type"), Rule::UnsetOr, {"RuntimeDefault", "Localhost"}},
        {"Sysctls", {in_state("securityContext.sysctls[*].name")}, Rule::UnsetOr, kSafeSysctls},
    };
}

std::vector<Control> restricted_controls()
{
    // These rows are checked on top of the Baseline's, not in their place. Seccomp is in both:
    // left out everywhere it passes the Baseline's UnsetOr, but fails PodOrEach here. The level at
    // the front of each message tells the two apart.
    return {
        {"Volume Types",
         {in_state("volumes[*]")},
         Rule::KeysIn,
         {"configMap", "csi", "downwardAPI", "emptyDir", "ephemeral", "persistentVolumeClaim", "projected", "secret"}},
        {"Privilege Escalation", in_containers("securityContext.allowPrivilegeEscalation"), Rule::SetInEach, {"false"}},
        {"Running as Non-root", pod_and_containers("runAsNonRoot"), Rule::PodOrEach, {"true"}},
        {"Running as Non-root user", pod_and_containers("runAsUser"), Rule::NonZeroOrUnset, {}},
        {"Seccomp", pod_and_containers("seccompProfile.type"), Rule::PodOrEach, {"RuntimeDefault", "Localhost"}},
        {"Capabilities", in_containers("securityContext.capabilities.drop"), Rule::IncludedInEach, {"ALL"}},
        {"Capabilities", in_containers("securityContext.capabilities.add[*]"), Rule::UnsetOr, {"NET_BIND_SERVICE"}},
    };
}

// Both levels' controls, each row with its level.
const std::vector<Control>& controls()
{
    // Built on the first call and kept for the rest of the run, so the reference handed out stays
    // valid. Planted tests go through the same table again and again without rebuilding it.
    static const std::vector<Control> table = [] {
        std::vector<Control> all;
        for (const auto& [level, rows] :
             {std::pair{"Baseline", baseline_controls()}, std::pair{"Restricted", restricted_controls()}})
            for (Control c : rows) {
                // `c` is a copy, because the rows in the braced list are const. The level points
                // at a string literal, which outlives the list, so storing the bare pointer is
                // sound.
                c.level = level;
                all.push_back(std::move(c));
            }
        return all;
    }();
    return table;
}

// Each container of the pod, by the path of its own fields.
std::vector<Found> containers_of(const YAML::Node& pod)
{
    std::vector<Found> out;
    for (const char* kind : {"containers", "initContainers", "ephemeralContainers"}) {
        // The paths found start at the pod ("spec.initContainers[0]"), but each node is the
        // container itself, so fields below it are looked up with container_field()'s short form.
        const auto found = find(pod, in_state(std::string(kind) + "[*]"));
        out.insert(out.end(), found.begin(), found.end());
    }
    return out;
}

// The rest of a path once the container's own part is taken off:
// "...containers[*].securityContext.x" gives "securityContext.x".
std::string container_field(const std::string& path)
{
    // The path must hold "[*].", whose four characters are skipped along with all before them;
    // every path from in_containers() does. Only the first one counts:
    // "spec.containers[*].ports[*].hostPort" gives "ports[*].hostPort".
    return path.substr(path.find("[*].") + 4);
}

// What breaks the control in the pod, one line each, naming it.
std::vector<std::string> breaches(const Control& c, const YAML::Node& pod, const std::string& at)
{
    std::vector<std::string> out;
    // Each line opens with level and name, such as: Restricted control "Seccomp". The planted
    // tests match on this start, so a change of wording here has to be made there too. The closing
    // quote keeps "Running as Non-root" from matching the lines of "Running as Non-root user".
    const std::string who = std::string(c.level) + " control \"" + c.name + "\": ";
    // Adds one line: where, what is wrong, and what would pass. NonZeroOrUnset has no list of
    // values to print, so its wording is fixed; "or unset" is added only for the rule that accepts
    // an absent field.
    const auto bad = [&](const std::string& path, const std::string& what) {
        out.push_back(who + at + path + " " + what + " (allowed: " +
                      (c.rule == Rule::NonZeroOrUnset
                           ? "non-zero, or unset"
                           : allowed_text(c) + (c.rule == Rule::UnsetOr ? ", or unset" : "")) +
                      ")");
    };
    switch (c.rule) {
    case Rule::UnsetOr:
    case Rule::NonZeroOrUnset:
    case Rule::PodOrEach:
        // These three rules share the test of every value found. Where nothing is found the inner
        // loop does not run, which is what makes "unset" pass for the first two.
        for (const auto& field : c.fields)
            for (const auto& f : find(pod, field)) {
                const std::string v = text(f.node);
                // The expression must match the whole text: "1000" passes, while "0", "-1" and
                // "007" do not.
                if (c.rule == Rule::NonZeroOrUnset ? !std::regex_match(v, std::regex("[1-9][0-9]*")) : !allowed(c, v))
                    bad(f.path, "is " + v);
            }
        // Containers are asked for a value of their own only where the pod sets none. If the pod
        // sets a bad one, the loop above has already reported it. With both unset, the line names
        // the container's path and adds that the pod's is unset as well.
        if (c.rule == Rule::PodOrEach && find(pod, c.fields[0]).empty())
            for (const auto& container : containers_of(pod))
                if (find(container.node, container_field(c.fields[1])).empty())
                    bad(container.path + "." + container_field(c.fields[1]), "is unset, and so is " + c.fields[0]);
        break;
    case Rule::KeysIn:
        for (const auto& field : c.fields)
            for (const auto& f : find(pod, field))
                for (const auto& entry : f.node) {
                    // The keys of the entry are what is judged, not their values, since a volume's
                    // type is the key beside "name". {name: share, nfs: {...}} is reported as of
                    // type nfs, and "name" is passed over.
                    const auto key = entry.first.as<std::string>();
                    if (key != "name" && !allowed(c, key))
                        bad(f.path, "is of type " + key);
                }
        break;
    case Rule::SetInEach:
    case Rule::IncludedInEach:
        // Goes container by container rather than by the row's paths, because an absent field is a
        // breach here and a search over all containers at once would not show which one lacks it.
        for (const auto& container : containers_of(pod)) {
            const std::string field = container_field(c.fields[0]);
            // Neither field used with these rules has a selector of its own once shortened, so
            // there is at most one match, and found[0] is the whole answer.
            const auto found = find(container.node, field);
            const std::string path = container.path + "." + field;
            if (found.empty()) {
                bad(path, "is unset");
            } else if (c.rule == Rule::SetInEach && !allowed(c, text(found[0].node))) {
                bad(path, "is " + text(found[0].node));
            } else if (c.rule == Rule::IncludedInEach) {
                // One allowed entry is enough and others may stand beside it: [ALL, NET_RAW]
                // passes, [NET_RAW] does not, and an empty list fails because nothing sets `has`.
                bool has = false;
                for (const auto& item : found[0].node)
                    has = has || allowed(c, item.as<std::string>());
                if (!has)
                    bad(path, "is " + text(found[0].node));
            }
        }
        break;
    }
    return out;
}

// ---- What the manifest asks of a cluster as it runs the pods, which
// kube play does not show: held to what it is, each for its reason. The
// paths are the Deployment's.

struct RunTime {
    // Starts at the Deployment, not at its pod template as the controls' paths do, hence the
    // "template." in most of them.
    std::string field;
    // Compared as text, not as amounts: "0.5" is the same processor time as "500m" but would be
    // reported.
    std::set<std::string> allowed;
    // Printed after the word "as" in the message, so it has to read on from there.
    const char* why;
};

const std::vector<RunTime>& run_time()
{
    // Requests and limits are the same here for both resources. Raising a request alone would
    // break its row and also be reported by api_refusals() as above its limit.
    static const std::vector<RunTime> table = {
        {in_state("replicas"), {"2"}, "two copies, each held to half a processor, as the README says"},
        {in_state("template.spec.terminationGracePeriodSeconds"),
         {"0", "1"},
         "a as PID 1 ignores SIGTERM, so a cluster waits out the whole grace before its SIGKILL"},
        {in_state("template.spec.containers[*].imagePullPolicy"),
         {"Never"},
         "the image is built where it runs: with another policy a runtime asks a registry for it first"},
        {in_state("template.spec.containers[*].resources.requests.cpu"),
         {"500m"},
         "half a processor, which the scheduler reserves"},
        {in_state("template.spec.containers[*].resources.limits.cpu"),
         {"500m"},
         "half a processor, to which the kernel throttles it"},
        {in_state("template.spec.containers[*].resources.requests.memory"),
         {"16Mi"},
         "a's few kilobytes and the runtime's own start-up"},
        {in_state("template.spec.containers[*].resources.limits.memory"),
         {"16Mi"},
         "as requested: at 4Mi runc's init was at times killed before it could start a"},
    };
    return table;
}

// Each field of run_time() that is unset, or set otherwise: a line each.
std::vector<std::string> run_time_differences(const YAML::Node& doc)
{
    std::vector<std::string> out;
    for (const auto& r : run_time()) {
        // Joins the accepted values for the message: {"0", "1"} reads "0 or 1".
        std::string want;
        for (const auto& a : r.allowed)
            want += (want.empty() ? "" : " or ") + a;
        const auto found = find(doc, r.field);
        // With no match there is no index to fill in, so the line carries the table's own path,
        // "[*]" included. A wrong value is reported with its index instead. The planted tests rely
        // on both spellings: "containers[*]" for the removed limit, "containers[0]" for the
        // changed pull policy.
        if (found.empty())
            out.push_back("Run time: " + r.field + " is unset (wanted: " + want + ", as " + r.why + ")");
        for (const auto& f : found)
            if (!r.allowed.count(text(f.node)))
                out.push_back("Run time: " + f.path + " is " + text(f.node) + " (wanted: " + want + ", as " + r.why +
                              ")");
    }
    return out;
}

// ---- What the API server refuses.

// Workload kinds that a current Kubernetes serves, by API version.
const std::set<std::pair<std::string, std::string>> kServed = {{"apps/v1", "Deployment"},
                                                               {"apps/v1", "StatefulSet"},
                                                               {"apps/v1", "DaemonSet"},
                                                               {"apps/v1", "ReplicaSet"},
                                                               {"v1", "Pod"},
                                                               {"batch/v1", "Job"}};

// A resource quantity, in base units; nothing where it is not one.
std::optional<double> quantity(const std::string& q)
{
    // Group 1 is the number, which needs a digit before or after the point; group 2 is the suffix,
    // empty if there is none. Nothing may stand between them, so "500 m" is refused. Static, so
    // that the expression is compiled once.
    static const std::regex form(
        "([+-]?(?:[0-9]+(?:\\.[0-9]*)?|\\.[0-9]+))(Ki|Mi|Gi|Ti|Pi|Ei|[numkMGTPE]|[eE][+-]?[0-9]+)?");
    std::smatch m;
    if (!std::regex_match(q, m, form))
        return std::nullopt;
    const std::string s = m[2];
    double scale = 1;
    // Binary suffixes count in powers of 1024 by their place in the string: M is at 1, so 16Mi is
    // 16 * 1024^2 = 16777216. For a decimal letter the blank marks the place of scale 1: m, one
    // before it, gives 10^-3, so 500m is 0.5, and k, one after it, gives 10^3.
    if (s.size() == 2 && s[1] == 'i')
        scale = std::pow(1024.0, static_cast<double>(std::string("KMGTPE").find(s[0]) + 1));
    else if (!s.empty() && (s[0] == 'e' || s[0] == 'E'))
        scale = std::pow(10.0, std::stod(s.substr(1)));
    else if (s.size() == 1)
        scale = std::pow(10.0, 3.0 * (static_cast<double>(std::string("num kMGTPE").find(s[0])) - 3.0));
    return std::stod(m[1]) * scale;
}

std::vector<std::string> api_refusals(const YAML::Node& doc)
{
    std::vector<std::string> out;
    // An absent apiVersion or kind becomes an empty string, which kServed does not hold, so it is
    // reported below as not served. The two are looked up as a pair: a known kind under the wrong
    // version, such as Deployment under extensions/v1beta1, is refused too.
    const auto version = doc["apiVersion"] ? doc["apiVersion"].as<std::string>() : "";
    const auto kind = doc["kind"] ? doc["kind"].as<std::string>() : "";
    if (!kServed.count({version, kind}))
        out.push_back("API: kind " + kind + " of apiVersion " + version + " is not one that Kubernetes serves");
    // One to 63 characters: a first, up to 61 in the middle and a last. Hyphens are allowed only
    // in the middle, and capitals nowhere.
    const std::regex dns_label("[a-z0-9]([-a-z0-9]{0,61}[a-z0-9])?");
    if (!doc["metadata"]["name"] || !std::regex_match(doc["metadata"]["name"].as<std::string>(), dns_label))
        out.push_back("API: metadata.name is not a DNS label");
    // A bare Pod has no selector to match. For the other kinds, each wanted label must be in the
    // template with the same value; labels that the template has beyond those do no harm.
    if (kind != "Pod") {
        const YAML::Node wanted = state(doc)["selector"]["matchLabels"],
                         labels = state(doc)["template"]["metadata"]["labels"];
        if (!wanted || !wanted.IsMap() || wanted.size() == 0)
            out.push_back("API: " + in_state("selector.matchLabels is empty"));
        else
            for (const auto& l : wanted)
                if (!labels || !labels[l.first.as<std::string>()] ||
                    labels[l.first.as<std::string>()].as<std::string>() != l.second.as<std::string>())
                    out.push_back("API: " + in_state("selector does not match the template's labels: ") +
                                  l.first.as<std::string>() + "=" + l.second.as<std::string>());
    }
    // A Pod's document is the pod itself; the other kinds keep theirs under the template. `at`
    // makes up the difference in messages, so that "spec.containers[0]" is reported as
    // "spec.template.spec.containers[0]".
    const YAML::Node pod = kind == "Pod" ? doc : state(doc)["template"];
    const std::string at = kind == "Pod" ? "" : in_state("template.");
    for (const auto& c : find(pod, in_state("containers[*]"))) {
        if (!c.node["name"] || !std::regex_match(c.node["name"].as<std::string>(), dns_label))
            out.push_back("API: " + at + c.path + ".name is not a DNS label");
        if (!c.node["image"])
            out.push_back("API: " + at + c.path + ".image is unset");
        for (const char* resource : {"cpu", "memory"}) {
            // Declared inside the loop, so a processor value is not compared with a memory value.
            // Either stays empty where its side is unset.
            std::optional<double> request, limit;
            for (const char* side : {"requests", "limits"}) {
                const YAML::Node q = c.node["resources"][side][resource];
                if (!q)
                    continue;
                const auto v = quantity(q.as<std::string>());
                // A malformed value gets its own line and leaves its side empty, so the comparison
                // below is skipped instead of working with a made-up number.
                if (!v)
                    out.push_back("API: " + at + c.path + ".resources." + side + "." + resource +
                                  " is no quantity: " + q.as<std::string>());
                (std::string(side) == "requests" ? request : limit) = v;
            }
            // Both are in base units by now, so different suffixes compare properly: a request of
            // 32Mi (33554432) is above a limit of 16Mi (16777216). Equal values pass.
            if (request && limit && *request > *limit)
                out.push_back("API: " + at + c.path + ".resources.requests." + resource + " is above its limit");
        }
    }
    return out;
}

// Everything a cluster would refuse of the manifest, or its Restricted
// level would: a line each.
std::vector<std::string> refusals(const std::vector<YAML::Node>& docs)
{
    std::vector<std::string> out;
    for (const auto& doc : docs) {
        for (const auto& r : api_refusals(doc))
            out.push_back(r);
        // Decides two things below: whether the run-time table applies, as its paths go through a
        // template that a bare Pod lacks, and which node the controls are checked on.
        const bool pod = doc["kind"] && doc["kind"].as<std::string>() == "Pod";
        if (!pod)
            for (const auto& d : run_time_differences(doc))
                out.push_back(d);
        // The controls' paths are a pod's, so they are given the template, and the prefix passed
        // along restores the full path in the message.
        const YAML::Node template_ = pod ? doc : state(doc)["template"];
        for (const auto& c : controls())
            for (const auto& b : breaches(c, template_, pod ? "" : in_state("template.")))
                out.push_back(b);
    }
    return out;
}

std::vector<YAML::Node> manifest()
{
    // Parses the file anew on each call, so no test gets a tree that another has edited. yaml-cpp
    // throws if the file cannot be read or parsed, which fails the calling test.
    return YAML::LoadAllFromFile(A_MANIFEST_PATH);
}

// Starts each entry on a new, indented line, so the list can follow straight after a message's own
// text.
std::string lines(const std::vector<std::string>& v)
{
    std::string out;
    for (const auto& l : v)
        out += "\n  " + l;
    return out;
}

} // namespace

// The file as it stands must give no line at all. The planted tests lean on this: they only look
// for a line that names their control, and this test shows that the line does not come from the
// unedited manifest.
TEST(Manifest, MeetsTheRestrictedLevelAndTheAPI)
{
    const auto docs = manifest();
    ASSERT_EQ(docs.size(), 1U) << "one Deployment";
    const auto found = refusals(docs);
    EXPECT_TRUE(found.empty()) << lines(found);
}

// ---- Planted: each edit breaks one control, and the check names it.

struct Planted {
    // Also becomes the test's name in GoogleTest, so it must be unique in the list and made of
    // letters, digits and underscores.
    const char* name;
    std::string control; // the start of the line that must name it
    // Both arguments are handles into one tree, the pod being the document's template. Most edits
    // need just the pod; those to the API version, the selector or the replicas need the document.
    std::function<void(YAML::Node& pod, YAML::Node& doc)> edit;
};

// The instantiation's prefix makes this suite "Planted/Manifest", which keeps it apart from the
// plain "Manifest" suite of the TEST above, though that one does not use this fixture.
class Manifest : public ::testing::TestWithParam<Planted> {};

TEST_P(Manifest, EachPlantedFaultFailsItsControl)
{
    std::vector<YAML::Node> docs;
    for (const auto& d : manifest())
        docs.push_back(YAML::Clone(d));
    // `pod` refers into docs[0], so what the edit does to it is seen by refusals(docs) below
    // without being put back.
    YAML::Node doc = docs.at(0), pod = state(doc)["template"];
    GetParam().edit(pod, doc);
    const auto found = refusals(docs);
    // One line with the right start is enough. Other lines are expected at times: a hostPath
    // volume breaks the Baseline's own row and the Restricted list of volume types as well.
    bool named = false;
    for (const auto& line : found)
        named = named || line.rfind(GetParam().control, 0) == 0;
    EXPECT_TRUE(named) << "no line starts \"" << GetParam().control << "\"; found:" << lines(found);
}

YAML::Node container(YAML::Node& pod)
{
    // The first container, as a handle. Assigning through it to a key that does not exist yet
    // creates that key, so an edit need not build the maps in between.
    return state(pod)["containers"][0];
}
YAML::Node context(YAML::Node& pod)
{
    // The container's security context, not the pod's. Edits meant for the pod's level write
    // state(p)["securityContext"] instead.
    return container(pod)["securityContext"];
}

INSTANTIATE_TEST_SUITE_P(Planted, Manifest,
                         ::testing::
                             Values(Planted{"HostProcess",
                                            "Baseline control \"HostProcess\"",
                                            [](YAML::Node& p, YAML::Node&) {
                                                context(p)["windowsOptions"]["hostProcess"] = true;
                                            }},
                                    Planted{"HostPID",
                                            "Baseline control \"Host Namespaces\"",
                                            [](YAML::Node& p, YAML::Node&) { state(p)["hostPID"] = true; }},
                                    Planted{"HostNetwork",
                                            "Baseline control \"Host Namespaces\"",
                                            [](YAML::Node& p, YAML::Node&) { state(p)["hostNetwork"] = true; }},
                                    Planted{"HostIPC",
                                            "Baseline control \"Host Namespaces\"",
                                            [](YAML::Node& p, YAML::Node&) { state(p)["hostIPC"] = true; }},
                                    Planted{"Privileged",
                                            "Baseline control \"Privileged Containers\"",
                                            [](YAML::Node& p, YAML::Node&) { context(p)["privileged"] = true; }},
                                    Planted{"PrivilegedInitContainer",
                                            "Baseline control \"Privileged Containers\"",
                                            [](YAML::Node& p, YAML::Node&) {
                                                // Cloned because a plain copy would share its nodes
                                                // with the main container, and the edit would then
                                                // make that one privileged too. The fault has to sit
                                                // in initContainers alone to show that the check
                                                // looks there.
                                                YAML::Node init = YAML::Clone(container(p));
                                                init["name"] = "init";
                                                init["securityContext"]["privileged"] = true;
                                                state(p)["initContainers"].push_back(init);
                                            }},
                                    Planted{"AddsSysAdmin",
                                            "Baseline control \"Capabilities\"",
                                            [](YAML::Node& p, YAML::Node&) {
                                                context(p)["capabilities"]["add"].push_back("SYS_ADMIN");
                                            }},
                                    Planted{"AddsChown",
                                            "Restricted control \"Capabilities\"",
                                            [](YAML::Node& p, YAML::Node&) {
                                                // CHOWN is in the Baseline's list, so only the
                                                // Restricted row can name this one.
                                                context(p)["capabilities"]["add"].push_back("CHOWN");
                                            }},
                                    Planted{"DropsOnlyNetRaw",
                                            "Restricted control \"Capabilities\"",
                                            [](YAML::Node& p, YAML::Node&) {
                                                // Replaces the whole list, so "ALL" is gone however
                                                // the manifest wrote it. The field is still set,
                                                // which tests the search within the list and not the
                                                // "is unset" branch.
                                                context(p)["capabilities"]["drop"] = YAML::Load("[NET_RAW]");
                                            }},
                                    Planted{"HostPath",
                                            "Baseline control \"HostPath Volumes\"",
                                            [](YAML::Node& p, YAML::Node&) {
                                                state(p)["volumes"].push_back(
                                                    YAML::Load("{name: host, hostPath: {path: /}}"));
                                            }},
                                    Planted{"NfsVolume",
                                            "Restricted control \"Volume Types\"",
                                            [](YAML::Node& p, YAML::Node&) {
                                                // The Baseline forbids only the hostPath key, so an
                                                // nfs volume gets past it and is caught by the
                                                // Restricted list of types.
                                                state(p)["volumes"].push_back(
                                                    YAML::Load("{name: share, nfs: {server: s, path: /}}"));
                                            }},
                                    Planted{"HostPort",
                                            "Baseline control \"Host Ports\"",
                                            [](YAML::Node& p, YAML::Node&) {
                                                container(p)["ports"].push_back(
                                                    YAML::Load("{containerPort: 80, hostPort: 8080}"));
                                            }},
                                    Planted{"AppArmorUnconfined",
                                            "Baseline control \"AppArmor\"",
                                            [](YAML::Node& p, YAML::Node&) {
                                                context(p)["appArmorProfile"]["type"] = "Unconfined";
                                            }},
                                    Planted{"AppArmorAnnotation",
                                            "Baseline control \"AppArmor\"",
                                            [](YAML::Node& p, YAML::Node&) {
                                                // Goes on the template's metadata, where the
                                                // control's path looks. The key has dots of its own,
                                                // which segments() must leave whole for the prefix
                                                // to match.
                                                p["metadata"]["annotations"]
                                                 ["container.apparmor.security.beta.kubernetes.io/a"] = "unconfined";
                                            }},
                                    Planted{"SELinuxType",
                                            "Baseline control \"SELinux\"",
                                            [](YAML::Node& p, YAML::Node&) {
                                                // Set at the pod's level, while the next edit sets
                                                // its field in a container, so between them both
                                                // kinds of path from pod_and_containers() are used.
                                                state(p)["securityContext"]["seLinuxOptions"]["type"] = "spc_t";
                                            }},
                                    Planted{"SELinuxUser",
                                            "Baseline control \"SELinux\"",
                                            [](YAML::Node& p, YAML::Node&) {
                                                context(p)["seLinuxOptions"]["user"] = "system_u";
                                            }},
                                    Planted{"ProcMountUnmasked",
                                            "Baseline control \"/proc Mount Type\"",
                                            [](YAML::Node& p, YAML::Node&) { context(p)["procMount"] = "Unmasked"; }},
                                    Planted{"SeccompUnconfined",
                                            "Baseline control \"Seccomp\"",
                                            [](YAML::Node& p, YAML::Node&) {
                                                context(p)["seccompProfile"]["type"] = "Unconfined";
                                            }},
                                    Planted{"SeccompUnset",
                                            "Restricted control \"Seccomp\"",
                                            [](YAML::Node& p, YAML::Node&) {
                                                // Caught only where a container has no profile of
                                                // its own, for PodOrEach accepts either level.
                                                state(p)["securityContext"].remove("seccompProfile");
                                            }},
                                    Planted{"UnsafeSysctl",
                                            "Baseline control \"Sysctls\"",
                                            [](YAML::Node& p, YAML::Node&) {
                                                state(p)["securityContext"]["sysctls"].push_back(
                                                    YAML::Load("{name: kernel.msgmax, value: '1'}"));
                                            }},
                                    Planted{"PrivilegeEscalation",
                                            "Restricted control \"Privilege Escalation\"",
                                            [](YAML::Node& p, YAML::Node&) {
                                                context(p)["allowPrivilegeEscalation"] = true;
                                            }},
                                    Planted{"PrivilegeEscalationUnset",
                                            "Restricted control \"Privilege Escalation\"",
                                            [](YAML::Node& p, YAML::Node&) {
                                                // The edit before this sets a wrong value; this one
                                                // takes the field away. Rule::SetInEach has a branch
                                                // for each.
                                                context(p).remove("allowPrivilegeEscalation");
                                            }},
                                    Planted{"RootAllowed",
                                            "Restricted control \"Running as Non-root\"",
                                            [](YAML::Node& p, YAML::Node&) {
                                                state(p)["securityContext"]["runAsNonRoot"] = false;
                                            }},
                                    Planted{"NonRootUnset",
                                            "Restricted control \"Running as Non-root\"",
                                            [](YAML::Node& p, YAML::Node&) {
                                                // The pod's value is removed rather than set to
                                                // false, so this one depends on the check of the
                                                // containers that follows when the pod has none.
                                                state(p)["securityContext"].remove("runAsNonRoot");
                                            }},
                                    Planted{"RunsAsRoot",
                                            "Restricted control \"Running as Non-root user\"",
                                            [](YAML::Node& p, YAML::Node&) { context(p)["runAsUser"] = 0; }},
                                    Planted{"OldApiVersion",
                                            "API: kind",
                                            [](YAML::Node&, YAML::Node& d) { d["apiVersion"] = "extensions/v1beta1"; }},
                                    Planted{"SelectorMismatch",
                                            "API: " + in_state("selector"),
                                            [](YAML::Node&, YAML::Node& d) {
                                                state(d)["selector"]["matchLabels"]["app"] = "b";
                                            }},
                                    Planted{"MalformedQuantity",
                                            "API: " + in_state("template.") +
                                                in_state("containers[0].resources.limits.cpu"),
                                            [](YAML::Node& p, YAML::Node&) {
                                                // The blank makes it no quantity. The run-time table
                                                // objects to it as well, but the test asks for the
                                                // API's line.
                                                container(p)["resources"]["limits"]["cpu"] = "500 m";
                                            }},
                                    Planted{"LongGrace",
                                            "Run time: " + in_state("template.spec.terminationGracePeriodSeconds"),
                                            [](YAML::Node& p, YAML::Node&) {
                                                state(p)["terminationGracePeriodSeconds"] = 30;
                                            }},
                                    Planted{"GraceUnset",
                                            "Run time: " + in_state("template.spec.terminationGracePeriodSeconds"),
                                            [](YAML::Node& p, YAML::Node&) {
                                                // An absent grace period must be reported too, since
                                                // Kubernetes would then fall back on its default of
                                                // 30 seconds, the very value the edit before this
                                                // one plants.
                                                state(p).remove("terminationGracePeriodSeconds");
                                            }},
                                    Planted{"PullsAlways",
                                            "Run time: " + in_state("template.spec.containers[0].imagePullPolicy"),
                                            [](YAML::Node& p, YAML::Node&) {
                                                container(p)["imagePullPolicy"] = "Always";
                                            }},
                                    Planted{"OneReplica",
                                            "Run time: " + in_state("replicas"),
                                            [](YAML::Node&, YAML::Node& d) { state(d)["replicas"] = 1; }},
                                    Planted{"NoCpuLimit",
                                            "Run time: " + in_state("template.spec.containers[*].resources.limits.cpu"),
                                            [](YAML::Node& p, YAML::Node&) {
                                                // With the limit gone there is nothing to compare
                                                // the request with, so the API check stays silent
                                                // and the run-time table has to name it.
                                                container(p)["resources"]["limits"].remove("cpu");
                                            }},
                                    Planted{"RequestAboveLimit",
                                            "API: " + in_state("template.") +
                                                in_state("containers[0].resources.requests.memory"),
                                            [](YAML::Node& p, YAML::Node&) {
                                                // 32Mi is a well-formed quantity, so it gets as far
                                                // as the comparison with the limit, which is left as
                                                // it was.
                                                container(p)["resources"]["requests"]["memory"] = "32Mi";
                                            }}),
                         [](const ::testing::TestParamInfo<Planted>& info) { return std::string(info.param.name); });
