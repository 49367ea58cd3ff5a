// Shared fixtures of the recognizer tests: a rules database built in memory
// and published as the loader would, the request state (current script,
// parameters), a small file tree in a temporary directory, and rule makers.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "builder/rules_writer.h"
#include "builder/whitelist_writer.h"
#include "qorv/check.h"
#include "qorv/counters.h"
#include "qorv/current_script.h"
#include "qorv/danger_marks.h"
#include "qorv/exclude_list.h"
#include "qorv/func_params.h"
#include "qorv/rules_layout.h"
#include "qorv/script_rules.h"
#include "qorv/whitelist.h"
#include "shared-storage/in_place.h"
#include "tests/support/temp_dir.h"

namespace core_test {

namespace qb = qorv::builder;

// A database built in memory and published through qorv_loaded_root, as a
// load does; withdrawn (whitelist map released too) when it goes.
class published_db {
public:
    explicit published_db(const qb::database &db, qb::placement where = qb::placement::aligned)
        : region_(qb::build_rules_database(db, where))
    {
        // What a load does: the door check, then publishing the root.
        EXPECT_EQ(
            qorv_rules_check_database(region_.database_root(), region_.region(), region_.size()),
            1);
        qorv_loaded_root.global_data = region_.database_root();
        qorv_loaded_root_cache_members();
    }
    ~published_db()
    {
        if (qorv_global_data *root = qorv_loaded_root.global_data)
            qorv_free_rules_whitelist(QORV_AT(root, rules_whitelist));
        qorv_loaded_root_clear();
    }
    published_db(const published_db &) = delete;
    published_db &operator=(const published_db &) = delete;

    qorv_global_data *root() const { return region_.database_root(); }
    // Reads a whitelist file into the root's map, as a load does.
    void read_whitelist(const std::string &path) const
    {
        qorv_read_whitelist_from_file(QORV_AT(root(), rules_whitelist), path.c_str());
    }

private:
    qb::built_region region_;
};

// Makes `name` the current script (looked up in the loaded whitelist);
// null clears it.
inline void set_script(const char *name)
{
    qorv_set_cur_php_fname(name, nullptr, 1);
}

// Replaces the call's parameters.
inline void set_params(std::initializer_list<std::string> values)
{
    qorv_free_func_params_new();
    for (const std::string &v : values)
        qorv_add_func_param_new(v.c_str(), v.size());
}
inline void set_params(const std::vector<std::string> &values)
{
    qorv_free_func_params_new();
    for (const std::string &v : values)
        qorv_add_func_param_new(v.c_str(), v.size());
}

// Clears every piece of process-wide request state the recognizers read.
inline void clear_request_state()
{
    qorv_free_func_params_new();
    qorv_set_cur_php_fname(nullptr, nullptr, 1);
    qorv_rce_logger_mode = 0;
    qorv_counter_saver_set_active(1, 1);
    qorv_counter_saver_reset();
    qorv_counter_saver_set_active(0, 0);
    qorv_set_malware_directory_config(nullptr);
    qorv_free_exclude_list();
    qorv_set_exclude_list_opt(1);
    qorv_reset_script_rules();
    qorv_free_script_rules_map();
}

// Base of the tests: request state cleared before and after each test.
class core_test_base : public ::testing::Test {
protected:
    void SetUp() override { clear_request_state(); }
    void TearDown() override { clear_request_state(); }
};

// A temporary directory removed at the end (real path, no symbolic links),
// with makers of folders and files below it.
class temp_tree : public qorv_test::temp_dir {
public:
    temp_tree() : temp_dir("qorv-core") {}

