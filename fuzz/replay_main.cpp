// Replay program of one fuzz target: feeds it every file of the corpus
// directories (or files) named on the command line, then the target's seeds,
// then a fixed number of deterministic mutations of the seeds.
//
//   <target>_replay [--mutations N] [--rng S] [--skip-mutations I,J,...]
//                   [--fork] [--write-seeds DIR] [PATH...]
//
// --write-seeds writes the seeds into DIR (a starting corpus for the
// coverage-guided build) and exits. When an input kills the process, a
// handler writes it to "<target>-crash.bin" in the working directory first,
// so that the case can be replayed alone. --fork runs every input in a child
// process, so that one run lists every crashing input (each written to
// "<target>-crash-<n>.bin") instead of stopping at the first; the exit status
// is then 1 when any input crashed. --skip-mutations leaves out mutations by
// number (known faults kept out of a regular run until they are repaired).
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define QORV_FUZZ_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QORV_FUZZ_SANITIZED 1
#endif
#endif
#ifdef QORV_FUZZ_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

#ifndef QORV_FUZZ_TARGET_NAME
#define QORV_FUZZ_TARGET_NAME "fuzz"
#endif

namespace {

// The input being run, for the crash handler.
const std::string *current_input = nullptr;
char crash_path[256];

void save_current_input()
{
    if (current_input == nullptr)
        return;
    int fd = ::open(crash_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return;
    const char *p = current_input->data();
    size_t left = current_input->size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0)
            break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
    static const char note[] = "replay: input written to the crash file\n";
    [[maybe_unused]] ssize_t w = ::write(2, note, sizeof note - 1);
}

#ifndef QORV_FUZZ_SANITIZED
void on_fatal_signal(int sig)
{
    save_current_input();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}
#endif

void install_crash_handlers()
{
    std::snprintf(crash_path, sizeof crash_path, "%s-crash.bin", QORV_FUZZ_TARGET_NAME);
#ifdef QORV_FUZZ_SANITIZED
    // The sanitizer reports faults itself (with the stack) and then calls this.
    __sanitizer_set_death_callback(save_current_input);
#else
    for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL})
        ::signal(sig, on_fatal_signal);
#endif
}

// Deterministic generator (splitmix64), so that every run of the replay
// tests the same inputs.
struct rng {
    uint64_t state;
    uint64_t next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
};

// Values that tend to sit on the edges of size and offset checks.
uint64_t interesting_value(rng &r, size_t input_size)
{
    static const uint64_t fixed[] = {0,
                                     1,
                                     2,
                                     3,
                                     4,
                                     7,
                                     8,
                                     16,
                                     21,
                                     31,
                                     32,
                                     33,
                                     63,
                                     64,
                                     127,
                                     128,
                                     255,
                                     256,
                                     4095,
                                     4096,
                                     4228,
                                     65535,
                                     65536,
                                     0x7FFFFFFF,
                                     0x80000000,
                                     0xFFFFFFFF,
                                     0x7FFFFFFFFFFFFFFFULL,
                                     0xFFFFFFFFFFFFFFFFULL,
                                     0x8000000000000000ULL};
    switch (r.below(4)) {
    case 0:
        return input_size + r.below(17) - 8;
    case 1:
        return r.below(input_size + 1);
    default:
        return fixed[r.below(sizeof fixed / sizeof fixed[0])];
    }
}

// One random edit of `s`.
void mutate_once(std::string &s, rng &r, const std::vector<std::string> &pool)
{
    switch (r.below(9)) {
    case 0: // flip a bit
        if (!s.empty())
            s[r.below(s.size())] ^= static_cast<char>(1u << r.below(8));
        break;
    case 1: // set a byte
        if (!s.empty())
            s[r.below(s.size())] = static_cast<char>(r.next());
        break;
    case 2: // overwrite 1, 2, 4 or 8 bytes with an edge value
        if (!s.empty()) {
            size_t n = size_t{1} << r.below(4);
            size_t at = r.below(s.size());
            n = std::min(n, s.size() - at);
            qorv_fuzz::store_le(reinterpret_cast<uint8_t *>(&s[at]), n,
                                interesting_value(r, s.size()));
        }
        break;
    case 3: // insert random bytes
    {
        size_t n = 1 + r.below(16);
        std::string ins;
        for (size_t i = 0; i < n; ++i)
            ins.push_back(static_cast<char>(r.next()));
        s.insert(r.below(s.size() + 1), ins);
        break;
    }
    case 4: // erase a range
        if (!s.empty()) {
            size_t at = r.below(s.size());
            s.erase(at, 1 + r.below(std::min<size_t>(s.size() - at, 64)));
        }
        break;
    case 5: // truncate
        s.resize(r.below(s.size() + 1));
        break;
    case 6: // copy a chunk within the input
        if (s.size() > 1) {
            size_t from = r.below(s.size());
            size_t n = 1 + r.below(std::min<size_t>(s.size() - from, 64));
            std::string chunk = s.substr(from, n);
            size_t to = r.below(s.size());
            s.replace(to, std::min(n, s.size() - to), chunk);
        }
        break;
    case 7: // splice a piece of another seed
        if (!pool.empty()) {
            const std::string &o = pool[r.below(pool.size())];
            if (!o.empty()) {
                size_t from = r.below(o.size());
                size_t n = 1 + r.below(std::min<size_t>(o.size() - from, 256));
                s.insert(r.below(s.size() + 1), o.substr(from, n));
            }
        }
        break;
    default: // fill a range with one byte
        if (!s.empty()) {
            size_t at = r.below(s.size());
            size_t n = 1 + r.below(std::min<size_t>(s.size() - at, 32));
            std::memset(&s[at], r.below(2) ? 0 : 0xFF, n);
        }
        break;
    }
}

