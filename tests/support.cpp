/*
 * Turns signal lists and wait statuses into values and text that tests can compare or print, and
 * gives a test a folder that lasts as long as its object. The TempDir constructor makes the folder
 * and keeps its path; entries() and the destructor both work from that path.
 */
#include "support.h"

#include <dirent.h>
#include <ftw.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace spin {

// Signal n is bit n - 1, so {2, 13} gives 0x1002. Numbers must lie in 1 to 64, or the shift is
// undefined.
unsigned long long signal_set(const std::vector<int>& sigs)
{
    unsigned long long m = 0;
    for (int s : sigs)
        m |= 1ULL << (s - 1);
    return m;
}

std::string describe(std::optional<int> status)
{
    if (!status)
        return "still running (no status change)";
    const int st = *status;
    std::ostringstream o;
    // A traced stop may carry 0x80 on top of its signal, so the name is looked up without that
    // bit: 133 is printed as 133 but named as signal 5.
    if (WIFEXITED(st))
        o << "exited with status " << WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
        o << "killed by signal " << WTERMSIG(st) << " (" << strsignal(WTERMSIG(st)) << ")"
          << (WCOREDUMP(st) ? ", core dumped" : "");
    else if (WIFSTOPPED(st))
        o << "stopped by signal " << WSTOPSIG(st) << " (" << strsignal(WSTOPSIG(st) & 0x7f) << ")";
    else if (WIFCONTINUED(st))
        o << "continued";
    else
        o << "status 0x" << std::hex << st;
    return o.str();
}

TempDir::TempDir()
{
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/a-test-XXXXXX";
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
    path_ = templ;
}

TempDir::~TempDir()
{
    // Depth first, so that each folder is empty when its turn comes.
    const auto remove_one = [](const char* path, const struct stat*, int, FTW*) {
        remove(path);
        return 0; // on to the next, whatever happened to this one
    };
    // FTW_PHYS makes the walk remove a symbolic link itself and not follow it out of the folder.
    nftw(path_.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

std::vector<std::string> TempDir::entries() const
{
    std::vector<std::string> names;
    if (DIR* d = opendir(path_.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        closedir(d);
    }
    return names;
}

} // namespace spin
