// Runs a program of build/bin as a child process and collects its standard
// output, standard error and exit status.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qorv_test {

struct run_result {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out, err;
};

// Environment changes for the child: a value sets the variable, none unsets it.
using env_changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Starts `program` (a name in build/bin) with `args`; returns its pid, or -1.
// With `out` and `err` given, the child's standard output and error go to
// the write ends of these pipes, whose read ends the caller keeps.
inline pid_t start_program(const std::string &program, const std::vector<std::string> &args,
                           const env_changes &env, const int *out = nullptr, const int *err = nullptr)
{
    const std::string path = std::string(QORV_TEST_BIN_DIR) + "/" + program;
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (out) {
        dup2(out[1], 1);
        close(out[0]);
    }
    if (err) {
        dup2(err[1], 2);
        close(err[0]);
    }
    for (const auto &[name, value] : env) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path.c_str()));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
}

inline int wait_program(pid_t pid)
{
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `program` to its end; both outputs are read as they come.
inline run_result run_program(const std::string &program, const std::vector<std::string> &args,
                              const env_changes &env = {})
{
    run_result r;
    int out[2], err[2];
    if (pipe(out) != 0)
        return r;
    if (pipe(err) != 0) {
        close(out[0]);
        close(out[1]);
        return r;
    }
    pid_t pid = start_program(program, args, env, out, err);
    close(out[1]);
    close(err[1]);
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *dst[2] = {&r.out, &r.err};
    int open_fds = 2;
    while (open_fds > 0 && poll(fds, 2, -1) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                dst[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    r.status = wait_program(pid);
    return r;
}

}  // namespace qorv_test
