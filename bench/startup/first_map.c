// Starts a program on the X display in $DISPLAY and reports how long it took until its first real window was
// mapped (a top-level window of at least 200 × 150), and its resident memory a fixed time after the start.
//   first_map <seconds-for-rss> <program> [args…]   →   "first_map_ms=<ms> rss_kib=<KiB>" on standard output
// The watcher listens for map events on the root window before the program starts, so no map is missed.
// With FIRST_MAP_MARK set, the program's standard error is read too, and the time of its first line containing
// that text is reported as well ("mark_ms=<ms>", -1 when it never came): Tarnel logs "main window filled" once a
// start that went straight to the main screen has painted it. With FIRST_MAP_CPU_FROM=<seconds> the program's
// CPU time (user and system, all its threads) from then until the resident memory is read is reported as a
// share of one core ("cpu_pct=<percent>"). The CPU time the program's threads then alive had used when its
// window was mapped is reported too ("map_cpu_ms=<ms>"): the start's own work, which the machine's load barely changes;
// with FIRST_MAP_MARK, the process's CPU time (ended threads included) when the mark came ("mark_cpu_ms=<ms>";
// the program's own figure when its line holds "process CPU <ms>", since the line is read a little after it is
// written; what this program read then is "mark_read_cpu_ms=<ms>"). With FIRST_MAP_STOP set, the program is
// ended as soon as its first window is mapped (the resident memory is read then). Whatever happens (the display
// stops answering, the program hangs), first_map ends by FIRST_MAP_DEADLINE seconds after the start (the
// seconds for the resident memory plus 60 by default): the program is killed and first_map ends with 3.
#define _GNU_SOURCE
#include <X11/Xlib.h>

#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static volatile pid_t g_child = -1;

// The deadline: the program and everything it started in its process group go, and so does first_map.
static void deadline_passed(int signal)
{
    (void)signal;
    static const char text[] = "first_map: the deadline passed; the program was killed\n";
    if (g_child > 0) {
        kill(-g_child, SIGKILL);
        kill(g_child, SIGKILL);
    }
    if (write(STDERR_FILENO, text, sizeof text - 1) < 0) {
    }
    _exit(3);
}

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

static long rss_kib(pid_t pid)
{
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE *f = fopen(path, "r");
    long kib = -1;
    if (!f)
        return -1;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "VmRSS:", 6) == 0)
            kib = strtol(line + 6, NULL, 10);
    fclose(f);
    return kib;
}

// User and system time of the process so far, in milliseconds (-1 when unreadable).
static double cpu_ms(pid_t pid)
{
    char path[64], text[1024];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    FILE *f = fopen(path, "r");
    if (!f)
        return -1;
    const size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = 0;
    // Fields after the command's closing parenthesis: state is the 3rd, utime the 14th, stime the 15th.
    const char *p = strrchr(text, ')');
    if (!p)
        return -1;
    unsigned long utime = 0, stime = 0;
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    return (utime + stime) * 1000.0 / sysconf(_SC_CLK_TCK);
}

