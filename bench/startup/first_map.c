// Starts a program on the X display in $DISPLAY and reports how long it took until its first real window was
// mapped (a top-level window of at least 200 × 150), and its resident memory a fixed time after the start.
//   first_map <seconds-for-rss> <program> [args…]   →   "first_map_ms=<ms> rss_kib=<KiB>" on standard output
// The watcher listens for map events on the root window before the program starts, so no map is missed.
#define _GNU_SOURCE
#include <X11/Xlib.h>

#include <signal.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s <seconds-for-rss> <program> [args...]\n", argv[0]);
        return 2;
    }
    const double rssAfterMs = atof(argv[1]) * 1000.0;
    Display *dpy = XOpenDisplay(NULL);
    if (!dpy) {
        fprintf(stderr, "no X display\n");
        return 2;
    }
    XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
    XSync(dpy, False);

    const double start = now_ms();
    const pid_t pid = fork();
    if (pid == 0) {
        // The program's own output would mix with the report.
        FILE *null = fopen("/dev/null", "w");
        if (null)
            dup2(fileno(null), STDOUT_FILENO);
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    double mapped = -1;
    const int fd = ConnectionNumber(dpy);
    while (now_ms() - start < rssAfterMs) {
        while (mapped < 0 && XPending(dpy)) {
            XEvent e;
            XNextEvent(dpy, &e);
            if (e.type != MapNotify || e.xmap.override_redirect)
                continue;
            XWindowAttributes a;
            if (XGetWindowAttributes(dpy, e.xmap.window, &a) && a.width >= 200 && a.height >= 150)
                mapped = now_ms() - start;
        }
        fd_set in;
        FD_ZERO(&in);
        FD_SET(fd, &in);
        struct timeval wait = {0, 2000};
        select(fd + 1, &in, NULL, NULL, &wait);
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            fprintf(stderr, "%s ended early\n", argv[2]);
            return 1;
        }
    }
    const long rss = rss_kib(pid);
    kill(pid, SIGTERM);
    for (int i = 0; i < 100 && waitpid(pid, NULL, WNOHANG) == 0; ++i)
        usleep(20000);
    kill(pid, SIGKILL);
    waitpid(pid, NULL, 0);
    printf("first_map_ms=%.1f rss_kib=%ld\n", mapped, rss);
    XCloseDisplay(dpy);
    return mapped < 0 ? 1 : 0;
}
