// The executable itself: static, for kernels from 3.2 on and any x86-64
// processor, and able to start in a root that holds nothing else.
#include "case.h"
#include "conditions.h"

#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <map>
#include <set>

using namespace spin;

namespace {

class Executable : public ::testing::Test {
protected:
    void SetUp() override
    {
        elf_ = ElfFile::read(programs().a);
        ASSERT_TRUE(elf_) << programs().a << " is not a well-formed 64-bit ELF file";
        ASSERT_EQ(elf_->header().e_machine, EM_X86_64);
    }

    std::optional<ElfFile> elf_;
};

} // namespace

TEST_F(Executable, NeedsNoLoaderNorSharedLibrary)
{
    for (const auto& ph : elf_->segments()) {
        EXPECT_NE(ph.p_type, static_cast<Elf64_Word>(PT_INTERP)) << "it asks for a dynamic loader";
        EXPECT_NE(ph.p_type, static_cast<Elf64_Word>(PT_DYNAMIC)) << "it has a dynamic section";
    }
}

// The C library may stamp the oldest kernel it supports; where it does, that
// must be no newer than 3.2.0.
TEST_F(Executable, AsksForNoKernelNewerThan3_2)
{
    for (const auto& ph : elf_->segments()) {
        if (ph.p_type != PT_NOTE)
            continue;
        const auto notes = elf_->bytes(ph.p_offset, ph.p_filesz);
        ASSERT_TRUE(notes) << "a note segment runs past the end of the file";
        for (size_t at = 0; at + sizeof(Elf64_Nhdr) <= notes->size();) {
            Elf64_Nhdr note;
            std::memcpy(&note, notes->data() + at, sizeof note);
            const size_t align = ph.p_align > 4 ? ph.p_align : 4;
            const auto up = [align](size_t n) { return (n + align - 1) / align * align; };
            const size_t name_at = at + sizeof note, desc_at = name_at + up(note.n_namesz);
            if (desc_at + note.n_descsz > notes->size())
                break;
            if (note.n_type == NT_GNU_ABI_TAG && note.n_namesz == 4 &&
                std::memcmp(notes->data() + name_at, "GNU", 4) == 0 && note.n_descsz >= 16) {
                uint32_t desc[4];
                std::memcpy(desc, notes->data() + desc_at, sizeof desc);
                EXPECT_EQ(desc[0], static_cast<uint32_t>(ELF_NOTE_OS_LINUX));
                const uint32_t v = desc[1] << 16 | desc[2] << 8 | desc[3];
                EXPECT_LE(v, 3U << 16 | 2U << 8) << "needs kernel " << desc[1] << '.' << desc[2] << '.' << desc[3];
            }
            at = desc_at + up(note.n_descsz);
        }
    }
}

TEST(EmptyRoot, StartsAndSpinsWithNothingButItself)
{
    TempDir root;
    ASSERT_TRUE(copy_executable(programs().a, root.path() + "/a"));

    Launch l;
    l.root = root.path();
    l.path = "/a";
    l.argv = {"/a"};
    l.env = std::vector<std::string>{};
    l.stdio = Stdio::Closed; // not even /dev/null is there
    Child s(l);
    SKIP_IF(refusal(s, Stage::Root));
    ASSERT_TRUE(s.started()) << s.error();
    const auto st = s.wait_for(0, kWindow);
    EXPECT_FALSE(st) << "it " << describe(st);
    EXPECT_EQ(proc_stat(s.pid()).state, 'R');
    EXPECT_EQ(root.entries(), std::vector<std::string>{"a"});
}

// The plain x86-64 baseline, emulated: no SSSE3, SSE4, POPCNT or AVX. An
// instruction beyond it is SIGILL.
TEST(Processor, SpinsOnTheBaselineX86_64)
{
    const std::string qemu = A_QEMU;
    SKIP_IF(unmet_where(qemu.empty(),
                        Skip::no_tool,
                        "qemu-x86_64 was not found at configure time (Debian: apt-get install qemu-user)"));
    Launch l;
    l.path = qemu;
    l.argv = {qemu, "-cpu", "qemu64", programs().a};
    Child s(l);
    ASSERT_TRUE(spins_in_user_code(s));
    EXPECT_EQ(s.read_stderr(), "");
    EXPECT_TRUE(ends_on(s, SIGTERM));
}

