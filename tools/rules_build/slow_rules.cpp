#include "tools/rules_build/slow_rules.h"

#include "qorv/queue_buffer.h"

#include <pcre.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace qorv::rules_build {

namespace {

constexpr size_t text_length = 1024;
constexpr size_t max_alphabet = 6;

struct pcre_owner {
    void operator()(pcre *p) const { pcre_free(p); }
};

// The characters an input is made of: those the expression names (letters,
// digits and punctuation that are not operators, in both cases), then
// `others` it does not name, at most max_alphabet.
std::vector<char> alphabet_of(const std::string &source, const std::string &candidates,
                              const std::string &others)
{
    std::set<char> named;
    for (size_t i = 0; i < source.size(); ++i) {
        char c = source[i];
        if (c == '\\' && i + 1 < source.size()) {
            char n = source[++i];
            if (!std::isalnum(static_cast<unsigned char>(n)))
                named.insert(n);
            continue;
        }
        named.insert(c);
    }
    // A letter named in both cases (a code and its mark, [eE]) counts once.
    auto other_case_taken = [&](char c, const std::vector<char> &taken) {
        const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (char t : taken)
            if (t != c && (t == l || t == u))
                return true;
        return false;
    };
    std::vector<char> out;
    for (char c : candidates)
        if (named.count(c) && out.size() < max_alphabet - 1 && !other_case_taken(c, out))
            out.push_back(c);
    for (char c : others)
        if (!named.count(c) && out.size() < max_alphabet) {
            out.push_back(c);
            break;
        }
    if (out.empty())
        out.push_back(others.empty() ? 'a' : others[0]);
    return out;
}

// The hard inputs over `alpha`: each unit repeated; one unit, then another
// repeated (and the reverse); two units alternating; half and half.
template <class Visit> bool each_input(const std::vector<char> &alpha, size_t n, Visit visit)
{
    std::string s;
    auto fill = [&](auto unit_at) {
        s.clear();
        for (size_t i = 0; i < n; ++i)
            s += unit_at(i);
        return visit(s);
    };
    for (char a : alpha)
        if (!fill([&](size_t) { return a; }))
            return false;
    for (char a : alpha)
        for (char b : alpha) {
            if (a == b)
                continue;
            if (!fill([&](size_t i) { return i == 0 ? a : b; }) ||
                !fill([&](size_t i) { return i + 1 == n ? a : b; }) ||
                !fill([&](size_t i) { return i % 2 ? b : a; }) ||
                !fill([&](size_t i) { return i < n / 2 ? a : b; }))
                return false;
        }
    return true;
}

std::string shown(const std::string &input, const char *unit)
{
    std::string head = input.substr(0, 48);
    if (input.size() > head.size())
        head += "...";
    return "\"" + head + "\" (" + std::to_string(input.size()) + " " + unit + ")";
}

// Steps of the run in progress on this thread (runs may go in parallel).
thread_local uint64_t callout_steps = 0;
thread_local uint64_t callout_budget = 0;

int count_step(pcre_callout_block *)
{
    return ++callout_steps > callout_budget ? PCRE_ERROR_CALLOUT : 0;
}

} // namespace

std::optional<slow_run> slow_flow_input(const std::string &source, int options,
                                        const std::string &codes, uint64_t budget)
{
    const char *err = nullptr;
    int off = 0;
    std::unique_ptr<pcre, pcre_owner> re(pcre_compile(source.c_str(), options, &err, &off, nullptr));
    if (!re)
        return std::nullopt; // reported where it is compiled
    std::string upper;
    for (char c : codes)
        upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<char> alpha = alphabet_of(source, codes + upper, codes + "z");
    std::optional<slow_run> found;
    each_input(alpha, QORV_QUEUE_MAX_CODES, [&](const std::string &units) {
        std::string flow;
        for (char c : units) {
            flow += c;
            flow += '|';
        }
        pcre_extra ex{};
        ex.flags = PCRE_EXTRA_MATCH_LIMIT;
        ex.match_limit = static_cast<unsigned long>(budget);
        int v[30];
        int rc = pcre_exec(re.get(), &ex, flow.data(), static_cast<int>(flow.size()), 0,
                           PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, v, 30);
        if (rc == PCRE_ERROR_MATCHLIMIT || rc == PCRE_ERROR_RECURSIONLIMIT) {
            found = slow_run{shown(flow, "bytes, 512 codes"), budget};
            return false;
        }
        return true;
    });
    return found;
}

std::optional<slow_run> slow_text_input(const std::string &source, int options, bool anchored,
                                        uint64_t budget)
{
    const char *err = nullptr;
    int off = 0;
    std::unique_ptr<pcre, pcre_owner> re(
        pcre_compile(source.c_str(), options, &err, &off, nullptr));
    if (!re)
        return std::nullopt;
    // An expression anchored by its own start runs from one offset only:
    // the matcher's step count measures it, without counting callouts.
    unsigned long info = 0;
    if (!anchored && pcre_fullinfo(re.get(), nullptr, PCRE_INFO_OPTIONS, &info) == 0 &&
        (info & PCRE_ANCHORED) != 0)
        anchored = true;
    if (!anchored)
        re.reset(pcre_compile(source.c_str(), options | PCRE_AUTO_CALLOUT, &err, &off, nullptr));
    if (!re)
        return std::nullopt;
    std::string printable;
    for (int c = 33; c < 127; ++c)
        printable += static_cast<char>(c);
    const std::vector<char> alpha = alphabet_of(source, printable, "a/");
    std::optional<slow_run> found;
    static std::once_flag callout_set;
    std::call_once(callout_set, [] { pcre_callout = count_step; });
    each_input(alpha, text_length, [&](const std::string &text) {
        callout_steps = 0;
        callout_budget = budget;
        pcre_extra ex{};
        ex.flags = PCRE_EXTRA_MATCH_LIMIT;
        ex.match_limit = static_cast<unsigned long>(budget);
        int v[30];
        int rc = pcre_exec(re.get(), &ex, text.data(), static_cast<int>(text.size()), 0,
                           (anchored ? PCRE_ANCHORED : 0) | PCRE_NO_START_OPTIMIZE, v, 30);
        if (rc == PCRE_ERROR_CALLOUT || rc == PCRE_ERROR_MATCHLIMIT ||
            rc == PCRE_ERROR_RECURSIONLIMIT) {
            found = slow_run{shown(text, "bytes"), budget};
            return false;
        }
        return true;
    });
    return found;
}

std::string slow_message(const slow_run &r)
{
    return "expression too slow: more than " + std::to_string(r.budget) +
           " matching steps on " + r.input +
           "; give allow_slow: true to build it anyway";
}

} // namespace qorv::rules_build
