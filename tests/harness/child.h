// The launcher's child, between fork and exec: what the runner hands it,
// and what it reports back.
#pragma once

#include "launcher.h"

#include <sys/types.h>

#include <string>

namespace spin {

// What the child tells the runner through the report pipe: the stage that
// failed, or (stage None) the process that a parent of its own started.
struct Report {
    Stage stage;
    int err;
    pid_t pid;
};

// Everything the forked child needs, made before the fork: it only makes
// system calls and allocates nothing.
struct Plan {
    const Launch& launch;
    pid_t runner;
    int report;           // write end
    int in, out, err;     // the child's ends, for Stdio::Pipe
    const char* terminal; // the slave's path, for Stdio::Terminal
    int go;               // its end of the runner's socket, for via_parent
    char* const* argv;
    char* const* envp;
    const char* uid_map; // for its own user namespace; null: none
    const char* gid_map;
};

// Sets the child up as its Plan says and executes the program, or reports
// the stage that failed and exits 127.
[[noreturn]] void run_child(const Plan& p);

// One id mapped to itself, as /proc/PID/uid_map and gid_map take it: made
// before a fork, for map_runner_ids.
std::string map_of_itself(unsigned id);
// Writes the calling process's uid and gid maps in its new user namespace,
// denying setgroups first, as an unprivileged writer must. System calls
// only, so that a forked child may call it.
bool map_runner_ids(const char* uid_map, const char* gid_map);

} // namespace spin
