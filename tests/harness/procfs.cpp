/*
 * Reads what /proc shows of a process and turns the text into numbers, lists or one flat map of
 * named fields. The small readers fetch a whole file or link, and the parsers above them split it
 * by colon, blank or position. Failure travels in two ways: most readers return nothing, while
 * those for stat, the status masks and smaps_rollup throw. kernel_view passes one map through five
 * steps, each filling its own keys. Each step reads afresh, so a view of a running process is not
 * a single moment's snapshot.
 */
#include "procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <stdexcept>

namespace spin {

namespace {

std::string proc(pid_t pid, const std::string& name)
{
    return "/proc/" + std::to_string(pid) + "/" + name;
}

// Takes blanks and newlines off the end only; leading ones stay.
std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    return s;
}

// "key:\tvalue" lines, as status, io and fdinfo hold them.
std::map<std::string, std::string> key_values(const std::string& text)
{
    // Splits at the first colon, so later colons stay in the value. A line without one is dropped,
    // and a repeated key keeps its last value. Blanks before the colon go too: sched pads its
    // names, and "policy   :   0" gives "policy" and "0".
    std::map<std::string, std::string> kv;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const auto start = line.find_first_not_of(" \t", colon + 1);
        const auto key_end = line.find_last_not_of(" \t", colon == 0 ? 0 : colon - 1);
        // A value of blanks alone has no start; substr from npos would throw, so it becomes the
        // empty string.
        kv[line.substr(0, key_end == std::string::npos ? 0 : key_end + 1)] =
            start == std::string::npos ? "" : line.substr(start);
    }
    return kv;
}

// In a field of process IDs, each word that is the process's own ID becomes
// <pid>, and each that `made` names as "pid:ID" becomes that name.
std::string pid_written_out(const std::string& value, pid_t pid, const std::map<std::string, std::string>& made)
{
    const std::string id = std::to_string(pid);
    std::string out, word;
    // The added blank flushes the last word and is taken off again at the end. With PID 42 and
    // `made` naming "pid:7" as child, "42\t7" becomes "<pid>\t<child>". Whole words are compared,
    // so 420 stays as it is.
    for (char c : value + ' ') {
        if (c == ' ' || c == '\t') {
            const auto named = made.find("pid:" + word);
            out += word == id ? "<pid>" : named != made.end() ? "<" + named->second + ">" : word;
            out += c;
            word.clear();
        } else {
            word += c;
        }
    }
    out.pop_back();
    return out;
}

// /proc/PID/stat's fields that are state: not counters (processor time,
// faults), not addresses (where the executable, its data and stack lie), and
// not the moment it started. By their names in proc(5), from field 3 on.
struct StatField {
    int number;
    const char* name;
    // Set where the value goes through pid_written_out. The parent's ID is not marked, so it goes
    // into the view as read.
    bool holds_pid = false;
};
constexpr StatField kStateFields[] = {
    {.number = 3, .name = "state"},
    {.number = 4, .name = "ppid"},
    {.number = 5, .name = "pgrp", .holds_pid = true},
    {.number = 6, .name = "session", .holds_pid = true},
    {.number = 7, .name = "tty_nr"},
    {.number = 8, .name = "tpgid", .holds_pid = true},
    {.number = 9, .name = "flags"},
    {.number = 18, .name = "priority"},
    {.number = 19, .name = "nice"},
    {.number = 20, .name = "num_threads"},
    {.number = 21, .name = "itrealvalue"},
    {.number = 25, .name = "rsslim"},
    {.number = 29, .name = "kstkesp"},
    {.number = 30, .name = "kstkeip"},
    {.number = 31, .name = "signal"},
    {.number = 32, .name = "blocked"},
    {.number = 33, .name = "sigignore"},
    {.number = 34, .name = "sigcatch"},
    {.number = 35, .name = "wchan"},
    {.number = 38, .name = "exit_signal"},
    {.number = 40, .name = "rt_priority"},
    {.number = 41, .name = "policy"},
    {.number = 52, .name = "exit_code"},
};

// The NS fields hold one ID for each nested PID namespace, separated by tabs, which is why they
// are rewritten word by word.
constexpr const char* kPidFields[] = {"Pid", "Tgid", "NStgid", "NSpid", "NSpgid", "NSsid"};
constexpr const char* kNamespaces[] = {
    "cgroup", "ipc", "mnt", "net", "pid", "pid_for_children", "time", "time_for_children", "user", "uts"};

