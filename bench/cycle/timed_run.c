/* QOR_SYNC.EXE for the cycle benchmark: runs QOR_SYNC_REAL beside it with
 * the same arguments and appends to QOR_SYNC_TIMES beside it one line per
 * run: start and end (monotonic clock, ns) and the run's user and system
 * CPU (us). Compiled, so that what it adds to the client's share is one
 * fork and one exec, not a shell and its commands. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(int argc, char** argv) {
    (void)argc;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 127;
    self[n] = 0;
    char dir[PATH_MAX], real[PATH_MAX + 32], times[PATH_MAX + 32];
    strcpy(dir, self);
    char* d = dirname(dir);
    snprintf(real, sizeof real, "%s/QOR_SYNC_REAL", d);
    snprintf(times, sizeof times, "%s/QOR_SYNC_TIMES", d);

    long long start = now_ns();
    pid_t pid = fork();
    if (pid < 0)
        return 127;
    if (pid == 0) {
        argv[0] = real;
        execv(real, argv);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    while (wait4(pid, &status, 0, &usage) < 0) {
    }
    long long end = now_ns();
    char line[160];
    int len = snprintf(line, sizeof line, "%lld %lld %lld %lld\n", start, end,
                       (long long)usage.ru_utime.tv_sec * 1000000 + usage.ru_utime.tv_usec,
                       (long long)usage.ru_stime.tv_sec * 1000000 + usage.ru_stime.tv_usec);
    int fd = open(times, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
        if (write(fd, line, (size_t)len) < 0) {
        }
        close(fd);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
