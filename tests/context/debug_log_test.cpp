/*
 * Pins down what the debug log writes and which targets it refuses, how the rce logger flag
 * behaves per thread, and what the dictionary printers send to standard output. The gettimeofday
 * defined here replaces the system one for the whole process, so a test that sets fake_clock and
 * fake_now gets fixed time stamps. Log tests pass a base path in a temporary directory and read
 * back the file named by that path, a dot and the process id. Dictionary tests build a rules
 * region, publish it through the global qorv_loaded_root and clear that root again in TearDown.
 */
#include "qorv/debug_log.h"

#include "qorv/check.h"

#include "builder/rules_writer.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace {

// While set, the wall clock reads this value.
bool fake_clock = false;
// Keeps its last value between uses, so a test sets both fields before it logs a stamped line.
struct timeval fake_now;

} // namespace

// The wall clock as the library sees it, so that time stamps can be pinned.
extern "C" int gettimeofday(struct timeval *__restrict tv, void *__restrict) noexcept
{
    if (fake_clock) {
        *tv = fake_now;
        return 0;
    }
    struct timespec ts;
    // Calling gettimeofday here would recurse into this very function, so the real time comes from
    // clock_gettime.
    clock_gettime(CLOCK_REALTIME, &ts);
    tv->tv_sec = ts.tv_sec;
    // Nanoseconds are cut to microseconds: 123456789 becomes 123456.
    tv->tv_usec = ts.tv_nsec / 1000;
    return 0;
}

