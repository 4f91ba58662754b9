// The programs under test: a and the references built beside it, by the
// same toolchain. By default those of this build, from the list it writes
// (tests/programs). A_TEST_PROGRAMS may name another build's list instead,
// so that one build of the suite tests what each toolchain builds.
#pragma once

#include <string>
#include <vector>

namespace spin {

struct Programs {
    std::string a{};
    std::string reference{};            // one jump to itself, no C library, named a
    std::string empty_main{};           // the C library's start-up alone, built as a is
    std::string toolchain_empty_main{}; // the same as the toolchain alone links it; may be missing
    std::string toolchain_missing{};    // why it is missing
    bool musl = false;                  // a links musl
};

// What the cases compare, one row a pair: a program and the baseline whose
// start-up it must match. a against the empty main built as a is; that
// empty main against the one the toolchain links alone, whose path is empty
// where it is missing.
struct ProgramPair {
    std::string name, path, baseline;
    bool endless = false; // the program never returns from main; the baseline does
};
std::vector<ProgramPair> program_pairs();

// Read once, on first use. A list that cannot be read ends the program with
// a message and status 2: no case could say what it tested.
const Programs& programs();

// Where there is no list to read (the guest's machine): these, from now on.
void use_programs(Programs);

} // namespace spin
