// The check path allocates nothing but the script-rule cache's first load of
// a key: a counting allocator watches repeated chain checks that run through
// every kind of test.
//
// Without sanitizers the test program replaces malloc and friends for the
// whole process, so the C library, every shared library and operator new
// are watched too.
// Under AddressSanitizer, which owns the allocator, the calls made by our own
// code are counted instead, through the linker's --wrap.

#include <gtest/gtest.h>

#include <cstddef>

#include "core_fixture.h"
#include "tests/support/install_tree.h"

namespace {

bool armed = false;
long allocations = 0;

void note_allocation() {
  if (armed) ++allocations;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
extern "C" {
void *__real_malloc(size_t n);
void *__real_calloc(size_t n, size_t size);
void *__real_realloc(void *p, size_t n);
void *__wrap_malloc(size_t n) {
  note_allocation();
  return __real_malloc(n);
}
void *__wrap_calloc(size_t n, size_t size) {
  note_allocation();
  return __real_calloc(n, size);
}
void *__wrap_realloc(void *p, size_t n) {
  note_allocation();
  return __real_realloc(p, n);
}
}
#else
extern "C" {
void *__libc_malloc(size_t n);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t n);
void *__libc_memalign(size_t align, size_t n);
void *malloc(size_t n) {
  note_allocation();
  return __libc_malloc(n);
}
void *calloc(size_t n, size_t size) {
  note_allocation();
  return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n) {
  note_allocation();
  return __libc_realloc(p, n);
}
void *aligned_alloc(size_t align, size_t n) {
  note_allocation();
  return __libc_memalign(align, n);
}
int posix_memalign(void **out, size_t align, size_t n) {
  note_allocation();
  *out = __libc_memalign(align, n);
  return *out == nullptr ? 12 : 0;
}
}
#endif

namespace {

using namespace core_test;

class CheckAllocations : public core_test_base {
 protected:
  void SetUp() override {
    core_test_base::SetUp();
    tree_.file("site/index.php");
    tree_.file("site/uploads/x.php");
    tree_.file("site/data/a.txt");
    tree_.dir("marks");
    tree_.file("marks/" + mark_name(tree_.path("site/up/marked.php")));
    load_exclude_list(install_.root(), "/cache/");

    // Script rules: the script's own file tries a rule that fails, the file
    // for every script holds the one that matches.
    const std::string dir = install_.path(QORV_SCRIPT_RULES_DIR);
    std::filesystem::create_directories(dir);
    script_ = tree_.path("site/index.php");
    qb::write_script_map({{script_, "own"}, {"*", "all"}}, dir + "autorules.slist");
    qb::write_script_rules({flow_rule(500, "never")}, dir + "own.srule");
    qb::write_script_rules({flow_rule(501, "[sS]\\|")}, dir + "all.srule");
    qorv_load_script_rules();

    qb::write_whitelist_v3(tree_.path("wl"), {{script_, {9}}, {"", {8}}});
  }

  // A database whose rules run every test and none of which matches the
  // flow "s|e|" with the parameters set below.
  static qb::database busy_db(bool with_danger_rules) {
    std::vector<qb::rule> rules;
    qb::rule a = flow_rule(1, "[sS]\\|e", true);
    a.funcs_only = 1;
    a.funcs = std::vector<std::string>{"fopen", "include"};
    a.param_match = qb::text_matcher::expression("\\.txt$");
    a.param0_filter = qb::text_matcher::literal("data");
    a.param1_filter = qb::text_matcher::expression("^w");
    a.param_suffix = ".txt";
    a.script_kind = 1;
    a.script_text = ".php";
    a.flags = 1;
    a.mark_mode = 2;
    a.fps.items = {{"index.php", {fp_entry("[sS]\\|e"), fp_start_entry()}}};
    rules.push_back(a);
    qb::rule b = a;
    b.id = 2;
    b.flags = 4;
    b.param_paths_only = 1;
    b.param_paths = {"a.txt"};
    b.fps.items.clear();
    rules.push_back(b);
    // Rule a marked the flow: the later rules see "S|e|".
    qb::rule c = flow_rule(3, "[sS]\\|");
    c.rule_type = 2;
    c.param_paths_only = 1;
    c.param_paths = {"nomatch.zz"};
    rules.push_back(c);
    qb::rule d = flow_rule(4, "[sS]");
    d.mail_heuristic = 1;
    rules.push_back(d);
    qb::rule e = flow_rule(8, "[sS]");  // whitelisted for every script
    rules.push_back(e);
    if (with_danger_rules) {
      qb::rule f = flow_rule(5, "[sS]");
      f.rule_type = 1;
      f.param_paths_only = 1;
      f.param_paths = {"nomatch.zz"};
      rules.push_back(f);
    }
    qb::rule start = first_char_rule(6, 'z');
    start.flags = QORV_RULE_FLAG_RINIT;
    rules.push_back(start);
    qb::database db = one_group_db(rules);
    db.targets = {"/uploads"};
    db.default_fp_list.items = {{"***", {fp_entry("q")}}, {"index.php", {fp_entry("x")}}};
    return db;
  }

  // Runs the same checks as a request would, many times; returns the
  // allocations counted while they ran (after a first, unwatched round).
  long watch(bool with_danger_rules) {
    if (with_danger_rules) qorv_set_malware_directory_config(tree_.path("marks").c_str());
    published_db db(busy_db(with_danger_rules));
    db.read_whitelist(tree_.path("wl"));
    set_script(script_.c_str());
    set_params({"data/a.txt", "wb", "uploads/x.php", "up/marked.php"});
    qorv_counter_saver_set_active(1, 1);
    auto round = [&] {
      for (int i = 0; i < 20; ++i) {
        const qorv_check_result res = check("s|e|", "fopen", 3, 0, 1);
        EXPECT_EQ(res.chain_id, 501);
        qorv_check_result start;
        qorv_check_chain_rinit(&start, 1, 0, 3, script_.c_str());
        EXPECT_EQ(start.chain_id, 6);
      }
    };
    round();
    allocations = 0;
    armed = true;
    round();
    armed = false;
    return allocations;
  }

  temp_tree tree_;
  qorv_test::install_tree install_;
  std::string script_;
};

TEST_F(CheckAllocations, FirstLoadOfAScriptRuleFileAllocates) {
  published_db db(one_group_db({}));
  std::string script = script_;
  set_script(script.c_str());
  armed = true;
  allocations = 0;
  EXPECT_EQ(check("s|").chain_id, 501);
  const long first = allocations;
  allocations = 0;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(check("s|").chain_id, 501);
  armed = false;
  EXPECT_GT(first, 0);
  EXPECT_EQ(allocations, 0);
}

TEST_F(CheckAllocations, RepeatedChecksAllocateNothing) {
  EXPECT_EQ(watch(false), 0);
}

// With a malware directory configured every check also looks for danger
// marks; their digest runs in a stack context.
TEST_F(CheckAllocations, DangerMarkChecksAllocateNothing) {
  EXPECT_EQ(watch(true), 0);
}

}  // namespace
