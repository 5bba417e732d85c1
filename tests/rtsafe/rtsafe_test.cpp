/* The perform routine is safe to run on the audio thread: shown on the built
   module, loaded into the stand-in host, for every input kind, several block
   lengths, in place or not, under the host's floating-point mode.

   - It allocates nothing: this program replaces malloc, calloc, realloc,
     free, the aligned allocators and operator new/delete (under
     AddressSanitizer, whose allocator must stay, it installs the sanitizer's
     allocation hooks instead) and counts every call made while a perform
     call is running.
   - It makes no system call: a forked child installs a seccomp filter that
     kills the process on any system call except exit_group, runs thousands
     of blocks, and exits; the parent checks that it exited normally.  A lock
     that has to wait ends in a futex call, and any I/O, clock read through
     the kernel, mmap or signal is a system call, so none of them can hide.
     (The module's imports and its instructions are checked for locks and
     atomics by tests/rtsafe/run, statically.)

   Usage: rtsafe_test [MODULE]  (default: bryl~.pd_linux at the top) */

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "probe.h"

#if defined(__SANITIZE_ADDRESS__)
#define BRYL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRYL_ASAN 1
#endif
#endif

namespace
{
std::string module_path;

/* Allocation calls seen while `counting` is set. */
volatile bool counting = false;
volatile long allocation_calls = 0;
inline void seen()
{
    if (counting)
        allocation_calls = allocation_calls + 1;
}
} // namespace

#if defined(BRYL_ASAN)
/* from the sanitizer runtime's allocator interface (gcc ships no header for it) */
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void *, std::size_t),
                                                          void (*on_free)(const volatile void *));
static void on_malloc(const volatile void *, std::size_t)
{
    seen();
}
static void on_free(const volatile void *)
{
    seen();
}
static void install_counters()
{
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}
#else
/* glibc's own allocator under its internal names */
extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void *__libc_memalign(std::size_t, std::size_t);
void __libc_free(void *);

void *malloc(std::size_t n)
{
    seen();
    return __libc_malloc(n);
}
void *calloc(std::size_t k, std::size_t n)
{
    seen();
    return __libc_calloc(k, n);
}
void *realloc(void *p, std::size_t n)
{
    seen();
    return __libc_realloc(p, n);
}
void free(void *p)
{
    seen();
    __libc_free(p);
}
void *memalign(std::size_t a, std::size_t n)
{
    seen();
    return __libc_memalign(a, n);
}
void *aligned_alloc(std::size_t a, std::size_t n)
{
    seen();
    return __libc_memalign(a, n);
}
int posix_memalign(void **p, std::size_t a, std::size_t n)
{
    seen();
    *p = __libc_memalign(a, n);
    return *p ? 0 : 12;
}
}
static void install_counters()
{
}
#endif

/* operator new and delete, all forms, end in the counted malloc and free;
   counted here too in case the sanitizer's hooks see them differently. */
void *operator new(std::size_t n)
{
    seen();
    void *p = std::malloc(n ? n : 1);
    if (!p)
        std::abort();
    return p;
}
void *operator new[](std::size_t n)
{
    return operator new(n);
}
void *operator new(std::size_t n, const std::nothrow_t &) noexcept
{
    seen();
    return std::malloc(n ? n : 1);
}
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept
{
    return operator new(n, std::nothrow);
}
void operator delete(void *p) noexcept
{
    seen();
    std::free(p);
}
void operator delete[](void *p) noexcept
{
    operator delete(p);
}
void operator delete(void *p, std::size_t) noexcept
{
    operator delete(p);
}
void operator delete[](void *p, std::size_t) noexcept
{
    operator delete(p);
}

