// Whether the reader of compiled patterns understands this process's pattern
// library: probe patterns whose needs are known are read once, and until they
// pass every pattern admits every flow.
#include "rules/flow_needs.h"

#include <cstdint>

namespace qorv {
namespace {

// Probe patterns and what must be learned from them: the bytes that make
// up first, all and any (each folded), and whether empty matches are
// possible. Each probe uses a different part of the reader.
struct probe {
    const char *pattern;
    const char *first, *all, *any;
    bool empty_ok;
};
constexpr probe probes[] = {
    {"e\\|.{0,6}b\\|", "e", "e|b", "", false},
    {"e\\|.*?b\\|(?:x|y)", "e", "e|b", "xy", false},
    {"(?:e|s)\\|[bd]{2,6}", "es", "|", "bd", false},
    {"(?i)a\\|", "aA", "|", "", false},
    {"(a)(?=q)b*c+\\1", "a", "ac", "", false},
    {"(?:ab)*x", "ax", "x", "", false},
    {"(?:ab)+?[^|]?z", "a", "abz", "", false},
    {"x{3}(?:y|)", "x", "x", "", false},
    {"a*", "", "", "", true},
    {"(?>p|q)r", "pq", "r", "", false},
    {"(?<!a)\\A^m$", "m", "m", "", false},
};

bool bytes_match(uint64_t mask, const char *bytes)
{
    uint64_t m = 0;
    for (const char *c = bytes; *c != '\0'; ++c)
        m |= code_bit(static_cast<unsigned char>(*c));
    return m == mask;
}

bool probes_pass()
{
    for (const probe &p : probes) {
        const char *error = nullptr;
        int at = 0;
        pcre *re = pcre_compile(p.pattern, 0, &error, &at, nullptr);
        if (re == nullptr)
            return false;
        const flow_needs n = learn_flow_needs_unchecked(re);
        pcre_free(re);
        const bool first_ok = p.empty_ok ? n.first == ~uint64_t{0} : bytes_match(n.first, p.first);
        if (!first_ok || !bytes_match(n.all, p.all) || !bytes_match(n.any, p.any) ||
            n.empty_ok != p.empty_ok)
            return false;
    }
    return true;
}

int trusted = -1; // unknown, 0 or 1

} // namespace

bool flow_needs_trusted()
{
    if (trusted < 0)
        trusted = probes_pass() ? 1 : 0;
    return trusted == 1;
}

flow_needs learn_flow_needs(const pcre *re)
{
    if (!flow_needs_trusted())
        return flow_needs{};
    return learn_flow_needs_unchecked(re);
}

} // namespace qorv
