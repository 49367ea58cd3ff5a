// Chains of function names: their translation into the expression over the
// flow and back, the marked form of a code, and the readers of a rule's
// chain and of a case's flow given as names.
#include "tools/rules_build/source/reader.h"

#include "qorv/queue_buffer.h"

#include <pcre.h>

#include <cctype>
#include <stdexcept>

namespace qorv::rules_build {

using source::any_calls;
using source::any_code;
using source::php_name_key;

std::optional<char> marked_code(char code, const std::string &codes_in_use, std::string &why)
{
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(code)));
    if (upper == code || !std::islower(static_cast<unsigned char>(code))) {
        why = std::string("code \"") + code +
              "\" has no marked form (only a lower-case letter code can be marked)";
        return std::nullopt;
    }
    if (codes_in_use.find(upper) != std::string::npos) {
        why = std::string("the marked form \"") + upper + "\" of code \"" + code +
              "\" is another code of the dictionaries";
        return std::nullopt;
    }
    return upper;
}

std::string chain_expression(const std::vector<std::string> &chain,
                             const std::vector<std::pair<std::string, char>> &code_of,
                             const std::string &codes_in_use,
                             const std::vector<bool> *from_request)
{
    // Newest call first: walk the chain backwards.
    std::string expr;
    bool gap = false; // "..." seen since the last name
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const bool marked =
            from_request != nullptr && (*from_request)[size_t(chain.rend() - it) - 1];
        if (*it == any_calls) {
            gap = true;
            continue;
        }
        char code = 0;
        for (const auto &[name, c] : code_of)
            if (name == php_name_key(*it))
                code = c;
        if (code == 0)
            throw std::invalid_argument("function \"" + *it +
                                        "\" is not in the function dictionary");
        if (gap)
            expr += any_code;
        gap = false;
        const unsigned char uc = static_cast<unsigned char>(code);
        const char upper = static_cast<char>(std::toupper(uc));
        // Appended piece by piece: GCC 12 at -O3 reports a false overlap
        // (-Wrestrict) for a literal + std::string chain.
        auto lit = [](char c) {
            std::string out;
            if (!std::isalnum(static_cast<unsigned char>(c)))
                out += '\\';
            out += c;
            return out;
        };
        if (marked) {
            std::string why;
            if (!marked_code(code, codes_in_use, why))
                throw std::invalid_argument("from_request on \"" + *it + "\": " + why);
            expr += lit(upper);
        } else if (upper != code && codes_in_use.find(upper) == std::string::npos) {
            expr += '[';
            expr += lit(code);
            expr += lit(upper);
            expr += ']';
        } else
            expr += lit(code);
        expr += "\\|";
    }
    return expr;
}

std::optional<std::string>
chain_of_expression(const std::string &e, const std::vector<std::pair<char, std::string>> &name_of)
{
    const std::string any = any_code;
    std::vector<std::string> newest_first;
    size_t i = 0;
    auto name = [&](char c) -> std::optional<std::string> {
        for (const auto &[code, n] : name_of)
            if (code == c)
                return n;
        return std::nullopt;
    };
    auto code_at = [&](size_t &p) -> std::optional<char> {
        if (p < e.size() && e[p] == '\\' && p + 1 < e.size()) {
            p += 2;
            return e[p - 1];
        }
        if (p < e.size() && std::isalnum(static_cast<unsigned char>(e[p])))
            return e[p++];
        return std::nullopt;
    };
    while (i < e.size()) {
        if (e.compare(i, any.size(), any) == 0) {
            newest_first.push_back(any_calls);
            i += any.size();
            continue;
        }
        std::optional<char> c;
        if (e[i] == '[') {
            size_t p = i + 1;
            c = code_at(p);
            if (!c || !code_at(p) || p >= e.size() || e[p] != ']')
                return std::nullopt;
            i = p + 1;
        } else {
            c = code_at(i);
            if (!c)
                return std::nullopt;
        }
        if (e.compare(i, 2, "\\|") != 0)
            return std::nullopt;
        i += 2;
        std::optional<std::string> n = name(*c);
        if (!n && std::isupper(static_cast<unsigned char>(*c)))
            if ((n = name(static_cast<char>(std::tolower(static_cast<unsigned char>(*c))))))
                *n += "(from request)";
        if (!n)
            return std::nullopt;
        newest_first.push_back(*n);
    }
    if (newest_first.empty())
        return std::nullopt;
    std::string out;
    for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it)
        out += (out.empty() ? "" : " ") + *it;
    return out;
}

} // namespace qorv::rules_build