// The CPU time all the process's threads have run so far, in milliseconds, from the scheduler's nanosecond
// account (/proc/<pid>/task/<tid>/schedstat); -1 when unreadable. Unlike the wall time to the first window, it
// barely moves with the machine's load.
static double run_ms(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", (int)pid);
    DIR *tasks = opendir(path);
    if (!tasks)
        return -1;
    unsigned long long total = 0;
    struct dirent *task;
    while ((task = readdir(tasks))) {
        if (task->d_name[0] == '.')
            continue;
        char file[320];
        snprintf(file, sizeof file, "/proc/%d/task/%s/schedstat", (int)pid, task->d_name);
        FILE *f = fopen(file, "r");
        unsigned long long ns = 0;
        if (f && fscanf(f, "%llu", &ns) == 1)
            total += ns;
        if (f)
            fclose(f);
    }
    closedir(tasks);
    return total / 1e6;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s <seconds-for-rss> <program> [args...]\n", argv[0]);
        return 2;
    }
    const double rssAfterMs = atof(argv[1]) * 1000.0;
    const int stopAtMap = getenv("FIRST_MAP_STOP") != NULL;
    const char *deadline = getenv("FIRST_MAP_DEADLINE");
    const double deadlineSeconds = deadline && *deadline ? atof(deadline) : rssAfterMs / 1000.0 + 60;
    signal(SIGALRM, deadline_passed);
    alarm(deadlineSeconds > 1 ? (unsigned)deadlineSeconds : 1);
    Display *dpy = XOpenDisplay(NULL);
    if (!dpy) {
        fprintf(stderr, "no X display\n");
        return 2;
    }
    XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
    XSync(dpy, False);

    const char *mark = getenv("FIRST_MAP_MARK");
    const char *cpuFrom = getenv("FIRST_MAP_CPU_FROM");
    const double cpuFromMs = cpuFrom && *cpuFrom ? atof(cpuFrom) * 1000.0 : -1;
    double cpuStartMs = -1, cpuStartAt = -1;
    int errPipe[2] = {-1, -1};
    if (mark && *mark && pipe(errPipe) != 0)
        return 2;
    const double start = now_ms();
    const pid_t pid = fork();
    if (pid == 0) {
        // A process group of its own, so that the deadline ends what it starts too.
        setpgid(0, 0);
        // The program's own output would mix with the report.
        FILE *null = fopen("/dev/null", "w");
        if (null)
            dup2(fileno(null), STDOUT_FILENO);
        if (errPipe[1] >= 0) {
            dup2(errPipe[1], STDERR_FILENO);
            close(errPipe[0]);
            close(errPipe[1]);
        }
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    g_child = pid;
    double mapped = -1, marked = -1, mappedCpu = -1, markedCpu = -1, markReadCpu = -1;
    char seen[8192];
    size_t seenLength = 0;
    if (errPipe[1] >= 0) {
        close(errPipe[1]);
        fcntl(errPipe[0], F_SETFL, O_NONBLOCK);
    }
    const int fd = ConnectionNumber(dpy);
    while (now_ms() - start < rssAfterMs && !(stopAtMap && mapped >= 0)) {
        if (cpuFromMs >= 0 && cpuStartAt < 0 && now_ms() - start >= cpuFromMs) {
            cpuStartAt = now_ms();
            cpuStartMs = cpu_ms(pid);
        }
        // The program's standard error, kept as a sliding window of its last bytes, searched for the mark.
        while (errPipe[0] >= 0) {
            char chunk[4096];
            const ssize_t n = read(errPipe[0], chunk, sizeof chunk);
            if (n <= 0)
                break;
            for (ssize_t i = 0; i < n; ++i) {
                if (seenLength + 1 >= sizeof seen) {
                    memmove(seen, seen + sizeof seen / 2, sizeof seen / 2);
                    seenLength -= sizeof seen / 2;
                }
                seen[seenLength++] = chunk[i];
            }
            seen[seenLength] = 0;
            const char *at = marked < 0 ? strstr(seen, mark) : NULL;
            if (at) {
                marked = now_ms() - start;
                // The process's whole account: threads that have ended by now (a library's loader) count too.
                markedCpu = markReadCpu = cpu_ms(pid);
            }
            // The program's own reading at the mark, when its line gives one (Tarnel's "main window filled
            // (process CPU <n> ms)"): ours comes later, after whatever ran meanwhile.
            const char *own = at ? strstr(at, "process CPU ") : NULL;
            if (own)
                markedCpu = atof(own + strlen("process CPU "));
        }
        while (mapped < 0 && XPending(dpy)) {
            XEvent e;
            XNextEvent(dpy, &e);
            if (e.type != MapNotify || e.xmap.override_redirect)
                continue;
            XWindowAttributes a;
            if (XGetWindowAttributes(dpy, e.xmap.window, &a) && a.width >= 200 && a.height >= 150) {
                mapped = now_ms() - start;
                mappedCpu = run_ms(pid);
            }
        }
        fd_set in;
        FD_ZERO(&in);
        FD_SET(fd, &in);
        int top = fd;
        if (errPipe[0] >= 0) {
            FD_SET(errPipe[0], &in);
            top = errPipe[0] > fd ? errPipe[0] : fd;
        }
        struct timeval wait = {0, 2000};
        select(top + 1, &in, NULL, NULL, &wait);
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            fprintf(stderr, "%s ended early\n", argv[2]);
            return 1;
        }
    }
    const long rss = rss_kib(pid);
    double cpuPct = -1;
    if (cpuStartAt >= 0 && cpuStartMs >= 0) {
        const double used = cpu_ms(pid) - cpuStartMs;
        cpuPct = 100.0 * used / (now_ms() - cpuStartAt);
    }
    kill(pid, SIGTERM);
    // FIRST_MAP_GRACE: seconds the program has to end after SIGTERM before it is killed (2 by default; a program
    // under valgrind writes its profile then).
    const char *grace = getenv("FIRST_MAP_GRACE");
    const int graceSteps = grace && *grace ? (int)(atof(grace) * 50) : 100;
    for (int i = 0; i < graceSteps && waitpid(pid, NULL, WNOHANG) == 0; ++i)
        usleep(20000);
    kill(pid, SIGKILL);
    waitpid(pid, NULL, 0);
    printf("first_map_ms=%.1f rss_kib=%ld map_cpu_ms=%.1f", mapped, rss, mappedCpu);
    if (errPipe[0] >= 0)
        printf(" mark_ms=%.1f mark_cpu_ms=%.1f mark_read_cpu_ms=%.1f", marked, markedCpu, markReadCpu);
    if (cpuFromMs >= 0)
        printf(" cpu_pct=%.3f", cpuPct);
    printf("\n");
    XCloseDisplay(dpy);
    return mapped < 0 ? 1 : 0;
}