// ---- `a`'s own code is `main` and nothing else: as ELF files, `a` and the
// empty main, built and linked alike, define the same symbols and hold the
// same sections, initialiser and finaliser tables, data and zero-filled
// memory, but for these. A function, an initialiser or a variable of a's own
// would show as a symbol, or as a section's size.

namespace {

const std::map<std::string, std::string> kSectionsMayDiffer = {
    {".text", "the code: a's main and the empty one differ"},
    {".eh_frame", "main's unwind information, which follows its code"},
    {".strtab", "the names of the symbols, a source file's among them"},
};
// Debug information describes the two sources, which differ.
bool debug_section(const std::string& name)
{
    return name.rfind(".debug_", 0) == 0;
}

std::string describe(const Defined& d)
{
    return d.name + " (type " + std::to_string(d.type) + ", binding " + std::to_string(d.binding) + ", " +
           std::to_string(d.size) + " bytes)";
}
std::string describe(const Section& s)
{
    return s.name + " (type " + std::to_string(s.type) + ", flags " + std::to_string(s.flags) + ", " +
           std::to_string(s.size) + " bytes)";
}

// What one side has that the other lacks, each once per time it lacks it.
template <class T, class Key>
std::string unmatched(const std::vector<T>& mine, const std::vector<T>& theirs, Key key, const char* who)
{
    std::multiset<std::string> left;
    for (const auto& t : theirs)
        left.insert(key(t));
    std::string out;
    for (const auto& m : mine) {
        const auto it = left.find(key(m));
        if (it == left.end())
            out += std::string("\n  ") + who + " alone: " + describe(m);
        else
            left.erase(it);
    }
    return out;
}

} // namespace

TEST(OwnCode, IsMainAndNothingElse)
{
    const auto a = ElfFile::read(programs().a), empty = ElfFile::read(programs().empty_main);
    ASSERT_TRUE(a && empty) << "not both well-formed ELF files";
    const auto symbol = [](const Defined& d) {
        return d.name + " " + std::to_string(d.type) + " " + std::to_string(d.binding) + " " +
               (d.name == "main" ? "" : std::to_string(d.size));
    };
    EXPECT_EQ(unmatched(a->defined(), empty->defined(), symbol, "a") +
                  unmatched(empty->defined(), a->defined(), symbol, "the empty main"),
              "")
        << "the symbols differ (main's size may)";
    const auto section = [](const Section& s) {
        return s.name + " " + std::to_string(s.type) + " " + std::to_string(s.flags) + " " +
               (kSectionsMayDiffer.count(s.name) || debug_section(s.name) ? "" : std::to_string(s.size));
    };
    EXPECT_EQ(unmatched(a->sections(), empty->sections(), section, "a") +
                  unmatched(empty->sections(), a->sections(), section, "the empty main"),
              "")
        << "the sections differ (the initialiser and finaliser tables, data and zero-filled memory among them)";
}

// And the empty main defines what one that the toolchain links alone does:
// an object, a library or an option that the build adds to every static link
// would bring symbols of its own. Their sizes may differ with the compile
// options of the one unit; these names may be on one side alone.
namespace {

const char* const kCrtFiles =
    "GCC's crtbegin.o and crtend.o, which musl-gcc links and this build's musl link leaves out";
const std::map<std::string, std::string> kOnlyTheToolchains = {
    {"__TMC_END__", kCrtFiles},
    {"__dso_handle", kCrtFiles},
    {"completed.0", kCrtFiles},
    {"_GLOBAL_OFFSET_TABLE_", kCrtFiles},
    {"__do_global_dtors_aux_fini_array_entry", kCrtFiles},
    {"__frame_dummy_init_array_entry", kCrtFiles},
    {"__FRAME_END__", kCrtFiles},
    {"__do_global_dtors_aux", kCrtFiles},
    {"deregister_tm_clones", kCrtFiles},
    {"register_tm_clones", kCrtFiles},
    {"frame_dummy", kCrtFiles},
};
const std::map<std::string, std::string> kOnlyTheBuilds = {
    {"__GNU_EH_FRAME_HDR", "the linker's mark of .eh_frame_hdr, which clang asks for and musl-gcc does not"},
};

std::vector<Defined> without(std::vector<Defined> symbols, const std::map<std::string, std::string>& names)
{
    symbols.erase(std::remove_if(symbols.begin(), symbols.end(), [&](const Defined& d) { return names.count(d.name); }),
                  symbols.end());
    return symbols;
}

} // namespace

