// Stack-bounded expression runs: a long subject under a repeated group on a
// small thread stack is stopped and counted instead of overflowing the
// stack, and expressions with many back references run without allocating.
#include "rules/expression_run.h"

#include "qorv/debug_log.h"
#include "qorv/expression_limit.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

struct compiled {
    pcre *re = nullptr;
    pcre_extra *extra = nullptr;
    explicit compiled(const char *pattern, bool study = false)
    {
        const char *err = nullptr;
        int at = 0;
        re = pcre_compile(pattern, 0, &err, &at, nullptr);
        if (re != nullptr && study)
            extra = pcre_study(re, 0, &err);
    }
    ~compiled()
    {
        pcre_free_study(extra);
        pcre_free(re);
    }
    int run(const std::string &s, int options = 0) const
    {
        return qorv::run_expression(re, extra, s.data(), static_cast<int>(s.size()), options,
                                    "test");
    }
};

// Runs `f` on a thread with a stack of `bytes`.
void on_small_stack(size_t bytes, const std::function<void()> &f)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
    pthread_t t;
    auto body = [](void *p) -> void * {
        (*static_cast<const std::function<void()> *>(p))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&t, &attr, body, const_cast<std::function<void()> *>(&f)), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

std::string repeated(const std::string &piece, int n, const std::string &end)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += piece;
    return s + end;
}

// One recursion of the matcher per repetition of the group: a flow of
// thousands of calls overflows a small stack unless the run is bounded.
TEST(ExpressionRun, LongRunOnASmallStackIsStoppedAndLogged)
{
    qorv_test::temp_dir dir("qorv_expression_run_test");
    const std::string log = dir.path("dbg");
    qorv_set_debug_log_path(log.c_str());
    compiled c("e\\|(?:[a-z]\\|)*b\\|", true);
    ASSERT_NE(c.re, nullptr);
    const std::string long_flow = "e|" + repeated("x|", 20000, "b|");
    const std::string short_flow = "e|" + repeated("x|", 50, "b|");
    for (size_t stack : {size_t(256) << 10, size_t(512) << 10}) {
        const uint64_t before = qorv::stopped_expression_runs();
        int long_rc = 1, short_rc = 0;
        on_small_stack(stack, [&] {
            long_rc = c.run(long_flow, PCRE_ANCHORED);
            short_rc = c.run(short_flow, PCRE_ANCHORED);
        });
        EXPECT_EQ(long_rc, PCRE_ERROR_RECURSIONLIMIT) << stack;
        EXPECT_EQ(short_rc, 1) << "a flow within the bound still matches, stack " << stack;
        EXPECT_EQ(qorv::stopped_expression_runs(), before + 1) << stack;
    }
    qorv_set_debug_log_path(nullptr);
    std::ifstream in(log + "." + std::to_string(getpid()));
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("test: expression stopped by the stack bound"), std::string::npos)
        << text.str();
}

// The stored study block and match limits still apply; a limit of the
// expression's own is not a stop by the stack bound.
TEST(ExpressionRun, StoredExtraBlockIsKept)
{
    compiled plain("(a|b)*c");
    compiled studied("(a|b)*c", true);
    ASSERT_NE(studied.extra, nullptr);
    for (const char *s : {"ababc", "abab", "c", ""}) {
        EXPECT_EQ(plain.run(s), studied.run(s)) << s;
    }
    compiled limited("(a+)+$", true);
    pcre_extra tight = *limited.extra;
    tight.flags |= PCRE_EXTRA_MATCH_LIMIT;
    tight.match_limit = 100;
    const std::string subject = repeated("a", 30, "!");
    const uint64_t before = qorv::stopped_expression_runs();
    EXPECT_EQ(qorv::run_expression(limited.re, &tight, subject.data(),
                                   static_cast<int>(subject.size()), 0, "t"),
              PCRE_ERROR_MATCHLIMIT);
    EXPECT_EQ(qorv::stopped_expression_runs(), before);
    EXPECT_EQ(qorv::run_expression(nullptr, nullptr, "a", 1, 0, "t"), PCRE_ERROR_NULL);
}

