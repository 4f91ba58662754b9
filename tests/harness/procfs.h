// The /proc readers: what the kernel shows of a process, from outside it.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace spin {

// The clock tick that /proc counts processor time in.
long clock_ticks_per_second();

// A process's user and system time as the kernel charges it, tick by tick,
// and checks RLIMIT_CPU against (its CPUCLOCK_PROF clock): not the
// scheduler's exact run time that wait4 and /proc report, which may fall
// short of it. Readable while the process is alive or a zombie.
std::optional<double> charged_cpu_seconds(pid_t pid);

struct ProcStat {
    char state = '?';
    pid_t ppid = 0, pgrp = 0, session = 0;
    int tty_nr = 0;
    pid_t tpgid = 0;                         // the terminal's foreground group
    unsigned long long utime = 0, stime = 0; // clock ticks
    long nice = 0, threads = 0;
    unsigned policy = 0;
};
ProcStat proc_stat(pid_t pid);
// The same of a process that may be gone at any read: nothing where it is.
std::optional<ProcStat> proc_stat_if_there(pid_t pid);
// /proc/PID/stat's fields from the third on (state, ppid, ...): after the
// last ')', as the name before it may hold anything.
std::vector<std::string> proc_stat_fields(pid_t pid);
// Each reader gives nothing where the kernel would not tell (the file cannot
// be opened or read, the key is absent), never a value that could pass for
// one read.
std::optional<std::map<std::string, std::string>> proc_status_fields(pid_t pid);
std::optional<std::string> proc_status(pid_t pid, const std::string& key);
unsigned long long proc_status_mask(pid_t pid, const std::string& key);
std::optional<std::vector<int>> proc_fds(pid_t pid);
std::optional<std::vector<pid_t>> proc_children(pid_t pid);               // nothing if a list cannot be read
std::optional<std::string> read_link(pid_t pid, const std::string& name); // e.g. "cwd", "fd/3"
unsigned long long proc_smaps_kb(pid_t pid, const std::string& key);      // from smaps_rollup
std::optional<std::string> read_file(const std::string& path);            // nothing if it cannot be read
std::optional<std::string> read_proc(pid_t pid, const std::string& name); // /proc/PID/NAME, e.g. "comm"

// One line of /proc/PID/maps: what is mapped (a path, "[stack]", ... or ""
// for anonymous memory), its permissions and its size in bytes.
struct Region {
    std::string name, perms;
    unsigned long long size = 0;
};
std::optional<std::vector<Region>> proc_maps(pid_t pid); // nothing if it cannot be read

// The resident pages of a process's executable file, in kB: those its
// mappings of the file show, less the pages it has made its own (written,
// and so copied). They are the page cache's, shared with every process that
// maps the file, and which of them are mapped depends on the cache: the
// kernel maps what the cache holds around each fault (fault-around), in
// folios whose size depends on how and when the file was written and read.
// They count as shared memory where the file lies on a tmpfs, as file pages
// elsewhere. Nothing where smaps, the link or the file system cannot be read.
struct ExecutablePages {
    unsigned long long kb = 0;
    bool shmem = false;
};
std::optional<ExecutablePages> executable_pages(pid_t pid);

// One process as the kernel shows it, field by field: "status.VmRSS",
// "stat.flags", "limits", "fd.3", "fdinfo.3.flags", "ns.pid", ... A field
// that could not be read holds nothing.
//
// So that two processes' views compare, the values that are this process's
// alone are written by what they are: its own process ID as <pid> in the
// fields that hold process IDs (and other processes of its own as `made`
// names them), a value that `made` names (what its launcher
// made for it: pipes, a terminal) as that name, each namespace as "the
// runner's" or "its own".
using View = std::map<std::string, std::optional<std::string>>;
View kernel_view(pid_t pid, const std::map<std::string, std::string>& made);

} // namespace spin