    void dir(const std::string &relative) const
    {
        std::filesystem::create_directories(path(relative));
    }
    void file(const std::string &relative, const std::string &content = "x") const
    {
        std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
        std::ofstream(path(relative), std::ios::binary) << content;
    }
};

// Writes the exclude-list file of the installation directory `install_root`
// with an expression and loads it. Each call stamps the file one second
// later than the one before, so that it is always taken as newer.
inline void load_exclude_list(const std::string &install_root, const std::string &re)
{
    static time_t stamp = 2000000000;
    const std::string path = install_root + "/pd-combined-compiled";
    qb::write_exclude_list(path, re);
    ++stamp;
    const struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    qorv_load_exclude_list(nullptr);
    ASSERT_NE(qorv_exclude_list.pattern, nullptr);
}

// Mark name of a path: lowercase hexadecimal SHA-256 of its bytes.
inline std::string mark_name(const std::string &path)
{
    char hex[64];
    qorv_make_sha256_ex(path.data(), path.size(), hex);
    return std::string(hex, sizeof hex);
}

// Rule makers. Every maker gives a plain chain rule that matches any call
// whose flow passes its flow test.
inline qb::rule first_char_rule(uint64_t id, char c)
{
    qb::rule r;
    r.id = id;
    r.flow_kind = 2;
    r.first_char = c;
    r.level = 100;
    return r;
}
inline qb::rule flow_rule(uint64_t id, const std::string &re, bool study = false)
{
    qb::rule r;
    r.id = id;
    r.flow_kind = 0;
    r.flow.re = qb::regex{re, 0, study};
    r.level = 100;
    return r;
}
inline qb::rule prefix_rule(uint64_t id, const std::string &prefix)
{
    qb::rule r;
    r.id = id;
    r.flow_kind = 1;
    r.prefix = prefix;
    r.level = 100;
    return r;
}

// A false-positive entry matching flows that begin like `re` (text "x"), or a
// request-start entry (text beginning with "A", no pattern).
inline qb::rule fp_entry(const std::string &re)
{
    qb::rule e;
    e.flow.text = "x";
    e.flow.re = qb::regex{re, 0, false};
    return e;
}
inline qb::rule fp_start_entry()
{
    qb::rule e;
    e.flow.text = "A";
    return e;
}

// A database whose one group serves every call and holds `rules` in order.
inline qb::database one_group_db(std::vector<qb::rule> rules)
{
    qb::database db;
    db.rules = std::move(rules);
    qb::group g;
    g.name = "all";
    g.is_group = 1;
    for (size_t i = 0; i < db.rules.size(); ++i)
        g.rules.push_back(i);
    db.groups.push_back(g);
    return db;
}

// A whole verdict, for comparisons that name every field.
struct verdict {
    int32_t result;
    int32_t recognizer;
    int32_t chain_id;
    int32_t action;
    const char *message; // null or the expected text
    uint64_t rule_info = 0;
};

inline void expect_verdict(const qorv_check_result &got, const verdict &want)
{
    EXPECT_EQ(got.result, want.result);
    EXPECT_EQ(got.recognizer, want.recognizer);
    EXPECT_EQ(got.chain_id, want.chain_id);
    EXPECT_EQ(got.reserved, 0);
    EXPECT_EQ(got.action, want.action);
    EXPECT_EQ(got.rule_info, want.rule_info);
    if (want.message == nullptr)
        EXPECT_EQ(got.message, nullptr);
    else
        EXPECT_STREQ(got.message, want.message);
}

// Runs qorv_check_chain on a copy of `flow`; returns the verdict.
inline qorv_check_result check(const std::string &flow, const char *func = "f", int32_t func_id = 0,
                               int32_t level = 0, int log_all = 0,
                               std::string *flow_after = nullptr)
{
    std::string buf = flow;
    qorv_check_result res;
    std::memset(&res, 0x5A, sizeof res);
    qorv_check_chain(nullptr, &res, log_all, func, buf.data(), buf.size(), level, func_id);
    if (flow_after != nullptr)
        *flow_after = buf;
    return res;
}

// Ids recorded by the rule timing counters, in first-recorded order.
inline std::vector<uint32_t> timed_ids()
{
    std::vector<uint32_t> ids;
    int pos = 0;
    while (const qorv_rule_counter *c = qorv_counter_saver_iterate(&pos))
        ids.push_back(c->rule_id);
    return ids;
}

} // namespace core_test
