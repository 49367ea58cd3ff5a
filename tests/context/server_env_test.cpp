/*
 * Checks which environment entries the module keeps for a request and how they end up in one
 * global list. The tests first put names and whole entries through the filter, then fill the list
 * from an environ they control or by direct calls, and read it back through
 * qorv_get_global_server. The list and environ belong to the process, so each list test starts by
 * refilling or emptying the list, and environ is put back after a capture. One test starts this
 * program again as a child, to capture with environ null, and reads the result over a pipe.
 */
#include "qorv/server_env.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// The order matters: NamesInOrder expects qorv_env_saved_name to return these by index, and an
// index one past the last name here to return null. A name added to the module's set has to be
// added here at the same position.
const char *const saved_names[] = {
    "HTTP_HOST",           "SERVER_NAME",        "SERVER_PORT",         "REMOTE_ADDR",
    "REQUEST_SCHEME",      "SCRIPT_URI",         "SCRIPT_NAME",         "PHPE_SCRIPT_URI",
    "PHPE_DOCUMENT_ROOT",  "HTTP_REPEATER_HASH", "HTTP_TEST_SUITE",     "SCRIPT_FILENAME",
    "DOCUMENT_ROOT",       "REQUEST_URI",        "PHPE_REQUEST_METHOD", "PHPE_REQUEST_URI",
    "PHPE_REQUEST_SCHEME", "REQUEST_METHOD",     "PHPE_SERVER_NAME",    "QUERY_STRING",
    "HTTP_JENKINS_JOB",
};

std::vector<std::string> list_values(const qorv_func_params *list)
{
    // The values are copied into strings, so a result can still be compared after the list is
    // refilled or cleaned.
    std::vector<std::string> out;
    for (const qorv_func_param *p = list->head; p != nullptr; p = p->next)
        out.emplace_back(p->value);
    return out;
}

// Runs qorv_init_global_server with `environ` pointing at `entries`.
std::vector<std::string> capture_with(std::vector<std::string> entries, int times = 1)
{
    // These pointers lead into the strings of entries, which is taken by value and stays unchanged
    // until the captures are done. Adding to entries after this loop could move the strings and
    // leave the pointers dangling.
    std::vector<char *> env;
    for (std::string &e : entries)
        env.push_back(e.data());
    env.push_back(nullptr);
    char **saved = environ;
    environ = env.data();
    for (int i = 0; i < times; ++i)
        qorv_init_global_server();
    // environ has to be restored before returning, because env is a local array and getenv or a
    // later test would otherwise read freed memory.
    environ = saved;
    return list_values(qorv_get_global_server());
}

// Pads an entry with letters that depend on their position, so a value cut at the wrong place or
// copied from a wrong offset compares unequal. After "SCRIPT_URI=", 11 bytes, the first letter is
// 'a' + 11, which is 'l'.
std::string entry_of(const char *name, size_t total_len)
{
    std::string e = std::string(name) + "=";
    while (e.size() < total_len)
        e += static_cast<char>('a' + e.size() % 26);
    return e;
}

} // namespace

