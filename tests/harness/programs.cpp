/*
 * Keeps one set of program paths for the whole process. The first call of programs() fills it from
 * a checked list file, unless use_programs has set it before; once filled, the list is not read
 * again. A list that fails a check ends the process.
 */
#include "programs.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <utility>

namespace spin {

namespace {

constexpr const char* kProgramsVariable = "A_TEST_PROGRAMS";

// A static inside a function is built on first use, so the order in which files are initialised
// does not matter.
std::optional<Programs>& chosen()
{
    static std::optional<Programs> p;
    return p;
}

[[noreturn]] void cannot(const std::string& list, const std::string& why)
{
    std::fprintf(stderr, "cannot take the programs under test from %s: %s\n", list.c_str(), why.c_str());
    std::exit(2);
}

Programs read_list(const std::string& list)
{
    if (list.empty() || list[0] != '/')
        cannot(list,
               std::string(kProgramsVariable) + " must be an absolute path: the cases run in folders of their own");
    std::ifstream in(list);
    if (!in)
        cannot(list, "it cannot be read (a build writes it as tests/programs when it is configured)");
    std::map<std::string, std::string> v;
    // The first '=' splits, so a value may hold more of them. A blank line has none and is
    // refused.
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            cannot(list, "a line without '=': " + line);
        v[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // Only presence is checked here: the toolchain's two values may be empty.
    for (const char* key : {"a", "reference", "empty_main", "toolchain_empty_main", "toolchain_missing", "libc"})
        if (!v.count(key))
            cannot(list, std::string("no ") + key + "=");
    for (const char* key : {"a", "reference", "empty_main"})
        if (v[key].empty() || v[key][0] != '/')
            cannot(list, std::string(key) + "= is not an absolute path");
    if (v["libc"] != "system" && v["libc"] != "musl")
        cannot(list, "libc= is neither system nor musl");
    return {.a = v["a"],
            .reference = v["reference"],
            .empty_main = v["empty_main"],
            .toolchain_empty_main = v["toolchain_empty_main"],
            .toolchain_missing = v["toolchain_missing"],
            .musl = v["libc"] == "musl"};
}

} // namespace

const Programs& programs()
{
    auto& p = chosen();
    if (!p) {
        const char* other = std::getenv(kProgramsVariable);
        // A variable set to the empty string counts as unset.
        p = read_list(other && *other ? other : A_PROGRAMS_LIST);
    }
    return *p;
}

// Also replaces a set already read.
void use_programs(Programs p)
{
    chosen() = std::move(p);
}

std::vector<ProgramPair> program_pairs()
{
    return {
        {.name = "A", .path = programs().a, .baseline = programs().empty_main, .endless = true},
        {.name = "EmptyMain", .path = programs().empty_main, .baseline = programs().toolchain_empty_main},
    };
}

} // namespace spin