// Here the whole value must match a name in `made`, unlike in pid_written_out.
std::string named(const std::map<std::string, std::string>& made, const std::string& value)
{
    const auto it = made.find(value);
    return it == made.end() ? value : "<" + it->second + ">";
}

// A value that could not be read stays nothing and is never looked up.
std::optional<std::string> named(const std::map<std::string, std::string>& made,
                                 const std::optional<std::string>& value)
{
    return value ? std::optional(named(made, *value)) : std::nullopt;
}

} // namespace

long clock_ticks_per_second()
{
    static const long ticks = sysconf(_SC_CLK_TCK);
    return ticks;
}

// For PID 5, ~5 is -6, and shifted by 3 that is the clock ID -48. The shift is done unsigned so
// that no negative number is shifted.
std::optional<double> charged_cpu_seconds(pid_t pid)
{
    // The kernel's encoding of another process's clock: ~pid << 3, then the
    // clock's kind, 0 for CPUCLOCK_PROF.
    const auto prof = static_cast<clockid_t>(~static_cast<unsigned>(pid) << 3);
    timespec t{};
    if (clock_gettime(prof, &t) != 0)
        return std::nullopt;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::optional<std::string> read_file(const std::string& path)
{
    // read(2) itself, so that a read refused after the open (EPERM from some
    // /proc files) is a failure and not an empty file.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buf[4096];
    // Reads until a read gives 0, as /proc files commonly report a size of 0 and their length
    // cannot be asked first. A failure part-way drops the text already read.
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

std::optional<std::string> read_proc(pid_t pid, const std::string& name)
{
    return read_file(proc(pid, name));
}

// One line that does not parse voids the whole list, so a caller never gets part of the mappings.
std::optional<std::vector<Region>> proc_maps(pid_t pid)
{
    const auto text = read_file(proc(pid, "maps"));
    if (!text)
        return std::nullopt;
    std::vector<Region> regions;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
        // start-end perms offset dev inode [name]
        std::istringstream fields(line);
        std::string range, offset, dev, inode;
        Region r;
        if (!(fields >> range >> r.perms >> offset >> dev >> inode))
            return std::nullopt;
        // The name is the rest of the line, as a path may hold blanks. Anonymous memory has
        // nothing left to read, and the name stays empty.
        std::getline(fields >> std::ws, r.name);
        const auto dash = range.find('-');
        if (dash == std::string::npos)
            return std::nullopt;
        // "00400000-00452000" gives 0x52000, which is 335872 bytes.
        r.size = std::stoull(range.substr(dash + 1), nullptr, 16) - std::stoull(range.substr(0, dash), nullptr, 16);
        regions.push_back(r);
    }
    return regions;
}

std::optional<ExecutablePages> executable_pages(pid_t pid)
{
    const auto text = read_file(proc(pid, "smaps"));
    const auto exe = read_link(pid, "exe");
    // statfs follows the exe link, so it answers for the file system the executable lies on, not
    // for /proc.
    struct statfs fs {};
    if (!text || !exe || statfs(proc(pid, "exe").c_str(), &fs) != 0)
        return std::nullopt;
    // A header as in maps, then "Key:   N kB" lines for it.
    unsigned long long resident = 0, anonymous_kb = 0;
    bool of_exe = false, rss = false, anonymous = false;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string first, perms, offset, dev, inode, name;
        if (!(fields >> first))
            continue;
        // A counter's first word ends in a colon ("Rss:"), a header's address range does not; that
        // alone tells the two apart.
        if (first.back() != ':') {
            // The mapping just finished was the executable's but lacked a counter: a sum without
            // it would be too small, so there is no answer. The last mapping has no header after
            // it and gets the same check below the loop.
            if (of_exe && !(rss && anonymous))
                return std::nullopt;
            if (!(fields >> perms >> offset >> dev >> inode))
                return std::nullopt;
            std::getline(fields >> std::ws, name);
            of_exe = name == *exe;
            rss = anonymous = false;
            continue;
        }
        if (!of_exe || (first != "Rss:" && first != "Anonymous:"))
            continue;
        unsigned long long kb = 0;
        if (!(fields >> kb))
            return std::nullopt;
        (first == "Rss:" ? rss : anonymous) = true;
        (first == "Rss:" ? resident : anonymous_kb) += kb;
    }
    // The second test keeps the unsigned subtraction below from wrapping round.
    if ((of_exe && !(rss && anonymous)) || anonymous_kb > resident)
        return std::nullopt;
    // Two mappings with Rss 12 and 8 and Anonymous 0 and 4 give 20 - 4 = 16 kB. If no mapping
    // bears the executable's name, the result is 0 kB, not nothing.
    return ExecutablePages{.kb = resident - anonymous_kb, .shmem = fs.f_type == TMPFS_MAGIC};
}