TEST(SavedSet, EveryNameAndNearMisses)
{
    for (const char *name : saved_names) {
        std::string n(name);
        const char *hit = qorv_env_filter_check(n.data(), static_cast<unsigned>(n.size()));
        ASSERT_NE(hit, nullptr) << name;
        EXPECT_STREQ(hit, name);
        EXPECT_NE(hit, n.data()) << name << ": the set's own copy";
        EXPECT_EQ(qorv_need_save_env_variable(name, static_cast<int>(n.size())), 1) << name;
        // The given length covers the name and the two bytes of "=v", so the check has to find the
        // end of the name at the "=" by itself.
        EXPECT_EQ(qorv_need_save_env_variable((n + "=v").c_str(), static_cast<int>(n.size()) + 2),
                  1)
            << name;

        std::string lower = n;
        for (char &c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string longer = n + "X";
        std::string cut = n.substr(0, n.size() - 1);
        std::string last_changed = n;
        // The replacement is picked to differ from the byte already there, so the length stays the
        // same and one byte is wrong: HTTP_HOST becomes HTTP_HOSA.
        last_changed.back() = last_changed.back() == 'A' ? 'B' : 'A';
        std::string first_changed = n;
        first_changed[0] = first_changed[0] == 'X' ? 'Y' : 'X';
        // Each near miss goes through both functions: the plain name lookup and the entry check,
        // which looks for an "=" first.
        for (const std::string *miss : {&lower, &longer, &cut, &last_changed, &first_changed}) {
            EXPECT_EQ(qorv_env_filter_check(miss->data(), static_cast<unsigned>(miss->size())),
                      nullptr)
                << name << " vs " << *miss;
            EXPECT_EQ(qorv_need_save_env_variable(miss->c_str(), static_cast<int>(miss->size())), 0)
                << *miss;
        }
        // The length decides, not the NUL.
        EXPECT_EQ(qorv_env_filter_check(longer.data(), static_cast<unsigned>(n.size())), hit)
            << name;
    }
}

// The names handed out one by one (what an embedder asks the SAPI for) are
// the set, in the documented order, each the set's own copy.
TEST(SavedSet, NamesInOrder)
{
    size_t i = 0;
    for (const char *name : saved_names) {
        const char *listed = qorv_env_saved_name(i++);
        ASSERT_NE(listed, nullptr);
        EXPECT_STREQ(listed, name);
        EXPECT_EQ(qorv_env_filter_check(listed, static_cast<unsigned>(std::strlen(listed))), listed);
    }
    // The loop leaves i at the number of names, the first index past the end. SIZE_MAX is tried as
    // well because a bounds check that adds to the index would wrap around to a small number.
    EXPECT_EQ(qorv_env_saved_name(i), nullptr);
    EXPECT_EQ(qorv_env_saved_name(SIZE_MAX), nullptr);
}

TEST(SavedSet, LengthsAndEntries)
{
    EXPECT_STREQ(qorv_env_filter_check("REQUEST_URI", 11), "REQUEST_URI");
    // Ten bytes make the name "REQUEST_UR", although the full name is in memory behind the
    // pointer.
    EXPECT_EQ(qorv_env_filter_check("REQUEST_URI", 10), nullptr);
    EXPECT_EQ(qorv_env_filter_check(nullptr, 11), nullptr);
    EXPECT_EQ(qorv_env_filter_check("", 0), nullptr);
    // Same length and hash slot as HTTP_HOST, different bytes.
    EXPECT_EQ(qorv_env_filter_check("HTTP_HOSX", 9), nullptr);
    // 21 bytes is more than the longest saved name has, 19 for PHPE_REQUEST_METHOD, so a table
    // indexed by length must not be read past its end.
    EXPECT_EQ(qorv_env_filter_check("XXXXXXXXXXXXXXXXXXXXX", 21), nullptr);

    // The name ends at the first "=", at the NUL or after len bytes, whichever comes first.
    // "QUERY_STRING=a" with length 12 is still the full name, while length 11 leaves
    // "QUERY_STRIN", which is not saved.
    struct Case {
        const char *name;
        const char *entry;
        int len;
        int expected;
    } cases[] = {
        {"value with equals", "QUERY_STRING=a=b", 16, 1},
        {"short name cut", "QUERY_STRING", 5, 0},
        {"equals beyond len", "QUERY_STRING=a", 12, 1},
        {"equals beyond len cuts name", "QUERY_STRING=a", 11, 0},
        {"len past the NUL", "HTTP_HOST", 100, 1},
        {"lower case", "http_host=x", 11, 0},
        {"longer name", "HTTP_HOST_X=1", 13, 0},
        {"empty name", "=HTTP_HOST", 10, 0},
        {"negative len", "HTTP_HOST", -1, 0},
        {"null", nullptr, 9, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qorv_need_save_env_variable(c.entry, c.len), c.expected) << c.name;
}

TEST(EnvCrc, CheckValues)
{
    // An empty string runs no step and returns the starting value 0xFF; null is treated the same
    // way.
    EXPECT_EQ(qorv_env_gencrc(""), 0xFF);
    EXPECT_EQ(qorv_env_gencrc("123456789"), 0xF7);
    EXPECT_EQ(qorv_env_gencrc("abc"), 0xE2);
    EXPECT_EQ(qorv_env_gencrc(nullptr), 0xFF);
}

TEST(ServerList, CaptureFromEnviron)
{
    std::string long_entry = entry_of("SCRIPT_URI", 3000);
    std::vector<std::string> got = capture_with({
        "PATH=/bin",
        "HTTP_HOST=example",
        "http_host=x",
        "HTTP_HOST_X=1",
        "SCRIPT_FILENAME",
        long_entry,
        "QUERY_STRING=a=b",
        "",
        "=x",
    });
    // Kept entries stay in environ order. The look-alike names and the empty name are dropped, an
    // entry without "=" is kept if its name is saved, and the 3000-byte entry is cut to 1024
    // bytes.
    std::vector<std::string> expected = {"HTTP_HOST=example", "SCRIPT_FILENAME",
                                         long_entry.substr(0, 1024), "QUERY_STRING=a=b"};
    EXPECT_EQ(got, expected);
    const qorv_func_params *list = qorv_get_global_server();
    EXPECT_EQ(list->count, 4);
    EXPECT_EQ(list->error, 0);
    int index = 1;
    for (const qorv_func_param *p = list->head; p != nullptr; p = p->next, ++index) {
        EXPECT_EQ(p->name, nullptr);
        EXPECT_EQ(p->index, index);
    }
    // The last value kept is "QUERY_STRING=a=b", 12 bytes of name and 4 more, which gives 16.
    EXPECT_EQ(list->tail->max, 16);

    // A second capture replaces the first.
    EXPECT_EQ(capture_with({"HTTP_HOST=a", "PATH=/"}, 2), std::vector<std::string>{"HTTP_HOST=a"});
    EXPECT_EQ(qorv_get_global_server()->count, 1);

    qorv_clean_global_server();
    EXPECT_EQ(qorv_get_global_server()->head, nullptr);
    EXPECT_EQ(qorv_get_global_server()->tail, nullptr);
    EXPECT_EQ(qorv_get_global_server()->count, 0);
}

TEST(ServerList, AddedValues)
{
    qorv_init_global_server_no_env();
    EXPECT_EQ(qorv_get_global_server()->count, 0);
    std::string big(2000, 'b');
    // The length is an upper bound: with 100 given, the copy still ends at the NUL after
    // "PATH=/bin". The calls below show the other limits: 4 bytes of "abcdef", and 1024 of the
    // 2000 when 5000 is given.
    qorv_add_value_to_global_server("PATH=/bin", 100); // unfiltered
    qorv_add_value_to_global_server("abcdef", 4);
    qorv_add_value_to_global_server(big.c_str(), 5000);
    // Null and a negative length still append an entry, with an empty value, which is why the
    // count below is 5 and not 3.
    qorv_add_value_to_global_server(nullptr, 10);
    qorv_add_value_to_global_server("neg", -1);
    std::vector<std::string> expected = {"PATH=/bin", "abcd", big.substr(0, 1024), "", ""};
    EXPECT_EQ(list_values(qorv_get_global_server()), expected);
    EXPECT_EQ(qorv_get_global_server()->count, 5);
    EXPECT_EQ(qorv_get_global_server()->tail->index, 5);
    qorv_init_global_server_no_env();
    EXPECT_EQ(qorv_get_global_server()->count, 0);
}

// A list refilled request after request, longer than the entries the module
// keeps ready: every value in order with its index, each refill from empty.
TEST(ServerList, RefilledListsOfManyEntries)
{
    for (int round = 0; round < 3; ++round) {
        qorv_init_global_server_no_env();
        std::vector<std::string> expected;
        // The middle round is short on purpose: entries left over from the 40 before it would show
        // up behind its 5 values.
        const int n = round == 1 ? 5 : 40;
        for (int i = 0; i < n; ++i) {
            std::string v = "V";
            v += std::to_string(round * 100 + i);
            // The values pass the limit step by step: for i = 34 round 0 has "V34" and 1020
            // letters, 1023 bytes, and round 2 has "V234" and 1020, exactly 1024. From i = 35 on
            // they are cut.
            v.append(static_cast<size_t>(i) * 30, 'x'); // up to 1170 bytes: some cut to 1024
            expected.push_back(v.substr(0, 1024));
            qorv_add_value_to_global_server(v.c_str(), 1024);
        }
        EXPECT_EQ(list_values(qorv_get_global_server()), expected) << "round " << round;
        EXPECT_EQ(qorv_get_global_server()->count, n);
        EXPECT_EQ(qorv_get_global_server()->tail->index, n);
    }
    qorv_clean_global_server();
    EXPECT_EQ(qorv_get_global_server()->head, nullptr);
}

// Runs in a program started by ProcFallback with a chosen environment: empties
// `environ`, captures (twice) and writes count, error and the values, each
// ended by a NUL, to the descriptor named in QORV_SERVER_ENV_TEST_FD.
TEST(ServerListChild, DISABLED_CaptureWithoutEnviron)
{
    const char *fd_text = std::getenv("QORV_SERVER_ENV_TEST_FD");
    if (fd_text == nullptr)
        GTEST_SKIP() << "only run by ServerList.ProcFallback";
    int fd = std::atoi(fd_text);
    // The descriptor has to be read before this line, since getenv searches environ and would find
    // nothing afterwards.
    environ = nullptr;
    qorv_init_global_server();
    qorv_init_global_server();
    const qorv_func_params *list = qorv_get_global_server();
    std::string out = std::to_string(list->count) + '\0' + std::to_string(list->error) + '\0';
    for (const qorv_func_param *p = list->head; p != nullptr; p = p->next)
        out += std::string(p->value) + '\0';
    ASSERT_EQ(write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    close(fd);
}

TEST(ServerList, ProcFallback)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string long_entry = entry_of("PHPE_DOCUMENT_ROOT", 3000);
    // Over 8 KiB in all, so the read buffer has to grow twice.
    std::vector<std::string> env = {
        "QORV_SERVER_ENV_TEST_FD=" + std::to_string(fds[1]),
        "PATH=/bin",
        "HTTP_HOST=example",
        long_entry,
        "PADDING=" + std::string(6000, 'p'),
        "REQUEST_METHOD=GET",
        "SCRIPT_FILENAME",
    };
    // The pointers lead into env, which must not change until the child has called execve.
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    char arg0[] = "server_env_test";
    char filter[] = "--gtest_filter=ServerListChild.DISABLED_CaptureWithoutEnviron";
    char disabled[] = "--gtest_also_run_disabled_tests";
    char *argv[] = {arg0, filter, disabled, nullptr};

    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        close(fds[0]);
        // Running the same program anew gives the child a process whose starting environment is
        // exactly envp. The pipe's write end stays open across execve, so the number passed in the
        // variable is still valid there.
        execve("/proc/self/exe", argv, envp.data());
        // Reached if execve fails. Leaving with _exit keeps the forked copy from carrying on with
        // the parent's tests, and 127 makes the status check below fail.
        _exit(127);
    }
    // The parent must close its own write end, or read would never report end of file and the loop
    // would hang.
    close(fds[1]);
    std::string data;
    char buf[4096];
    ssize_t n;
    // The pipe is drained before waitpid, so a child blocked on a full pipe cannot leave both
    // sides waiting.
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        data.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

    std::vector<std::string> fields;
    for (size_t start = 0; start < data.size();) {
        size_t end = data.find('\0', start);
        ASSERT_NE(end, std::string::npos);
        fields.push_back(data.substr(start, end - start));
        start = end + 1;
    }
    // The count is 4 although the child captured twice. PATH, PADDING and the descriptor variable
    // are filtered out here just as they are with environ.
    std::vector<std::string> expected = {"4",
                                         "0",
                                         "HTTP_HOST=example",
                                         long_entry.substr(0, 1024),
                                         "REQUEST_METHOD=GET",
                                         "SCRIPT_FILENAME"};
    EXPECT_EQ(fields, expected);
}