namespace {

class DebugLog : public ::testing::Test {
protected:
    // The flag is global and would otherwise freeze the clock for later tests in the same process.
    void TearDown() override { fake_clock = false; }
    std::string contents(const std::string &path) const
    {
        // A file that cannot be opened yields an empty string, so only exists() can tell a missing
        // log from an empty one.
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool exists(const std::string &path) const
    {
        // lstat does not follow links, so a dangling symbolic link still counts as existing.
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
    qorv_test::temp_dir dir_{"qorv_debug_log_test"};
    // Members are initialized in declaration order: dir_ must stay above base_, and base_ above
    // file_.
    const std::string base_ = dir_.path("dbg");
    const std::string file_ = base_ + "." + std::to_string(getpid());
};

} // namespace

// Types 1 and 2 put a stamp before the message, and 2 leaves out the newline. Type 0 writes the
// bare message; the other values tried add only a newline. Milliseconds are usec / 1000 without
// zero padding, so 5000 prints as 5, 42000 as 42 and 999 as 0.
TEST_F(DebugLog, WriteForms)
{
    fake_clock = true;
    struct Case {
        const char *name;
        long sec;
        long usec;
        int type;
        const char *written;
    } cases[] = {
        {"line, 5 ms", 1700000000, 5000, 1, "[1700000000.5] m 7\n"},
        {"line, ms cut not rounded", 1700000000, 123999, 1, "[1700000000.123] m 7\n"},
        {"line, 0 ms", 12, 999, 1, "[12.0] m 7\n"},
        {"line start", 1700000001, 42000, 2, "[1700000001.42] m 7"},
        {"raw", 1, 0, 0, "m 7"},
        {"other type", 1, 0, 7, "m 7\n"},
        {"negative type", 1, 0, -1, "m 7\n"},
    };
    for (const Case &c : cases) {
        fake_now.tv_sec = c.sec;
        fake_now.tv_usec = c.usec;
        // The log appends, so the previous case's line has to go before the next comparison.
        unlink(file_.c_str());
        EXPECT_EQ(qorv_write_debug_log(base_.c_str(), c.type, "m %d", 7), 0) << c.name;
        EXPECT_EQ(contents(file_), c.written) << c.name;
    }
}

TEST_F(DebugLog, AppendsWithOwnerOnlyMode)
{
    // With an empty umask, the 0600 checked below can only come from the log's own choice of mode,
    // not from the process mask.
    mode_t old = umask(0);
    qorv_write_debug_log(base_.c_str(), 0, "%s", "a");
    umask(old);
    qorv_write_debug_log(base_.c_str(), 0, "%s|%s", "b", "c");
    EXPECT_EQ(contents(file_), "ab|c");
    struct stat st;
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The cut applies to the message alone: the newline of type 7 is added after the SIZE - 1
// characters that are kept.
TEST_F(DebugLog, LongMessageIsCut)
{
    std::string big(20000, 'q');
    qorv_write_debug_log(base_.c_str(), 7, "%s", big.c_str());
    EXPECT_EQ(contents(file_), std::string(QORV_DEBUG_LOG_MESSAGE_SIZE - 1, 'q') + "\n");
}

TEST_F(DebugLog, UnwritableTargetsAreSilent)
{
    std::string missing = dir_.path("no/such/dir/dbg");
    EXPECT_EQ(qorv_write_debug_log(missing.c_str(), 1, "x"), 0);
    EXPECT_FALSE(exists(missing + "." + std::to_string(getpid())));
    EXPECT_EQ(qorv_write_debug_log(nullptr, 1, "x"), 0);

    // A symbolic link planted at the log's name is not written through.
    std::string target = dir_.path("target");
    {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the log runs.
        std::ofstream(target) << "keep";
    }
    ASSERT_EQ(symlink(target.c_str(), file_.c_str()), 0);
    EXPECT_EQ(qorv_write_debug_log(base_.c_str(), 1, "secret"), 0);
    EXPECT_EQ(contents(target), "keep");
    struct stat st;
    // Looks at the link itself, to show that the log did not replace it with a regular file.
    ASSERT_EQ(lstat(file_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // A dangling link is not followed to create its target either.
    ASSERT_EQ(unlink(target.c_str()), 0);
    EXPECT_EQ(qorv_write_debug_log(base_.c_str(), 1, "secret"), 0);
    EXPECT_FALSE(exists(target));
}

// Files planted at the log's name that the log must neither write into nor
// hang on: a hard link to a file elsewhere, a FIFO (with a reader, so that a
// write would get through), a file of another user.
TEST_F(DebugLog, PlantedFilesAreNotWritten)
{
    std::string target = dir_.path("target");
    {
        std::ofstream(target) << "keep";
    }
    // A hard link looks like a regular file, so refusing symbolic links does not cover it; its
    // link count of 2 is what differs.
    ASSERT_EQ(link(target.c_str(), file_.c_str()), 0);
    qorv_write_debug_log(base_.c_str(), 0, "secret");
    EXPECT_EQ(contents(target), "keep") << "hard link";
    ASSERT_EQ(unlink(file_.c_str()), 0);

    ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0);
    // O_NONBLOCK lets this open return at once although no writer exists yet.
    int reader = open(file_.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    qorv_write_debug_log(base_.c_str(), 0, "secret");
    char buf[16];
    // Zero means end of file and -1 means no data; a positive count would be log bytes that got
    // through.
    EXPECT_LE(read(reader, buf, sizeof buf), 0) << "FIFO with a reader";
    close(reader);
    // Without a reader an open for writing would wait for one.
    qorv_write_debug_log(base_.c_str(), 0, "secret");
    ASSERT_EQ(unlink(file_.c_str()), 0);

    // Only root can plant a file of another user here.
    if (geteuid() == 0) {
        {
            std::ofstream(file_) << "other";
        }
        // A group of -1 leaves the group unchanged; only the owner has to differ from the running
        // user.
        ASSERT_EQ(chown(file_.c_str(), 12345, static_cast<gid_t>(-1)), 0);
        qorv_write_debug_log(base_.c_str(), 0, "secret");
        EXPECT_EQ(contents(file_), "other") << "file of another user";
    }
}

// Each name is followed by a comma, the last one included. An empty list still writes its header
// line, whereas a null list or a null path writes nothing.
TEST_F(DebugLog, ParameterLines)
{
    fake_clock = true;
    fake_now.tv_sec = 1700000000;
    fake_now.tv_usec = 123456;

    qorv_func_params list = {};
    qorv_add_func_param(&list, "to", 100);
    qorv_add_func_param(&list, "subj", 100);
    qorv_print_params(&list, "mail", base_.c_str());
    EXPECT_EQ(contents(file_), "[1700000000.123] FUNC PARAMS mail:to,subj,\n");

    unlink(file_.c_str());
    qorv_func_params empty = {};
    qorv_print_params(&empty, "f", base_.c_str());
    EXPECT_EQ(contents(file_), "[1700000000.123] FUNC PARAMS f:\n");

    unlink(file_.c_str());
    qorv_print_params(nullptr, "f", base_.c_str());
    qorv_print_params(&list, "f", nullptr);
    EXPECT_FALSE(exists(file_));
    qorv_free_func_params(&list);

    // Unlike an empty list, empty slots produce no line and no file.
    qorv_free_func_params_new();
    qorv_print_params_new("f", base_.c_str());
    EXPECT_FALSE(exists(file_));
    qorv_add_func_param_new("a", 1);
    qorv_add_func_param_new("b", 1);
    qorv_add_func_param_new("c", 1);
    // A null path must not use up the slots, since the next call still prints all three names.
    qorv_print_params_new("f", nullptr);
    EXPECT_FALSE(exists(file_));
    qorv_print_params_new("f", base_.c_str());
    EXPECT_EQ(contents(file_), "[1700000000.123] FUNC PARAMS f:a,b,c,\n");
    qorv_free_func_params_new();
}

// Expects the flag to be off on entry, so a test that sets it on this thread has to reset it.
TEST(RceLogger, FlagPerThread)
{
    EXPECT_EQ(qorv_is_rce_logger_log_mode(), 0);
    qorv_set_logger_rce();
    EXPECT_EQ(qorv_is_rce_logger_log_mode(), 1);
    int other_before = -1, other_after = -1;
    std::thread t([&] {
        other_before = qorv_is_rce_logger_log_mode();
        qorv_set_logger_rce();
        qorv_reset_logger_rce();
        other_after = qorv_is_rce_logger_log_mode();
    });
    // The two results may be read only after the join, which orders the other thread's writes
    // before the checks.
    t.join();
    EXPECT_EQ(other_before, 0);
    EXPECT_EQ(other_after, 0);
    EXPECT_EQ(qorv_is_rce_logger_log_mode(), 1) << "another thread's reset leaves this one alone";
    qorv_rce_logger_mode = 2;
    EXPECT_EQ(qorv_is_rce_logger_log_mode(), 0) << "only exactly 1 is on";
    qorv_reset_logger_rce();
    EXPECT_EQ(qorv_is_rce_logger_log_mode(), 0);
}

namespace {

namespace qb = qorv::builder;

class Dictionaries : public ::testing::Test {
protected:
    void load(const qb::database &db)
    {
        region_ = qb::build_rules_database(db);
        qorv_loaded_root.global_data = region_.database_root();
        qorv_loaded_root_cache_members();
    }
    // Runs before region_ is destroyed, so the global root does not outlive the region it points
    // into.
    void TearDown() override { qorv_loaded_root_clear(); }

    static std::vector<std::string> lines_of(void (*print)(void))
    {
        ::testing::internal::CaptureStdout();
        print();
        std::string out = ::testing::internal::GetCapturedStdout();
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        // getline accepts an unterminated last line without complaint, so the final newline is
        // checked here.
        EXPECT_TRUE(out.empty() || out.back() == '\n');
        return lines;
    }
    static std::vector<std::string> sorted(std::vector<std::string> v)
    {
        std::sort(v.begin(), v.end());
        return v;
    }
    qb::built_region region_;
};

// Both mismatches are present: code y has no code_dict entry, and code z has no function.
qb::database shared_code_database()
{
    qb::database db;
    db.func_dict = {{"system", "x01"}, {"exec", "x01"}, {"passthru", "y02"}};
    db.code_dict = {{"x", "exec"}, {"z", "popen"}};
    return db;
}

} // namespace

TEST_F(Dictionaries, NothingWithoutDatabase)
{
    qorv_loaded_root_clear();
    EXPECT_EQ(qorv_get_global_data(), nullptr);
    EXPECT_TRUE(lines_of(qorv_print_func_dict_letter).empty());
    EXPECT_TRUE(lines_of(qorv_print_func_dict).empty());
    EXPECT_TRUE(lines_of(qorv_print_groups_dict).empty());
}

// Two functions with code x give a single line, named by the code_dict entry.
TEST_F(Dictionaries, FunctionsSharingACode)
{
    qb::database db;
    db.func_dict = {{"system", "x01"}, {"exec", "x01"}};
    db.code_dict = {{"x", "exec"}};
    load(db);
    EXPECT_EQ(qorv_get_global_data(), region_.database_root());
    EXPECT_EQ(lines_of(qorv_print_func_dict), std::vector<std::string>{"x\texec"});
    EXPECT_EQ(region_.database_root()->code_dict.found, nullptr)
        << "lookups leave the database unwritten";
}

TEST_F(Dictionaries, CodesAndLetters)
{
    load(shared_code_database());
    // One line per code; 'y' has no code_dict entry, so its first function names it.
    EXPECT_EQ(sorted(lines_of(qorv_print_func_dict)),
              (std::vector<std::string>{"x\texec", "y\tpassthru"}));

    // Only the first three lines are sorted, because their order is left open while z must come
    // last.
    std::vector<std::string> letters = lines_of(qorv_print_func_dict_letter);
    ASSERT_EQ(letters.size(), 4u);
    // Every function with its code, then the coded names missing from func_dict.
    EXPECT_EQ(sorted({letters[0], letters[1], letters[2]}),
              (std::vector<std::string>{"x\texec", "x\tsystem", "y\tpassthru"}));
    EXPECT_EQ(letters[3], "z\tpopen");
}

// Groups with a nonzero third field are printed in their given order; the one with 0 is left out.
TEST_F(Dictionaries, GroupsServingAllCalls)
{
    qb::database db = shared_code_database();
    db.groups = {{5, "first", 1, {}}, {7, "per function", 0, {}}, {9, "second", 2, {}}};
    load(db);
    EXPECT_EQ(lines_of(qorv_print_groups_dict),
              (std::vector<std::string>{"5\tfirst", "9\tsecond"}));
}
