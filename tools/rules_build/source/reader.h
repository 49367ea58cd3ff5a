// The parts of the rules source reader (source.h) that its files share: the
// value reader, which reads one YAML value of an expected kind and throws a
// bad_item naming its place when it is not, and what the readers of the
// items built of those values (chains, matchers, rules, cases, whitelists)
// need from each other.
//
// Each top-level key of a source has its own reader (keys.h); they all read
// through one `reader`, which records every problem as one line, so that a
// bad item is reported and reading goes on with the next.
#pragma once

#include "tools/rules_build/source.h"
#include "tools/rules_build/yaml_value.h"

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <climits>
#include <initializer_list>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qorv::rules_build::source {

namespace b = qorv::builder;

inline constexpr const char *any_calls = "...";
inline constexpr const char *any_code = "(?:[^|]\\|)*";
inline constexpr int64_t max_rule_id = INT32_MAX;

// PHP compares the names of functions, classes and methods without regard to
// ASCII case, and the extension reports them in lower case: the databases
// hold them so, and every name of a source is compared so.
std::string php_name_key(std::string s);

// A base name for files inside the installation directory.
bool safe_file_name(const std::string &s);

// A problem with one item; caught where the item is read so that reading goes on.
struct bad_item {
    YAML::Mark mark;
    std::string where;
    std::string what;
};

// Names and codes of both dictionaries, for chain translation.
struct dictionary {
    std::vector<std::pair<std::string, char>> code_of;
    std::string codes;
};

class reader {
public:
    explicit reader(std::vector<std::string> &errors) : errors_(errors) {}

    void report(const std::string &file, const YAML::Mark &m, const std::string &where,
                const std::string &what);
    void report(const bad_item &e) { report(file_, e.mark, e.where, e.what); }
    bool failed() const { return !errors_.empty(); }

    std::vector<std::string> &errors_;
    std::string file_;                  // the source being read
    const dictionary *dict_ = nullptr;  // set once both dictionaries are read
    // Rule ids named by whitelists, checked once every rule is known.
    struct wl_ref {
        std::string file;
        YAML::Mark mark;
        std::string where;
        uint32_t id;
    };
    std::vector<wl_ref> wl_refs_;
    // Ids of every rule read, including rules with a problem of their own.
    std::set<uint64_t> ids_seen_;
    // Rules whose slow expressions are built anyway (allow_slow: true).
    std::set<uint64_t> allow_slow_;

    // --- value readers; each throws bad_item ---

    [[noreturn]] void fail(const YAML::Node &n, const std::string &where, const std::string &what);
    void expect_kind(const YAML::Node &n, const std::string &where, value_kind want);
    // Checks a mapping's keys: each known, none twice.
    void check_keys(const YAML::Node &n, const std::string &where,
                    std::initializer_list<const char *> known)
    {
        check_keys(n, where, known.begin(), known.size());
    }
    void check_keys(const YAML::Node &n, const std::string &where, const char *const *known,
                    size_t count);
    std::string text(const YAML::Node &n, const std::string &where, bool allow_empty = true);
    int64_t integer(const YAML::Node &n, const std::string &where, int64_t lo, int64_t hi);
    bool boolean(const YAML::Node &n, const std::string &where);
    std::vector<std::string> texts(const YAML::Node &n, const std::string &where,
                                   bool allow_empty = true);
    std::string choice(const YAML::Node &n, const std::string &where,
                       std::initializer_list<const char *> values);
    // An expression: compiled here for the message and offset of a bad one.
    std::string expression(const YAML::Node &n, const std::string &where);
    // {prefix: TEXT} or {pattern: EXPRESSION}.
    b::text_matcher matcher(const YAML::Node &n, const std::string &where);
};

// Runs `f`, reporting the bad_item it throws: the item is left out and
// reading goes on.
template <typename F>
void guarded(reader &rd, F &&f)
{
    try {
        f();
    } catch (const bad_item &e) {
        rd.report(e);
    }
}

// Reads the list `n` of the key `key` item by item: `item(node, "KEY[i]")`
// for each, a bad item reported and the next one read.
template <typename F>
void for_each_item(reader &rd, const YAML::Node &n, const std::string &key, F &&item)
{
    guarded(rd, [&] { rd.expect_kind(n, key, value_kind::list); });
    for (size_t i = 0; n.IsSequence() && i < n.size(); ++i) {
        const std::string at = key + "[" + std::to_string(i) + "]";
        guarded(rd, [&] { item(n[i], at); });
    }
}

// --- readers of composite items (chains.cpp, rules.cpp, cases.cpp, lists.cpp, whitelists.cpp) ---

// A list of function names, oldest first, with "..." between any two, as
// the expression over the flow; `shown` receives the chain as one text.
// A step is a name, or {name: NAME, from_request: true} for a call that
// held a request value; `newest_from_request` marks the newest call.
std::string read_chain(reader &rd, const YAML::Node &n, const std::string &where,
                       std::string *shown, bool newest_from_request = false);

// A case's flow, given as codes ("e|b|") or as function names, oldest first.
std::string read_case_flow(reader &rd, const YAML::Node &n, const std::string &where);

// A rule; chain translations are noted in `chains`, its cases appended to `tests`.
b::rule read_rule(reader &rd, const YAML::Node &n, const std::string &where,
                  std::vector<chain_note> &chains, std::vector<test_case> &tests);

// A test case; `rule_id` non-zero for a rule's own case (expect may then be left out).
test_case read_case(reader &rd, const YAML::Node &n, const std::string &where,
                    const std::string &label, uint64_t rule_id);

// False-positive items: script suffix and its entries.
b::fp_list read_fp_list(reader &rd, const YAML::Node &n, const std::string &where);

// A whitelist (with `named`, an application's, which also has a name).
whitelist_file read_whitelist(reader &rd, const YAML::Node &n, const std::string &where,
                              bool named);

} // namespace qorv::rules_build::source