// An unreadable file is taken as empty text, which has no ')' and so throws. From "7 (a) b) R 1
// ..." the last ')' leaves "R 1 ...", and f[0] is "R".
std::vector<std::string> proc_stat_fields(pid_t pid)
{
    const std::string s = read_file(proc(pid, "stat")).value_or("");
    const auto close_paren = s.rfind(')');
    if (close_paren == std::string::npos)
        throw std::runtime_error("no " + proc(pid, "stat"));
    std::istringstream in(s.substr(close_paren + 1));
    std::vector<std::string> f; // f[0] is field 3 of proc(5)
    for (std::string w; in >> w;)
        f.push_back(w);
    // 39 entries reach up to field 41, the policy, which is the highest that proc_stat asks for.
    // Higher fields need a check of their own, as add_stat makes.
    if (f.size() < 39)
        throw std::runtime_error("short " + proc(pid, "stat"));
    return f;
}

ProcStat proc_stat(pid_t pid)
{
    const std::vector<std::string> f = proc_stat_fields(pid);
    ProcStat p;
    // By their numbers in proc(5).
    const auto field = [&f](int number) -> const std::string& { return f.at(static_cast<size_t>(number - 3)); };
    // Taking the first character is sound, as a word read by >> is never empty.
    p.state = field(3)[0];
    p.ppid = std::stoi(field(4));
    p.pgrp = std::stoi(field(5));
    p.session = std::stoi(field(6));
    p.tty_nr = std::stoi(field(7));
    p.tpgid = std::stoi(field(8));
    p.utime = std::stoull(field(14));
    p.stime = std::stoull(field(15));
    p.nice = std::stol(field(19));
    p.threads = std::stol(field(20));
    p.policy = static_cast<unsigned>(std::stoul(field(41)));
    return p;
}

std::optional<std::map<std::string, std::string>> proc_status_fields(pid_t pid)
{
    const auto text = read_file(proc(pid, "status"));
    if (!text)
        return std::nullopt;
    return key_values(*text);
}

// An absent key and an unreadable file both give nothing; a key with no value gives an empty
// string.
std::optional<std::string> proc_status(pid_t pid, const std::string& key)
{
    const auto kv = proc_status_fields(pid);
    if (!kv)
        return std::nullopt;
    const auto it = kv->find(key);
    return it == kv->end() ? std::nullopt : std::optional(it->second);
}

// Throws rather than return 0, as 0 is a mask the kernel may well show. The digits are hexadecimal
// without a prefix: "0000000000000100" is 256, bit 8 alone.
unsigned long long proc_status_mask(pid_t pid, const std::string& key)
{
    const auto v = proc_status(pid, key);
    if (!v || v->empty())
        throw std::runtime_error("no " + key + " in " + proc(pid, "status"));
    return std::stoull(*v, nullptr, 16);
}

std::optional<std::vector<int>> proc_fds(pid_t pid)
{
    DIR* d = opendir(proc(pid, "fd").c_str());
    if (!d)
        return std::nullopt;
    std::vector<int> fds;
    errno = 0; // readdir's end and its failure differ only by errno
    while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            fds.push_back(std::stoi(e->d_name));
    // Taken before closedir, which may change errno itself.
    const bool read_all = errno == 0;
    closedir(d);
    if (!read_all)
        return std::nullopt;
    // readdir promises no order, so the numbers are sorted for the caller.
    std::sort(fds.begin(), fds.end());
    return fds;
}

