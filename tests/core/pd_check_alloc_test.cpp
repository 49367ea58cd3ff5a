// Checks against the compiled pattern database allocate nothing: a counting
// allocator watches repeated checks of an entry that runs every scan and
// built-in test, with confirmations, suppressions and a whitelisted rule.
//
// Without sanitizers the test program replaces malloc and friends for the
// whole process, so the scanning runtime and the expression library are
// watched too. Under AddressSanitizer, which owns the allocator, the calls
// made by our own code are counted instead, through the linker's --wrap.

#include <gtest/gtest.h>

#include <cstddef>

#include "builder/pd_writer.h"
#include "core_fixture.h"
#include "qorv/pd_database.h"
#include "qorv/pd_scan.h"
#include "qorv/queue_buffer.h"
#include "tests/rules/pd_files.h"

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
using namespace qorv::builder;

constexpr uint64_t b(int n) { return uint64_t{1} << n; }

class PdCheckAllocations : public core_test_base {
 protected:
  void TearDown() override {
    qorv_pd_database_deinit();
    qorv_set_malware_directory_config(nullptr);
    core_test_base::TearDown();
  }

  // Every flag bit, every scanning database, confirmed ids with an extra
  // block, suppressions and rules that fail for different reasons before the
  // last one matches.
  static pd_database busy_db() {
    pd_database db;
    db.cond_words = 2;
    db.first_confirm_id = 60;
    db.init_cond = {b(1) | b(8) | b(9) | b(12), b(3)};
    db.scan_dbs = {{{{"e\\|", 20, 0}, {"v\\|", 60, 0}, {"wb", 61, 0}}},
                   {{{"abcde", 1, 0}}},
                   {{{"bad\\.com", 2, 0}}}};
    db.confirms = {{60, 70, "s\\|e", true, 5000, 500}, {61, 71, "wb$", false, 0, 0}};
    db.exclude_db = 1;
    db.domain_db = 2;
    pd_func f;
    f.name = "fopen";
    f.code = 'f';
    f.flags = 0xFFFF;
    f.flow_db = f.params_db = f.script_db = f.param1_db = f.param2_db = 0;
    f.suppress = {{40, {b(20)}}, {41, {0, b(50)}}};
    f.rules = {{1, 0, 0, pd_group{9, 0}, std::string("tied"), {b(20)}},
               {2, 0, 0, pd_group{0, 1}, std::nullopt, {b(20), b(60)}},
               {9, 0, 0, pd_group{0, 1}, std::nullopt, {b(20)}},  // whitelisted
               {3, 0, 0, pd_group{0, 1}, std::string("hit"), {b(20) | b(3), b(6)}}};
    pd_func start;
    start.flags = QORV_PD_F_FLOW;
    start.flow_db = 0;
    start.rules = {{6, 0, 0, pd_group{0, 1}, std::nullopt, {b(1)}}};
    db.funcs = {f, start};
    db.listed_funcs = {0};
    db.open_mode_func = 0;
    db.rinit_func = 1;
    return db;
  }

  temp_tree tree_;
  pd_test::install_dir install_;
};

TEST_F(PdCheckAllocations, RepeatedChecksAllocateNothing) {
  tree_.file("site/index.php");
  tree_.file("site/up/marked.php");
  tree_.dir("marks");
  tree_.file("marks/" + mark_name(tree_.path("site/up/marked.php")));
  qorv_set_malware_directory_config(tree_.path("marks").c_str());
  load_exclude_list(install_.root(), "/cache/");
  published_db rules(one_group_db({}));
  qb::write_whitelist_v3(tree_.path("wl"), {{"", {9}}});
  rules.read_whitelist(tree_.path("wl"));

  pd_test::write_file(install_.versioned(), build_pd_database(busy_db()));
  ASSERT_EQ(qorv_pd_database_init(), 1);
  ASSERT_NE(qorv_pd_database_scratch(), nullptr);
  static const qorv_pd_func *entry;
  entry = nullptr;
  qorv_pd_database_func_foreach(
      [](const char *, const char *, int, int, const qorv_pd_func *e) { entry = e; });
  ASSERT_NE(entry, nullptr);

  set_script(tree_.path("site/index.php").c_str());
  set_params({"up/marked.php", "wb", "http://www.bad.com/x", "abcdef"});
  qorv_queue_buffer_init(0);
  qorv_queue_buffer_add('e');
  qorv_counter_saver_set_active(1, 1);
  auto round = [&] {
    for (int i = 0; i < 20; ++i) {
      char flow[] = "s|e|v|";
      qorv_check_result res;
      qorv_pd_database_check(&res, entry, flow, 6, 1, 0, 3);
      EXPECT_EQ(res.chain_id, 3);
      qorv_check_result start{};
      EXPECT_EQ(qorv_pd_database_check_rinit(&start, 0, 3, "", 0), 1);
      EXPECT_EQ(start.chain_id, 6);
    }
  };
  round();
  allocations = 0;
  armed = true;
  round();
  armed = false;
  qorv_counter_saver_reset();
  qorv_counter_saver_set_active(0, 0);
  EXPECT_EQ(allocations, 0);
}

}  // namespace