namespace qorv::rules_build::source {

namespace {

// The steps of a chain or of a case's flow: names, oldest first, and
// whether each call held a request value.
void read_steps(reader &rd, const YAML::Node &n, const std::string &where,
                std::vector<std::string> &names, std::vector<bool> &marked)
{
    rd.expect_kind(n, where, value_kind::list);
    for (size_t i = 0; i < n.size(); ++i) {
        const std::string at = where + "[" + std::to_string(i) + "]";
        if (kind_of(n[i]) != value_kind::mapping) {
            names.push_back(rd.text(n[i], at, false));
            marked.push_back(false);
            continue;
        }
        rd.check_keys(n[i], at, {"name", "from_request"});
        if (!n[i]["name"])
            rd.fail(n[i], at, "missing key \"name\"");
        names.push_back(rd.text(n[i]["name"], at + ".name", false));
        if (names.back() == any_calls)
            rd.fail(n[i], at, "\"...\" is no call");
        marked.push_back(n[i]["from_request"] &&
                         rd.boolean(n[i]["from_request"], at + ".from_request"));
    }
}

} // namespace

std::string read_chain(reader &rd, const YAML::Node &n, const std::string &where,
                       std::string *shown, bool newest_from_request)
{
    if (n.IsSequence() && n.size() > QORV_QUEUE_MAX_CODES)
        rd.fail(n, where,
                "a chain of " + std::to_string(n.size()) +
                    " steps is longer than any flow (at most " +
                    std::to_string(QORV_QUEUE_MAX_CODES) + " calls)");
    std::vector<std::string> names;
    std::vector<bool> marked;
    read_steps(rd, n, where, names, marked);
    for (size_t i = names.size(); newest_from_request && i-- > 0;)
        if (names[i] != any_calls) {
            marked[i] = true;
            break;
        }
    bool any_name = false;
    for (const std::string &s : names)
        any_name = any_name || s != any_calls;
    if (!any_name)
        rd.fail(n, where, "a chain names at least one function");
    std::string joined;
    for (size_t i = 0; i < names.size(); ++i)
        joined += (joined.empty() ? "" : " ") + names[i] + (marked[i] ? "(from request)" : "");
    if (shown)
        *shown = joined;
    std::string expr;
    try {
        expr = chain_expression(names, rd.dict_->code_of, rd.dict_->codes, &marked);
    } catch (const std::invalid_argument &e) {
        rd.fail(n, where, e.what());
    }
    const char *msg = nullptr;
    int off = 0;
    pcre *re = pcre_compile(expr.c_str(), 0, &msg, &off, nullptr);
    if (re == nullptr)
        rd.fail(n, where,
                "the chain's expression does not compile: " + std::string(msg ? msg : "?"));
    pcre_free(re);
    return expr;
}

std::string read_case_flow(reader &rd, const YAML::Node &n, const std::string &where)
{
    if (kind_of(n) == value_kind::text)
        return n.Scalar();
    std::vector<std::string> names;
    std::vector<bool> marked;
    read_steps(rd, n, where, names, marked);
    std::string flow;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string &name = names[i];
        char code = 0;
        for (const auto &[fn, c] : rd.dict_->code_of)
            if (fn == php_name_key(name))
                code = c;
        if (code == 0)
            rd.fail(n, where, "function \"" + name + "\" is not in the function dictionary");
        if (marked[i]) {
            std::string why;
            std::optional<char> m = marked_code(code, rd.dict_->codes, why);
            if (!m)
                rd.fail(n, where, "from_request on \"" + name + "\": " + why);
            code = *m;
        }
        flow = std::string(1, code) + "|" + flow;
    }
    return flow;
}

} // namespace qorv::rules_build::source
