// Script rules: script map loading, the rule file cache with its quick
// slots, the recognizer and the door checks of rule files.

#include "qorv/script_rules.h"

#include <gtest/gtest.h>

#include "core/rule_file_check.h"
#include "core_fixture.h"
#include "tests/support/install_tree.h"

namespace {

using namespace core_test;

class ScriptRules : public core_test_base {
 protected:
  std::string dir(const std::string &name = "") const {
    return install_.path(std::string(QORV_SCRIPT_RULES_DIR) + name);
  }
  void SetUp() override {
    core_test_base::SetUp();
    std::filesystem::create_directories(dir());
  }
  void write_map(const std::vector<std::pair<std::string, std::string>> &entries,
                 bool mapped = false) {
    qb::write_script_map(entries, dir("autorules.slist"),
                         mapped ? std::optional<std::string>(dir("autorules.slistdump"))
                                : std::nullopt);
  }
  void write_rules(const std::string &base, const std::vector<qb::rule> &rules) {
    qb::write_script_rules(rules, dir(base + ".srule"));
  }
  // Sets the current script from a buffer of our own, so that the raw
  // pointer is under the test's control.
  void use_script(std::string &buf) { qorv_set_cur_php_fname(buf.c_str(), nullptr, 1); }
  const qorv_rule *recognize(const std::string &flow, const char *func = "f") {
    std::string buf = flow;
    return qorv_script_default_recognizer(func, buf.data(), buf.size());
  }
  static uint64_t id_of(const qorv_rule *r) { return r == nullptr ? 0 : r->id; }

  qorv_test::install_tree install_;
};

TEST_F(ScriptRules, NoScriptMap) {
  qorv_load_script_rules();
  EXPECT_EQ(qorv_script_rules.map, nullptr);
  std::string script = "/s/a.php";
  use_script(script);
  EXPECT_EQ(recognize("x|"), nullptr);
  EXPECT_EQ(qorv_get_script_rules("*", script.c_str()), nullptr);
}

TEST_F(ScriptRules, OwnRulesBeforeRulesForEveryScript) {
  write_map({{"/s/a.php", "a"}, {"*", "all"}});
  write_rules("a", {first_char_rule(1, 'x')});
  write_rules("all", {first_char_rule(2, 'x'), first_char_rule(3, 'y')});
  qorv_load_script_rules();
  ASSERT_NE(qorv_script_rules.map, nullptr);
  qorv_counter_saver_set_active(1, 1);
  std::string a = "/s/a.php", b = "/s/b.php";
  struct row {
    const char *name;
    std::string *script;
    const char *flow;
    uint64_t id;
    std::vector<uint32_t> timed;
  };
  const row rows[] = {
      {"own rule first", &a, "x|", 1, {1}},
      {"then the rules for every script", &a, "y|", 3, {1, 2, 3}},
      {"script without rules of its own", &b, "x|", 2, {2}},
      {"nothing", &b, "z|", 0, {2, 3}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    use_script(*r.script);
    qorv_counter_saver_reset();
    EXPECT_EQ(id_of(recognize(r.flow)), r.id);
    EXPECT_EQ(timed_ids(), r.timed);
  }
  set_script(nullptr);
  EXPECT_EQ(recognize("x|"), nullptr) << "no current script: not even the rules for every script";
}

TEST_F(ScriptRules, ChainCheckFallsBackToScriptRules) {
  write_map({{"*", "all"}});
  qb::rule r = first_char_rule(130000, 'x');
  r.action_mode = 1;
  r.info = 99;
  write_rules("all", {r});
  qorv_load_script_rules();
  published_db db(one_group_db({first_char_rule(5, 'y')}));
  std::string s = "/s/a.php";
  use_script(s);
  expect_verdict(check("x|"), {1, 5, 130000, 1, "Internal recognizer", 99});
  expect_verdict(check("y|"), {1, 4, 5, 0, "Common recognizer"});
  expect_verdict(check("z|"), {0, 0, 0, 0, nullptr});
  // Script rules are not filtered by level or by the request-start bit.
  expect_verdict(check("x|", "f", 0, 1000), {1, 5, 130000, 1, "Internal recognizer", 99});
}

TEST_F(ScriptRules, MissingFileIsCachedUntilReset) {
  write_map({{"/s/m.php", "m"}, {"/s/n.php", "n"}});
  qorv_load_script_rules();
  std::string m = "/s/m.php";
  use_script(m);
  EXPECT_EQ(recognize("x|"), nullptr);
  write_rules("m", {first_char_rule(7, 'x')});
  EXPECT_EQ(recognize("x|"), nullptr) << "same raw pointer: quick slot";
  std::string m2 = m;  // same text, another pointer: the cache answers
  use_script(m2);
  EXPECT_EQ(recognize("x|"), nullptr);
  qorv_reset_script_rules();
  EXPECT_EQ(id_of(recognize("x|")), 7u) << "found after the reset";
}

TEST_F(ScriptRules, QuickSlotComparesPointers) {
  write_map({{"/s/a.php", "a"}, {"/s/b.php", "b"}, {"*", "all"}});
  write_rules("a", {first_char_rule(1, 'x')});
  write_rules("b", {first_char_rule(2, 'x')});
  write_rules("all", {first_char_rule(3, 'x')});
  qorv_load_script_rules();
  const char *raw = "raw name";
  qorv_script_rule_file *a = qorv_get_script_rules("/s/a.php", raw);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->first_rule->id, 1u);
  EXPECT_EQ(qorv_get_script_rules("/s/b.php", raw), a) << "same pointer, other key";
  qorv_script_rule_file *all = qorv_get_script_rules("*", raw);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->first_rule->id, 3u) << "the * slot is separate";
  const char *raw2 = "other raw";
  qorv_script_rule_file *b = qorv_get_script_rules("/s/b.php", raw2);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->first_rule->id, 2u);
  EXPECT_EQ(qorv_get_script_rules("/s/a.php", raw2 + 1), a) << "cached record reused";
  EXPECT_EQ(qorv_get_script_rules("/s/a.php", nullptr), nullptr);
}

