// Once `main` runs, `a` asks nothing of the kernel, and before it only the C
// library's start-up does. Traced from exec to a breakpoint at `main`, its
// calls are those of a program built and linked exactly as `a` is, with an
// empty `main`; from `main` on, no syscall stop ever comes.
#include "checks.h"

#include <sys/ptrace.h>

#include <cerrno>
#include <cstring>

using namespace spin;

TEST(Syscalls, NoneFromMainOn)
{
    std::optional<Symbol> main_fn;
    std::optional<Child> traced;
    NEEDS(traced_with_main(Launch{}, traced, main_fn));
    Child& s = *traced;
    ASSERT_TRUE(s.started()) << s.error();

    const Trace start = trace_to(s, *main_fn);
    ASSERT_EQ(start.error, "");
    EXPECT_FALSE(start.calls.empty()) << "no start-up call was seen: is the tracing working?";

    const Trace from_main = follow(s, std::nullopt, kWindow);
    EXPECT_EQ(from_main.error, "");
    EXPECT_TRUE(from_main.calls.empty()) << "main made the system calls" << syscall_names(from_main.calls);
    EXPECT_TRUE(eventually([&] { return proc_stat(s.pid()).utime > 0; })) << "it is not running user code";
    EXPECT_EQ(proc_stat(s.pid()).state, 'R');
}

TEST(Syscalls, BeforeMainOnlyTheCLibrarysOwn)
{
    std::optional<Symbol> a_main, empty_main;
    std::optional<Child> a, reference;
    Launch empty;
    empty.path = A_EMPTY_MAIN_PATH;
    NEEDS(traced_with_main(Launch{}, a, a_main));
    NEEDS(traced_with_main(empty, reference, empty_main));
    ASSERT_TRUE(a->started()) << a->error();
    ASSERT_TRUE(reference->started()) << reference->error();

    const Trace mine = trace_to(*a, *a_main), libc = trace_to(*reference, *empty_main);
    ASSERT_EQ(mine.error, "");
    ASSERT_EQ(libc.error, "");
    EXPECT_FALSE(libc.calls.empty()) << "no start-up call was seen: is the tracing working?";
    EXPECT_EQ(syscall_names(mine.calls), syscall_names(libc.calls))
        << "before main, a makes calls that the C library's start-up alone does not";
}
