// The value reader of the rules source reader: one YAML value of an expected
// kind, or a bad_item naming its place.
#include "tools/rules_build/source/reader.h"

#include "tools/rules_build/bounded_read.h"

#include <pcre.h>

#include <cerrno>
#include <cstdlib>

namespace qorv::rules_build {

// Turns YAML nodes into checked C++ values. Each reader method first has expect_kind or check_keys
// settle the node's kind, then tests the content, and leaves through fail, which throws a bad_item
// with the node's mark, at the first problem. So a returned value has passed its checks. report is
// the other way out: it adds a line to errors_ and lets the caller go on.
std::string place::text() const
{
    return file + ":" + std::to_string(line) + ":" + std::to_string(column);
}

} // namespace qorv::rules_build

namespace qorv::rules_build::source {

// Lowers ASCII letters only, whatever the locale, since PHP function names ignore case:
// "MySQL_Query" becomes "mysql_query", and bytes above 127 stay as they are.
std::string php_name_key(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Only the whole names "." and ".." are refused, so "a..b" passes. A NUL would cut the name short
// wherever it is used as a C string.
bool safe_file_name(const std::string &s)
{
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
           s.find('\0') == std::string::npos;
}

void reader::report(const std::string &file, const YAML::Mark &m, const std::string &where,
                    const std::string &what)
{
    // YAML marks count from 0, places from 1.
    place p{file, m.line + 1, m.column + 1};
    errors_.push_back(p.text() + ": " + cut_message(where, 120) + ": " + cut_message(what));
}

// Does not return, which is why choice and matcher can end on it without a value.
void reader::fail(const YAML::Node &n, const std::string &where, const std::string &what)
{
    throw bad_item{n.Mark(), where, what};
}

void reader::expect_kind(const YAML::Node &n, const std::string &where, value_kind want)
{
    value_kind k = kind_of(n);
    if (k != want)
        fail(n, where, std::string("expected ") + kind_name(want) + ", found " + kind_name(k));
}

// Refuses unknown and repeated keys; whether a required key is there is left to the caller.
void reader::check_keys(const YAML::Node &n, const std::string &where, const char *const *known,
                        size_t count)
{
    expect_kind(n, where, value_kind::mapping);
    std::set<std::string> seen;
    // Walks the pairs themselves, because a lookup by name would show just one of two equal keys.
    for (auto it = n.begin(); it != n.end(); ++it) {
        const YAML::Node k = it->first;
        if (kind_of(k) != value_kind::text)
            fail(k, where, "a key must be a text");
        const std::string &key = k.Scalar();
        bool ok = false;
        for (size_t i = 0; i < count; ++i)
            ok = ok || key == known[i];
        if (!ok)
            fail(k, where, "unknown key \"" + key + "\"");
        if (!seen.insert(key).second)
            fail(k, where, "key \"" + key + "\" given twice");
    }
}

std::string reader::text(const YAML::Node &n, const std::string &where, bool allow_empty)
{
    expect_kind(n, where, value_kind::text);
    if (!allow_empty && n.Scalar().empty())
        fail(n, where, "must not be empty");
    return n.Scalar();
}

int64_t reader::integer(const YAML::Node &n, const std::string &where, int64_t lo, int64_t hi)
{
    expect_kind(n, where, value_kind::integer);
    // strtoll sets errno on overflow but does not clear it on success. An overflowing number comes
    // back clamped to the largest or smallest value, which could lie within lo and hi, so ERANGE
    // is tested as well.
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(n.Scalar().c_str(), &end, 10);
    if (errno == ERANGE || v < lo || v > hi)
        fail(n, where, "must be from " + std::to_string(lo) + " to " + std::to_string(hi));
    return v;
}

bool reader::boolean(const YAML::Node &n, const std::string &where)
{
    expect_kind(n, where, value_kind::boolean);
    // The first letter decides, so "true", "True" and "TRUE" all give true.
    const char c = n.Scalar()[0];
    return c == 't' || c == 'T';
}

// allow_empty concerns the items; an empty list is accepted and gives an empty vector.
std::vector<std::string> reader::texts(const YAML::Node &n, const std::string &where,
                                       bool allow_empty)
{
    expect_kind(n, where, value_kind::list);
    std::vector<std::string> out;
    for (size_t i = 0; i < n.size(); ++i)
        out.push_back(text(n[i], where + "[" + std::to_string(i) + "]", allow_empty));
    return out;
}

std::string reader::choice(const YAML::Node &n, const std::string &where,
                           std::initializer_list<const char *> values)
{
    std::string s = text(n, where);
    std::string all;
    for (const char *v : values) {
        if (s == v)
            return s;
        // Collects the choices for the message, as in "a, b"; the comparison above is exact, case
        // included.
        all += std::string(all.empty() ? "" : ", ") + v;
    }
    fail(n, where, "\"" + s + "\" is none of " + all);
}

std::string reader::expression(const YAML::Node &n, const std::string &where)
{
    std::string src = text(n, where, false);
    const char *msg = nullptr;
    int off = 0;
    // Compiled only to prove that it can be; the caller gets the source text.
    pcre *re = pcre_compile(src.c_str(), 0, &msg, &off, nullptr);
    if (re == nullptr)
        fail(n, where,
             "expression does not compile: " + std::string(msg ? msg : "?") + " at offset " +
                 std::to_string(off));
    pcre_free(re);
    // pcre_compile stops at the first NUL, so a text holding one may have compiled by its
    // beginning alone.
    if (src.find('\0') != std::string::npos)
        fail(n, where, "expression holds a NUL byte");
    return src;
}

// Exactly one of the two keys must be given. A prefix is taken literally, while a pattern must
// first pass expression.
b::text_matcher reader::matcher(const YAML::Node &n, const std::string &where)
{
    check_keys(n, where, {"prefix", "pattern"});
    if (n["prefix"] && n["pattern"])
        fail(n, where, "give either prefix or pattern");
    if (n["prefix"])
        return b::text_matcher::literal(text(n["prefix"], where + ".prefix", false));
    if (n["pattern"])
        return b::text_matcher::expression(expression(n["pattern"], where + ".pattern"));
    fail(n, where, "give prefix or pattern");
}

} // namespace qorv::rules_build::source
