// zepbench_measure: runs a command several times as a child process and reports its best
// wall time and its peak resident memory (ru_maxrss of the child, from wait4).
//
//   zepbench_measure [-n RUNS] [-s SETUP] [-e STATUS] [-o OUTFILE] -- COMMAND [ARGS...]
//
// SETUP is a shell command run (untimed) before every run, e.g. to restore a file the
// command changes. The child's standard output goes to OUTFILE (default /dev/null); a run
// whose exit status differs from STATUS (default 0) is an error. Prints one line:
//   <best wall seconds> <peak rss KiB> <best user+system CPU seconds> <every run's wall
//   seconds, comma-separated>
// CPU time is shown because wall time on a shared machine also counts waiting for a core.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "benchutil.h"

namespace {

int Usage() {
    fputs("usage: zepbench_measure [-n RUNS] [-s SETUP] [-e STATUS] [-o OUTFILE] -- CMD [ARGS]\n",
          stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    int expected = 0;
    std::string setup;
    std::string output = "/dev/null";
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc) return Usage();
        if (a == "-n")
            runs = atoi(argv[++i]);
        else if (a == "-s")
            setup = argv[++i];
        else if (a == "-e")
            expected = atoi(argv[++i]);
        else if (a == "-o")
            output = argv[++i];
        else
            return Usage();
    }
    if (i >= argc || runs < 1) return Usage();
    char** command = argv + i;

    double best = 0;
    double bestCpu = 0;
    long peak = 0;
    std::string all;
    for (int run = 0; run < runs; ++run) {
        if (!setup.empty() && system(setup.c_str()) != 0) {
            fprintf(stderr, "zepbench_measure: setup failed: %s\n", setup.c_str());
            return 1;
        }
        double start = bench::Now();
        pid_t child = fork();
        if (child < 0) return 1;
        if (child == 0) {
            int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) dup2(fd, STDOUT_FILENO);
            execvp(command[0], command);
            _exit(127);
        }
        int status = 0;
        rusage usage;
        if (wait4(child, &status, 0, &usage) != child) return 1;
        double seconds = bench::Now() - start;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != expected) {
            fprintf(stderr, "zepbench_measure: %s ended with status %d (expected %d)\n", command[0],
                    WIFEXITED(status) ? WEXITSTATUS(status) : -1, expected);
            return 1;
        }
        double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
        if (run == 0 || seconds < best) best = seconds;
        if (run == 0 || cpu < bestCpu) bestCpu = cpu;
        if (usage.ru_maxrss > peak) peak = usage.ru_maxrss;
        char text[32];
        snprintf(text, sizeof text, "%s%.3f", run ? "," : "", seconds);
        all += text;
    }
    printf("%.3f %ld %.3f %s\n", best, peak, bestCpu, all.c_str());
    return 0;
}