namespace
{

const int LENGTHS[] = {0, 1, 3, 64, 1024};

/* Run blocks of every kind through fresh objects, the window of `counting`
   around each perform call only; returns the calls seen. */
long allocations_in_perform(int n, bool in_place, int nchans = 1)
{
    long total = 0;
    for (int kind = 0; kind < probe::KINDS; kind++)
    {
        probe::Object o(n, in_place, nchans);
        EXPECT_TRUE(o.ok);
        const std::uint64_t host = fake_pd::fpmode::get();
        for (int b = 0; b < 8; b++)
        {
            o.fill(kind, (std::uint64_t)b * (std::uint64_t)n);
            fake_pd::fpmode::set(fake_pd::fpmode::PD_HOST);
            allocation_calls = 0;
            counting = true;
            t_int *r = o.perform();
            counting = false;
            fake_pd::fpmode::set(host);
            total += allocation_calls;
            EXPECT_EQ(r, o.call.end());
        }
    }
    return total;
}

TEST(RealTime, CounterSeesAllocations)
{
    /* the fixture itself: an allocation inside the window is seen */
    allocation_calls = 0;
    counting = true;
    /* volatile: the compiler may not drop a new/delete or malloc/free pair */
    int *volatile p = new int(1);
    void *volatile q = std::malloc(16);
    std::free(q);
    delete p;
    counting = false;
    EXPECT_GE(allocation_calls, 4);
}

TEST(RealTime, PerformAllocatesNothing)
{
    for (int n : LENGTHS)
        for (bool in_place : {false, true})
            EXPECT_EQ(allocations_in_perform(n, in_place), 0)
                << "block length " << n << (in_place ? ", in place" : "");
    /* the channels of a multichannel signal were made in "dsp" */
    if (fake_pd::multichannel())
        for (int n : LENGTHS)
            EXPECT_EQ(allocations_in_perform(n, false, 5), 0) << "5 channels, block length " << n;
}

/* Fork; in the child run `body` under a filter that allows exit_group only.
   A child that cannot install the filter exits with NO_SECCOMP. */
constexpr int NO_SECCOMP = 3;
bool no_seccomp(int status)
{
    return WIFEXITED(status) && WEXITSTATUS(status) == NO_SECCOMP;
}

int run_without_syscalls(void (*body)())
{
    std::fflush(0);
    const pid_t pid = fork();
    if (pid == 0)
    {
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit_group, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        };
        struct sock_fprog prog = {(unsigned short)(sizeof filter / sizeof filter[0]), filter};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            syscall(SYS_exit_group, NO_SECCOMP);
        body();
        syscall(SYS_exit_group, 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

/* Objects and buffers are made before the filter goes on: each kind in
   place, not in place, and on five channels where the host has them. */
probe::Object *objects[3 * probe::KINDS];

void many_blocks()
{
    for (int round = 0; round < 500; round++)
        for (probe::Object *o : objects)
        {
            fake_pd::fpmode::set(fake_pd::fpmode::PD_HOST);
            o->perform();
            fake_pd::fpmode::set(fake_pd::fpmode::IEEE);
        }
}

void one_syscall()
{
    syscall(SYS_getpid);
}

TEST(RealTime, FilterKillsOnASystemCall)
{
    /* the fixture itself: a child that makes one system call is killed */
    const int status = run_without_syscalls(one_syscall);
    if (no_seccomp(status))
        GTEST_SKIP() << "this kernel or container does not allow a seccomp filter";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << "status " << status;
}

TEST(RealTime, PerformMakesNoSystemCall)
{
    for (int n : {1, 64, 1024})
    {
        std::vector<probe::Object *> made;
        for (int i = 0; i < 3 * probe::KINDS; i++)
        {
            const int nchans = i >= 2 * probe::KINDS && fake_pd::multichannel() ? 5 : 1;
            objects[i] = new probe::Object(n, i >= probe::KINDS && nchans == 1, nchans);
            objects[i]->fill(i % probe::KINDS, 0);
            made.push_back(objects[i]);
        }
        const int status = run_without_syscalls(many_blocks);
        if (no_seccomp(status))
        {
            for (probe::Object *o : made)
                delete o;
            GTEST_SKIP() << "this kernel or container does not allow a seccomp filter";
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "block length " << n << ": child "
            << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                    : "exit " + std::to_string(WEXITSTATUS(status)));
        for (probe::Object *o : made)
            delete o;
    }
}

} // namespace

int main(int argc, char **argv)
{
    install_counters();
    ::testing::InitGoogleTest(&argc, argv);
    module_path = argc > 1 ? argv[1] : probe::default_module(argv[0]);
    std::string err;
    if (!probe::load(module_path, &err))
    {
        std::fprintf(stderr, "rtsafe_test: %s\n", err.c_str());
        return 2;
    }
    return RUN_ALL_TESTS();
}
