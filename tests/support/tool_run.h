// Runs a built program of the project as a child process with a deadline and
// collects its standard output, standard error and how it ended. A child that
// outlives the deadline is killed, so that a hang fails the test that ran it
// instead of blocking the suite.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qorv_test {

struct tool_result {
    int status = -1;        // exit status, -1 when it did not exit
    int signal = 0;         // the signal that ended it, 0 when it exited
    bool timed_out = false; // killed at the deadline
    std::string out, err;
};

namespace detail {

inline std::string read_back(std::FILE *f)
{
    std::string s;
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    std::fclose(f);
    return s;
}

} // namespace detail

// Runs QORV_TEST_BIN_DIR/<program> with `args`; `dir` (when not null) becomes
// QORV_PHP_OPTS_DIR, otherwise the variable is unset. Waits at most
// `deadline_ms` milliseconds.
inline tool_result run_program(const std::string &program, const std::vector<std::string> &args,
                               const char *dir, int deadline_ms = 20000)
{
    std::string tool = std::string(QORV_TEST_BIN_DIR) + "/" + program;
    tool_result r;
    // Outputs go to unnamed files, so that a child writing much never blocks.
    std::FILE *out = std::tmpfile();
    std::FILE *err = std::tmpfile();
    if (out == nullptr || err == nullptr)
        return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        if (dir)
            setenv("QORV_PHP_OPTS_DIR", dir, 1);
        else
            unsetenv("QORV_PHP_OPTS_DIR");
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(tool.c_str()));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(tool.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    struct timespec start, now, pause = {0, 2000000};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || done < 0)
            break;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed > deadline_ms) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            r.timed_out = true;
            break;
        }
        nanosleep(&pause, nullptr);
    }
    if (WIFEXITED(status) && !r.timed_out)
        r.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status) && !r.timed_out)
        r.signal = WTERMSIG(status);
    r.out = detail::read_back(out);
    r.err = detail::read_back(err);
    return r;
}

} // namespace qorv_test
