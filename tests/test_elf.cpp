// The executable itself: static, for kernels from 3.2 on and any x86-64
// processor, and able to start in a root that holds nothing else.
#include "checks.h"

#include <elf.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>

using namespace spin;

namespace {

std::string read_binary(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Loads the built executable afresh for each test and checks its header before anything relies on
// it. A failed assertion in SetUp keeps the test body from running, so the tests can take a 64-bit
// x86-64 ELF image and a filled segments_ for granted.
class Executable : public ::testing::Test {
protected:
    void SetUp() override
    {
        image_ = read_binary(A_PATH);
        // The size comes first, because the copy below reads a whole header from the image
        // whatever its length.
        ASSERT_GE(image_.size(), sizeof(Elf64_Ehdr));
        std::memcpy(&header_, image_.data(), sizeof header_);
        ASSERT_EQ(std::memcmp(header_.e_ident, ELFMAG, SELFMAG), 0);
        ASSERT_EQ(header_.e_ident[EI_CLASS], ELFCLASS64);
        ASSERT_EQ(header_.e_machine, EM_X86_64);
        ASSERT_EQ(header_.e_phentsize, sizeof(Elf64_Phdr));
        // The whole program header table must lie inside the file, as the loop copies entries from
        // it by offset alone. The entry size was checked just above, so stepping by sizeof ph
        // lands on each entry.
        ASSERT_LE(header_.e_phoff + header_.e_phnum * sizeof(Elf64_Phdr), image_.size());
        for (unsigned i = 0; i < header_.e_phnum; ++i) {
            Elf64_Phdr ph;
            std::memcpy(&ph, image_.data() + header_.e_phoff + i * sizeof ph, sizeof ph);
            segments_.push_back(ph);
        }
    }

    std::string image_;
    Elf64_Ehdr header_{};
    std::vector<Elf64_Phdr> segments_;
};

} // namespace

TEST_F(Executable, NeedsNoLoaderNorSharedLibrary)
{
    for (const auto& ph : segments_) {
        EXPECT_NE(ph.p_type, static_cast<Elf64_Word>(PT_INTERP)) << "it asks for a dynamic loader";
        EXPECT_NE(ph.p_type, static_cast<Elf64_Word>(PT_DYNAMIC)) << "it has a dynamic section";
    }
}

// The C library may stamp the oldest kernel it supports; where it does, that
// must be no newer than 3.2.0.
TEST_F(Executable, AsksForNoKernelNewerThan3_2)
{
    for (const auto& ph : segments_) {
        if (ph.p_type != PT_NOTE)
            continue;
        ASSERT_LE(ph.p_offset + ph.p_filesz, image_.size());
        for (size_t at = ph.p_offset; at + sizeof(Elf64_Nhdr) <= ph.p_offset + ph.p_filesz;) {
            Elf64_Nhdr note;
            std::memcpy(&note, image_.data() + at, sizeof note);
            const size_t align = ph.p_align > 4 ? ph.p_align : 4;
            const auto up = [align](size_t n) { return (n + align - 1) / align * align; };
            const size_t name_at = at + sizeof note, desc_at = name_at + up(note.n_namesz);
            // The name's size counts its closing NUL, which makes "GNU" 4 bytes. A descriptor
            // shorter than 16 bytes is passed over, since four 32-bit words are copied from it.
            if (note.n_type == NT_GNU_ABI_TAG && note.n_namesz == 4 &&
                std::memcmp(image_.data() + name_at, "GNU", 4) == 0 && note.n_descsz >= 16) {
                uint32_t desc[4];
                std::memcpy(desc, image_.data() + desc_at, sizeof desc);
                EXPECT_EQ(desc[0], static_cast<uint32_t>(ELF_NOTE_OS_LINUX));
                // One byte each for minor and patch lets versions compare as plain numbers: 2.6.32
                // becomes 0x20620, which is below 0x30200 for 3.2.0, while 3.10.0 becomes 0x30a00
                // and fails.
                const uint32_t v = desc[1] << 16 | desc[2] << 8 | desc[3];
                EXPECT_LE(v, 3U << 16 | 2U << 8) << "needs kernel " << desc[1] << '.' << desc[2] << '.' << desc[3];
            }
            at = desc_at + up(note.n_descsz);
        }
    }
}

TEST(EmptyRoot, StartsAndSpinsWithNothingButItself)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "chroot needs root";
    // Declared before the Spinner, so it is destroyed after it: the child is gone by the time its
    // root folder is removed.
    TempDir root;
    {
        // The inner block closes the copy before the launch. Linux refuses to execute a file that
        // is still open for writing (ETXTBSY).
        std::ofstream copy(root.path() + "/a", std::ios::binary);
        copy << read_binary(A_PATH);
    }
    // A file made through ofstream has no execute permission, so exec would fail without this.
    ASSERT_EQ(chmod((root.path() + "/a").c_str(), 0755), 0);

    Launch l;
    l.root = root.path();
    l.path = "/a";
    l.argv = {"/a"};
    // An empty list gives the child no environment at all; leaving env unset would pass on the
    // runner's.
    l.env = std::vector<std::string>{};
    l.stdio = Stdio::Closed; // not even /dev/null is there
    Spinner s(l);
    // The constructor has already waited for exec or a failure, so the failed step is known here.
    // It is tested before started(), or a refused chroot would count as a failure and not as a
    // skip.
    if (s.failed_step() == Step::Root)
        GTEST_SKIP() << "chroot is refused here: " << s.error();
    ASSERT_TRUE(s.started()) << s.error();
    const auto st = s.wait_for(0, kWindow);
    EXPECT_FALSE(st) << "it " << describe(st);
    EXPECT_EQ(proc_stat(s.pid()).state, 'R');
    // The copy must still be the sole entry, which shows that the run created no file in its root.
    EXPECT_EQ(root.entries(), std::vector<std::string>{"a"});
}

// A kernel answers a call that it predates with ENOSYS; x86-64's last call in
// 3.2 is process_vm_writev, 311. The C library's start-up must fall back.
TEST(OldKernel, StartsAndSpinsWithoutTheCallsNewerThan3_2)
{
    Launch l;
    l.last_syscall = 311;
    Spinner s(l);
    if (s.failed_step() == Step::Seccomp)
        GTEST_SKIP() << "no seccomp filter here: " << s.error();
    ASSERT_TRUE(spins_in_user_code(s));
    // Mode 2 in /proc is seccomp's filter mode. Without this check the test could pass with every
    // call still available.
    EXPECT_EQ(proc_status(s.pid(), "Seccomp"), "2") << "the filter is not in force";
    s.signal(SIGTERM);
    EXPECT_TRUE(ended_by(s.wait_end(), SIGTERM));
}

// The plain x86-64 baseline, emulated: no SSSE3, SSE4, POPCNT or AVX. An
// instruction beyond it is SIGILL.
TEST(Processor, SpinsOnTheBaselineX86_64)
{
    const std::string qemu = A_QEMU;
    if (qemu.empty())
        GTEST_SKIP() << "qemu-x86_64 was not found at configure time (Debian: apt-get install qemu-user)";
    // The child's own program is the emulator, and `a` is its last argument, so the checks below
    // watch the emulator's process.
    Launch l;
    l.path = qemu;
    l.argv = {qemu, "-cpu", "qemu64", A_PATH};
    Spinner s(l);
    ASSERT_TRUE(spins_in_user_code(s));
    EXPECT_EQ(s.read_stderr(), "");
    s.signal(SIGTERM);
    EXPECT_TRUE(ended_by(s.wait_end(), SIGTERM));
}