bool fork_each = false;
std::vector<std::string> crashed;

void run_here(const std::string &input)
{
    current_input = &input;
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.data()), input.size());
    current_input = nullptr;
}

// Runs one input, in a child process with --fork. `label` names the input
// in the report of a crash.
void run(const std::string &input, const std::string &label)
{
    if (!fork_each) {
        run_here(input);
        return;
    }
    std::fflush(nullptr);
    std::snprintf(crash_path, sizeof crash_path, "%s-crash-%s.bin", QORV_FUZZ_TARGET_NAME,
                  label.c_str());
    pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("fork()");
        std::exit(1);
    }
    if (pid == 0) {
        run_here(input);
        std::fflush(nullptr);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        crashed.push_back(label);
}

void collect(const std::filesystem::path &p, std::vector<std::filesystem::path> &out)
{
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
        for (const auto &e : std::filesystem::recursive_directory_iterator(p, ec))
            if (e.is_regular_file(ec))
                out.push_back(e.path());
    } else if (std::filesystem::exists(p, ec)) {
        out.push_back(p);
    }
}

int usage(const char *argv0)
{
    std::fprintf(stderr,
                 "usage: %s [--mutations N] [--rng S] [--skip-mutations I,J,...] [--fork]\n"
                 "       [--write-seeds DIR] [PATH...]\n",
                 argv0);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    long mutations = 1000;
    uint64_t rng_seed = 1;
    const char *seed_dir = nullptr;
    std::set<long> skipped;
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--mutations" && i + 1 < argc)
            mutations = std::strtol(argv[++i], nullptr, 10);
        else if (a == "--rng" && i + 1 < argc)
            rng_seed = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--write-seeds" && i + 1 < argc)
            seed_dir = argv[++i];
        else if (a == "--skip-mutations" && i + 1 < argc)
            for (char *p = argv[++i]; *p != '\0';) {
                char *end = nullptr;
                skipped.insert(std::strtol(p, &end, 10));
                if (end == p)
                    return usage(argv[0]);
                p = *end == ',' ? end + 1 : end;
            }
        else if (a == "--fork")
            fork_each = true;
        else if (a.rfind("--", 0) == 0)
            return usage(argv[0]);
        else
            collect(a, files);
    }

    qorv_fuzz::temp_dir(); // made here, so that children of --fork share it
    std::vector<qorv_fuzz::seed> seeds = qorv_fuzz::seeds();
    if (seed_dir != nullptr) {
        std::filesystem::create_directories(seed_dir);
        for (const auto &s : seeds) {
            std::string path = std::string(seed_dir) + "/" + s.name;
            FILE *f = std::fopen(path.c_str(), "wb");
            if (f == nullptr ||
                std::fwrite(s.bytes.data(), 1, s.bytes.size(), f) != s.bytes.size()) {
                std::perror(path.c_str());
                return 1;
            }
            std::fclose(f);
        }
        std::printf("%zu seeds written to %s\n", seeds.size(), seed_dir);
        return 0;
    }

    install_crash_handlers();
    std::sort(files.begin(), files.end());
    for (size_t i = 0; i < files.size(); ++i)
        run(qorv_fuzz::read_file(files[i].string()), "file" + std::to_string(i));

    std::vector<std::string> pool;
    for (const auto &s : seeds) {
        pool.push_back(s.bytes);
        run(s.bytes, "seed-" + s.name);
    }

    rng r{rng_seed};
    for (long m = 0; m < mutations && !pool.empty(); ++m) {
        std::string input = pool[static_cast<size_t>(m) % pool.size()];
        size_t edits = 1 + r.below(4);
        for (size_t e = 0; e < edits; ++e)
            mutate_once(input, r, pool);
        if (skipped.count(m) == 0)
            run(input, std::to_string(m));
    }
    std::printf("%s: %zu corpus files, %zu seeds, %ld mutations (%zu skipped)\n",
                QORV_FUZZ_TARGET_NAME, files.size(), seeds.size(), mutations, skipped.size());
    if (!crashed.empty()) {
        std::printf("%zu inputs crashed:", crashed.size());
        for (const auto &c : crashed)
            std::printf(" %s", c.c_str());
        std::printf("\n");
        return 1;
    }
    return 0;
}