TEST(OwnCode, TheEmptyMainDefinesWhatTheToolchainsDoes)
{
    SKIP_IF(unmet_where(programs().toolchain_empty_main.empty(), Skip::no_tool, programs().toolchain_missing));
    const auto mine = ElfFile::read(programs().empty_main), theirs = ElfFile::read(programs().toolchain_empty_main);
    ASSERT_TRUE(mine && theirs) << "not both well-formed ELF files";
    const auto symbol = [](const Defined& d) {
        return d.name + " " + std::to_string(d.type) + " " + std::to_string(d.binding);
    };
    EXPECT_EQ(unmatched(without(mine->defined(), kOnlyTheBuilds), theirs->defined(), symbol, "the build's") +
                  unmatched(without(theirs->defined(), kOnlyTheToolchains), mine->defined(), symbol, "the toolchain's"),
              "")
        << "the symbols of the build's empty main and of the toolchain's differ";
}

// ---- Permissions, held outright, as a fault that every static link shares
// would pass any comparison: no segment both writable and executable, and a
// stack that is not executable, in the file (PT_GNU_STACK without PF_X) and
// once it runs. For `a` and for what it is compared with alike.

namespace {

struct Program {
    const char* name;
    const char* path;
    bool endless = false; // else it is held at main, before it could end
};

class Permissions : public ::testing::TestWithParam<Program> {};

TEST_P(Permissions, NoWritableCodeAndNoExecutableStack)
{
    SKIP_IF(unmet_where(!*GetParam().path, Skip::no_tool, programs().toolchain_missing));
    const auto elf = ElfFile::read(GetParam().path);
    ASSERT_TRUE(elf) << GetParam().path << " is not a well-formed 64-bit ELF file";
    bool stack_note = false;
    for (const auto& ph : elf->segments()) {
        EXPECT_FALSE((ph.p_flags & PF_W) && (ph.p_flags & PF_X))
            << "a segment at " << std::hex << ph.p_vaddr << " is both writable and executable";
        if (ph.p_type == PT_GNU_STACK) {
            stack_note = true;
            EXPECT_FALSE(ph.p_flags & PF_X) << "PT_GNU_STACK asks for an executable stack";
        }
    }
    EXPECT_TRUE(stack_note) << "no PT_GNU_STACK: the kernel would make the stack executable";

    Launch l;
    l.path = GetParam().path;
    l.argv = {GetParam().path};
    std::optional<Child> held;
    std::optional<Symbol> main_fn;
    if (GetParam().endless) {
        held.emplace(l);
        ASSERT_TRUE(spins_in_user_code(*held));
    } else {
        SKIP_IF(traced_with_main(l, held, main_fn));
        ASSERT_TRUE(held->started()) << held->error();
        ASSERT_EQ(trace_to(*held, *main_fn).error, "");
    }
    const auto maps = proc_maps(held->pid());
    ASSERT_TRUE(maps) << "its maps cannot be read";
    for (const Region& r : *maps) {
        EXPECT_FALSE(r.perms.find('w') != std::string::npos && r.perms.find('x') != std::string::npos)
            << r.perms << ' ' << r.name << " is both writable and executable";
        if (r.name == "[stack]") {
            EXPECT_EQ(r.perms.find('x'), std::string::npos) << "its stack is executable: " << r.perms;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Executable, Permissions,
                         ::testing::Values(Program{"A", programs().a.c_str(), true},
                                           Program{"Reference", programs().reference.c_str(), true},
                                           Program{"EmptyMain", programs().empty_main.c_str()},
                                           Program{"ToolchainsEmptyMain", programs().toolchain_empty_main.c_str()}),
                         case_name<Program>);

} // namespace