TEST_F(ScriptRules, MappedFormFirst) {
  write_map({{"/s/a.php", "a"}, {"/s/b.php", "b"}, {"/s/c.php", "c"}});
  // a: both forms, the mapped one wins.
  qb::write_script_rules({first_char_rule(10, 'x')}, dir("a.tmp"), dir("a.sruledump"));
  write_rules("a", {first_char_rule(20, 'x')});
  // b: a mapped form whose pointer 0 is null, beside a valid relocatable one.
  qb::write_script_rules({}, dir("b.tmp"), dir("b.sruledump"));
  write_rules("b", {first_char_rule(30, 'x')});
  // c: a corrupt relocatable form only.
  qb::write_file(dir("c.srule"), "not a dump at all");
  qorv_load_script_rules();
  struct row {
    std::string script;
    uint64_t id;
  };
  row rows[] = {{"/s/a.php", 10}, {"/s/b.php", 30}, {"/s/c.php", 0}};
  for (row &r : rows) {
    SCOPED_TRACE(r.script);
    use_script(r.script);
    EXPECT_EQ(id_of(recognize("x|")), r.id);
  }
}

TEST_F(ScriptRules, ScriptMapForms) {
  write_rules("a", {first_char_rule(1, 'x')});
  write_rules("b", {first_char_rule(2, 'x')});
  std::string s = "/s/a.php";
  // Relocatable form alone.
  write_map({{"/s/a.php", "a"}});
  qorv_load_script_rules();
  EXPECT_EQ(qorv_script_rules.map_release, &free);
  use_script(s);
  EXPECT_EQ(id_of(recognize("x|")), 1u);
  qorv_script_rule_file *file = qorv_get_script_rules("/s/a.php", s.c_str());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->release, &free);
  // A later load without any map file keeps the map in use.
  std::filesystem::remove(dir("autorules.slist"));
  qorv_load_script_rules();
  ASSERT_NE(qorv_script_rules.map, nullptr);
  // A new relocatable map replaces it.
  write_map({{"/s/a.php", "b"}});
  qorv_free_script_rules_map();
  qorv_reset_script_rules();
  qorv_load_script_rules();
  std::string s2 = s;
  use_script(s2);
  EXPECT_EQ(id_of(recognize("x|")), 2u);
  // Both forms: the mapped one is used.
  qorv_free_script_rules_map();
  qorv_reset_script_rules();
  qb::write_script_map({{"/s/a.php", "a"}}, dir("m.tmp"), dir("autorules.slistdump"));
  qorv_load_script_rules();
  ASSERT_NE(qorv_script_rules.map, nullptr);
  EXPECT_EQ(qorv_script_rules.map_release, &mmapdumpfile_free);
  std::string s3 = s;
  use_script(s3);
  EXPECT_EQ(id_of(recognize("x|")), 1u);
  qorv_free_script_rules_map();
  EXPECT_EQ(qorv_script_rules.map, nullptr);
  EXPECT_EQ(qorv_script_rules.map_region, nullptr);
}