// Any exception counts as gone, a stat line too short or a number that does not parse included.
std::optional<ProcStat> proc_stat_if_there(pid_t pid)
{
    try {
        return proc_stat(pid);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// One thread's list that cannot be read voids the whole answer, so that a partial set never passes
// for all the children. The IDs come in the order the threads are listed, unsorted.
std::optional<std::vector<pid_t>> proc_children(pid_t pid)
{
    // A child is listed by the thread that made it: every thread's list.
    DIR* d = opendir(proc(pid, "task").c_str());
    if (!d)
        return std::nullopt;
    std::vector<pid_t> kids;
    bool read_all = true;
    errno = 0; // readdir's end and its failure differ only by errno
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const auto list = read_proc(pid, "task/" + std::string(e->d_name) + "/children");
        if (!list) {
            read_all = false;
            break;
        }
        std::istringstream in(*list);
        for (pid_t kid = 0; in >> kid;)
            kids.push_back(kid);
        // Reading the list may have left errno set, which would look like a failure of the next
        // readdir.
        errno = 0;
    }
    read_all = read_all && errno == 0;
    closedir(d);
    if (!read_all)
        return std::nullopt;
    return kids;
}

std::optional<std::string> read_link(pid_t pid, const std::string& name)
{
    char buf[4096];
    const ssize_t n = readlink(proc(pid, name).c_str(), buf, sizeof buf);
    // readlink writes no terminating zero, so the string is built from the length it returned.
    return n < 0 ? std::nullopt : std::optional(std::string(buf, static_cast<size_t>(n)));
}

// Throws both where the file cannot be read and where the key is absent. For "Pss:   123 kB" the
// number parse stops at the blank and gives 123.
unsigned long long proc_smaps_kb(pid_t pid, const std::string& key)
{
    const auto kv = key_values(read_file(proc(pid, "smaps_rollup")).value_or(""));
    const auto it = kv.find(key);
    if (it == kv.end())
        throw std::runtime_error("no " + key + " in " + proc(pid, "smaps_rollup"));
    return std::stoull(it->second);
}

namespace {

using Made = std::map<std::string, std::string>;

// status, its fields of process IDs written out. An executable on a tmpfs
// counts its file pages as shared memory, as many as the page cache lets it
// map: they are taken out, so that RssShmem holds what the process shares of
// its own.
void add_status(View& v, pid_t pid, const Made& made)
{
    const auto status = read_proc(pid, "status");
    if (!status) {
        // The bare key stands for the whole file; no "status." key is added then.
        v["status"] = std::nullopt;
        return;
    }
    for (const auto& [key, value] : key_values(*status)) {
        const bool ids = std::find(std::begin(kPidFields), std::end(kPidFields), key) != std::end(kPidFields);
        v["status." + key] = ids ? pid_written_out(value, pid, made) : value;
    }
    // With "120 kB" of shared memory and 100 kB of file pages, the field becomes "20 kB". Where
    // the file pages cannot be counted, the field is emptied, as the uncorrected figure would
    // mislead. The subtraction is signed because status and smaps are read at different moments.
    if (const auto shmem = v.find("status.RssShmem"); shmem != v.end() && shmem->second) {
        const auto file = executable_pages(pid);
        if (!file)
            shmem->second.reset();
        else if (file->shmem)
            shmem->second =
                std::to_string(std::atoll(shmem->second->c_str()) - static_cast<long long>(file->kb)) + " kB";
    }
}

// A stat that cannot be read throws here, and kernel_view lets the exception through to its
// caller.
void add_stat(View& v, pid_t pid, const Made& made)
{
    const std::vector<std::string> stat = proc_stat_fields(pid);
    for (const StatField& f : kStateFields) {
        const size_t i = static_cast<size_t>(f.number - 3);
        std::optional<std::string> value;
        // Only 39 entries are certain, and exit_code, field 52, needs 50; a field past the end of
        // the line holds nothing.
        if (i < stat.size())
            value = f.holds_pid ? pid_written_out(stat[i], pid, made) : f.number == 7 ? named(made, stat[i]) : stat[i];
        v[std::string("stat.") + f.name] = value;
    }
}

// io, sched's policy and priority, the files of one value, the autogroup's
// nice value, the children, the command line, environment and links, and
// the I/O priority.
void add_the_rest(View& v, pid_t pid)
{
    if (const auto io = read_proc(pid, "io")) {
        for (const auto& [key, value] : key_values(*io))
            v["io." + key] = value;
    } else {
        v["io"] = std::nullopt;
    }
    if (const auto sched = read_proc(pid, "sched")) {
        // Of all that sched shows, only these two keys are taken; the rest stays out of the view.
        const auto kv = key_values(*sched);
        for (const char* key : {"policy", "prio"}) {
            const auto it = kv.find(key);
            v[std::string("sched.") + key] = it == kv.end() ? std::nullopt : std::optional(it->second);
        }
    } else {
        v["sched"] = std::nullopt;
    }
    for (const char* name : {"limits",
                             "cgroup",
                             "oom_score_adj",
                             "timerslack_ns",
                             "personality",
                             "coredump_filter",
                             "loginuid",
                             "sessionid",
                             "wchan"}) {
        const auto text = read_proc(pid, name);
        v[name] = text ? std::optional(trimmed(*text)) : std::nullopt;
    }
    // A session has an autogroup of its own; only its nice value is state.
    if (const auto autogroup = read_proc(pid, "autogroup")) {
        // "/autogroup-57 nice 0" gives "0", 6 being the length of " nice ". Without that marker
        // the whole text is kept.
        const auto at = autogroup->find(" nice ");
        v["autogroup.nice"] = at == std::string::npos ? *autogroup : trimmed(autogroup->substr(at + 6));
    } else {
        v["autogroup.nice"] = std::nullopt;
    }
    // The main thread's list alone, as raw IDs; proc_children goes through all the threads.
    const auto children = read_proc(pid, "task/" + std::to_string(pid) + "/children");
    v["children"] = children ? std::optional(trimmed(*children)) : std::nullopt;
    // Kept untrimmed: their entries are separated by zero bytes, which the string holds as they
    // are.
    for (const char* name : {"cmdline", "environ"})
        v[name] = read_proc(pid, name);
    for (const char* name : {"cwd", "root", "exe"})
        v[name] = read_link(pid, name);

    errno = 0;
    // glibc has no wrapper for this call. A negative result is a failure and leaves the field
    // empty.
    const long ioprio = syscall(SYS_ioprio_get, 1 /* IOPRIO_WHO_PROCESS */, pid);
    v["ioprio"] = ioprio < 0 ? std::nullopt : std::optional(std::to_string(ioprio));
}

// Each descriptor's link and fdinfo, what the launcher made named.
void add_fds(View& v, pid_t pid, const Made& made)
{
    const auto fds = proc_fds(pid);
    // The key "fd" exists only where the listing failed; the loop below then runs over an empty
    // list.
    if (!fds)
        v["fd"] = std::nullopt;
    for (int fd : fds.value_or(std::vector<int>{})) {
        const std::string n = std::to_string(fd);
        // A link such as "pipe:[123]" is looked up whole, but fdinfo's "ino" as the bare number,
        // so `made` needs an entry for each form. A descriptor closed since the listing leaves
        // both fields empty.
        v["fd." + n] = named(made, read_link(pid, "fd/" + n));
        if (const auto info = read_proc(pid, "fdinfo/" + n)) {
            for (const auto& [key, value] : key_values(*info))
                v["fdinfo." + n + "." + key] = key == "ino" ? named(made, value) : value;
        } else {
            v["fdinfo." + n] = std::nullopt;
        }
    }
}

// Two processes share a namespace when their links read the same, inode number included. The
// runner is the process running this code. If either link cannot be read there is no verdict.
void add_namespaces(View& v, pid_t pid)
{
    for (const char* ns : kNamespaces) {
        const std::string name = std::string("ns/") + ns;
        const auto link = read_link(pid, name), runners = read_link(getpid(), name);
        v["ns." + std::string(ns)] = !link || !runners   ? std::nullopt
                                     : *link == *runners ? std::optional<std::string>("the runner's")
                                                         : std::optional<std::string>("its own");
    }
}

} // namespace

View kernel_view(pid_t pid, const std::map<std::string, std::string>& made)
{
    View v;
    add_status(v, pid, made);
    add_stat(v, pid, made);
    add_the_rest(v, pid);
    add_fds(v, pid, made);
    add_namespaces(v, pid);
    return v;
}

} // namespace spin
