// Children that ThreadSanitizer can follow.
//
// QProcess (Qt 6.4, through its forkfd) starts every child with glibc's clone(CLONE_VM | CLONE_VFORK |
// CLONE_PIDFD): the child borrows the parent's memory and runs on a small stack until it execs. A child
// modifier does not change that in this Qt. ThreadSanitizer's clone interceptor runs its after-fork
// bookkeeping in that child, which then rewrites the parent's own state: the test program crashes, or reports
// races between threads that the child's bookkeeping declared finished. In a ThreadSanitizer build the test
// programs answer such a clone with a real fork, which the tool follows like any other; the child runs the
// same function Qt gave (set up its channels, exec) and the parent gets the pid and a pidfd, as from the
// kernel. Every other clone goes on to the next definition. Other builds keep Qt's vfork.
#if defined(__SANITIZE_THREAD__)
#define TARNEL_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARNEL_THREAD_SANITIZER 1
#endif
#endif

#ifdef TARNEL_THREAD_SANITIZER

#include <cerrno>
#include <csignal>
#include <cstdarg>

#include <dlfcn.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" int clone(int (*fn)(void *), void *stack, int flags, void *arg, ...)
{
    va_list rest;
    va_start(rest, arg);
    pid_t *parentTid = va_arg(rest, pid_t *);
    void *tls = va_arg(rest, void *);
    pid_t *childTid = va_arg(rest, pid_t *);
    va_end(rest);

    constexpr int kVforkLike = CLONE_VM | CLONE_VFORK;
    const bool processLikeVfork = (flags & kVforkLike) == kVforkLike && (flags & CSIGNAL) == SIGCHLD
        && (flags & ~(kVforkLike | CLONE_PIDFD | CSIGNAL)) == 0;
    if (!processLikeVfork) {
        using Clone = int (*)(int (*)(void *), void *, int, void *, ...);
        static const auto next = reinterpret_cast<Clone>(::dlsym(RTLD_NEXT, "clone"));
        if (!next) {
            errno = ENOSYS;
            return -1;
        }
        return next(fn, stack, flags, arg, parentTid, tls, childTid);
    }

    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(fn(arg));
    if (pid < 0)
        return -1;
    if (flags & CLONE_PIDFD) {
        // The child is not reaped before its parent waits on this descriptor, so the pid cannot be reused.
        const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) {
            const int error = errno;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            errno = error;
            return -1;
        }
        *reinterpret_cast<int *>(parentTid) = pidfd;
    }
    return pid;
}

#endif