TEST_F(ScriptRules, LongBaseNameIsNoFile) {
  // A base name that does not fit a path is never cut into another name.
  const std::string base(5000, 'b');
  write_map({{"/s/a.php", base}});
  qorv_load_script_rules();
  std::string s = "/s/a.php";
  use_script(s);
  EXPECT_EQ(recognize("x|"), nullptr);
}

// Door checks of rule files, on regions built in memory and then damaged.
TEST(RuleFileCheck, SoundAndDamagedFiles) {
  qb::rule full = flow_rule(1, "a(b)c", true);
  full.param_match = qb::text_matcher::literal("/tmp");
  full.param0_filter = qb::text_matcher::expression("x+");
  full.param_suffix = ".php";
  full.script_kind = 2;
  full.script_re = qb::regex{"wp-", 0, false};
  full.funcs = std::vector<std::string>{"system"};
  full.param_paths = {".php", ".inc"};
  full.fps.items = {{"/a.php", {fp_entry("e"), fp_start_entry()}}, {"***", {fp_entry("k")}}};
  full.prefix = "ab";
  qb::rule second = first_char_rule(2, 'x');

  struct row {
    const char *name;
    void (*damage)(qorv_rule *first, brp_region *region);
    bool sound;
  };
  const row rows[] = {
      {"as built", [](qorv_rule *, brp_region *) {}, true},
      {"text outside the region",
       [](qorv_rule *r, brp_region *) { r->param_suffix = reinterpret_cast<const char *>(8); },
       false},
      {"literal running past the region",
       [](qorv_rule *r, brp_region *g) {
         r->param_match.text_len = static_cast<int32_t>(brp_get_region_size(g));
       },
       false},
      {"chain with a cycle", [](qorv_rule *r, brp_region *) { r->next->next = r; }, false},
      {"rule outside the region",
       [](qorv_rule *r, brp_region *) { r->next = reinterpret_cast<qorv_rule *>(0x1000); }, false},
      {"pattern that is no compiled pattern",
       [](qorv_rule *r, brp_region *) { r->flow.re = reinterpret_cast<pcre *>(r); }, false},
      {"study block asking for machine code",
       [](qorv_rule *r, brp_region *) { r->flow.re_extra->flags |= PCRE_EXTRA_EXECUTABLE_JIT; },
       false},
      {"absent pattern is not followed",
       [](qorv_rule *r, brp_region *) {
         r->script_re_size = 0;
         r->script_re = reinterpret_cast<pcre *>(8);
       },
       true},
      {"false-positive chain outside the region",
       [](qorv_rule *r, brp_region *) { r->fp_list.lists[0]->next = reinterpret_cast<qorv_rule *>(16); },
       false},
      {"function map outside the region",
       [](qorv_rule *r, brp_region *) { r->funcs->table.buckets = reinterpret_cast<map_node **>(8); },
       false},
      {"suffix set with an item outside",
       [](qorv_rule *r, brp_region *) {
         const_cast<char **>(r->param_paths.items)[0] = reinterpret_cast<char *>(8);
       },
       false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    qb::built_region built = qb::build_script_rules({full, second});
    qorv_rule *first = built.first_rule();
    ASSERT_NE(first, nullptr);
    r.damage(first, built.region());
    EXPECT_EQ(qorv::rule_file_sound(built.region(), first), r.sound);
  }
}

TEST(RuleFileCheck, ScriptMap) {
  qb::built_region built = qb::build_script_map({{"/s/a.php", "a"}, {"*", "all"}});
  EXPECT_TRUE(qorv::script_map_sound(built.region(), built.script_map()));
  // A value pointing outside the region.
  map_ptr_t *map = built.script_map();
  void **value = static_cast<void **>(map_get_(&map->table, "*"));
  ASSERT_NE(value, nullptr);
  *value = reinterpret_cast<void *>(8);
  EXPECT_FALSE(qorv::script_map_sound(built.region(), map));
}

}  // namespace