// Back references numbered 10 and above need an output vector larger than
// the usual 30 integers; the matcher would allocate one on every run.
TEST(ExpressionRun, ManyBackReferencesRunWithoutAllocating)
{
    struct Case {
        const char *name;
        const char *pattern;
        const char *subject;
        int rc;
    } cases[] = {
        {"reference 11, more groups than a 30-integer vector reports",
         "(x)?(x)?(x)?(x)?(x)?(x)?(x)?(x)?(x)?(x)?(s)\\11", "ss", 0},
        {"reference 11, no match", "(x)?(x)?(x)?(x)?(x)?(x)?(x)?(x)?(x)?(x)?(s)\\11", "st",
         PCRE_ERROR_NOMATCH},
        {"reference 9", "(x)?(x)?(x)?(x)?(x)?(x)?(x)?(x)?(s)\\9", "ss", 10},
        {"reference 300", nullptr, nullptr, 0},
    };
    std::string many;
    for (int i = 0; i < 299; ++i)
        many += "(x)?";
    many += "(s)\\300";
    for (const Case &c : cases) {
        compiled re(c.pattern ? c.pattern : many.c_str(), true);
        ASSERT_NE(re.re, nullptr) << c.name;
        const std::string subject = c.subject ? c.subject : "ss";
        int rc = 99;
        re.run(subject); // the thread's first run queries its stack
        EXPECT_EQ(qorv_test::allocations_of([&] {
                      for (int i = 0; i < 100; ++i)
                          rc = re.run(subject);
                  }),
                  0)
            << c.name;
        EXPECT_EQ(rc, c.rc) << c.name;
    }
}

} // namespace

// Every run gets the process's match limit: a run that needs more steps is
// stopped, counted and reported once per request and expression.
TEST(ExpressionRun, MatchLimitStopsAndReportsOncePerRequest)
{
    compiled slow("(a+)+$");
    compiled quick("a+b");
    const std::string subject = repeated("a", 26, "!");
    EXPECT_EQ(qorv_get_expression_match_limit(), QORV_EXPRESSION_MATCH_LIMIT_DEFAULT);
    qorv_set_expression_match_limit(10000);
    qorv_stopped_runs_new_request();
    const uint64_t before = qorv_expression_runs_stopped();
    EXPECT_EQ(slow.run(subject), PCRE_ERROR_MATCHLIMIT);
    EXPECT_EQ(slow.run(subject), PCRE_ERROR_MATCHLIMIT);
    EXPECT_EQ(quick.run("aab"), 1);
    EXPECT_EQ(qorv_expression_runs_stopped(), before + 2);
    const pcre *re = nullptr;
    const char *what = nullptr;
    ASSERT_TRUE(qorv::take_stopped_run(&re, &what));
    EXPECT_EQ(re, slow.re);
    EXPECT_STREQ(what, "test");
    EXPECT_FALSE(qorv::take_stopped_run(&re, &what)) << "one report per request and expression";
    qorv_stopped_runs_new_request();
    EXPECT_EQ(slow.run(subject), PCRE_ERROR_MATCHLIMIT);
    EXPECT_TRUE(qorv::take_stopped_run(&re, &what)) << "reported again in the next request";
    // A tighter limit stored with the expression still holds; a looser one
    // gives way to the process's limit.
    pcre_extra loose{};
    loose.flags = PCRE_EXTRA_MATCH_LIMIT;
    loose.match_limit = 1000000000;
    EXPECT_EQ(qorv::run_expression(slow.re, &loose, subject.data(),
                                   static_cast<int>(subject.size()), 0, "t"),
              PCRE_ERROR_MATCHLIMIT);
    qorv_set_expression_match_limit(0);
    EXPECT_EQ(qorv_get_expression_match_limit(), QORV_EXPRESSION_MATCH_LIMIT_DEFAULT);
    EXPECT_EQ(slow.run(repeated("a", 12, "!")), PCRE_ERROR_NOMATCH);
}
