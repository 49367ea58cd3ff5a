// Scan patterns and confirmation expressions of the compiled form.
#include "builder/pd_patterns.h"

#include <hs/hs.h>

#include <cctype>
#include <cstdio>
#include <string_view>

namespace qorv::builder::pd_patterns {

// Builds Hyperscan patterns that find candidate inputs, and PCRE expressions that confirm them.
// The scan side may hit too much but must not miss an input the expression matches, so each
// doubtful case widens the pattern, at worst to every_input. prefilter relaxes an expression
// through unbounded_repeats and lists fallbacks for a runtime that refuses the result.
// unanchored_confirmation rewrites an expression for an anchored run, and the PCRE helpers at the
// end compile and probe expressions.
const char *const every_input = "\\A";
// Hyperscan rejects a pattern that can match empty input unless ALLOWEMPTY is set; SINGLEMATCH
// limits the report to one per scan.
const unsigned every_input_flags = HS_FLAG_ALLOWEMPTY | HS_FLAG_SINGLEMATCH;

namespace {

// Compile options of an expression that the scan pattern can carry as flags,
// and those that change nothing a prefilter could get wrong.
constexpr int mapped_options = PCRE_CASELESS | PCRE_DOTALL | PCRE_MULTILINE;
// Leaving these out cannot lose a hit: without ANCHORED or DOLLAR_ENDONLY a pattern matches more,
// and the other three affect greed or group numbering, not whether there is a match.
constexpr int harmless_options =
    PCRE_ANCHORED | PCRE_DOLLAR_ENDONLY | PCRE_UNGREEDY | PCRE_NO_AUTO_CAPTURE | PCRE_DUPNAMES;

// Bounded repeats up to this upper bound stay as they are: short ones cost
// the runtime little and keep the prefilter sharp.
constexpr unsigned long kept_bound = 15;

// The length of a repeat {m,n} (both bounds present) at `at`, or 0.
size_t bounded_repeat(const std::string &s, size_t at, unsigned long &hi)
{
    // `at` must be the position of the '{'. Forms such as {3}, {3,} and {,5} return 0 and leave
    // `hi` untouched.
    size_t i = at + 1, lo_digits = 0, hi_digits = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i)
        ++lo_digits;
    if (lo_digits == 0 || i >= s.size() || s[i] != ',')
        return 0;
    const size_t hi_at = ++i;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i)
        ++hi_digits;
    // At most six digits keep std::stoul well within range.
    if (hi_digits == 0 || hi_digits > 6 || i >= s.size() || s[i] != '}')
        return 0;
    hi = std::stoul(s.substr(hi_at, hi_digits));
    return i + 1 - at;
}

} // namespace

std::string hs_literal(const std::string &s)
{
    std::string out;
    char buf[5];
    // The unsigned type matters: a byte such as 0x80 in a signed char would be widened with its
    // sign and no longer print as two digits.
    for (unsigned char c : s) {
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
    }
    return out;
}

std::array<uint64_t, 4> byte_set(unsigned char b)
{
    std::array<uint64_t, 4> out{};
    // 256 bits in four words: 'h' is 104, so it sets bit 40 of word 1.
    out[b / 64] = uint64_t{1} << (b % 64);
    return out;
}

scan_pattern prefix_pattern(const std::string &text)
{
    // With no text there is no first byte to narrow by, so first_bytes stays unset.
    if (text.empty())
        return {every_input, every_input_flags};
    return {"\\A" + hs_literal(text),
            HS_FLAG_SINGLEMATCH,
            {},
            byte_set(static_cast<unsigned char>(text[0]))};
}

scan_pattern suffix_pattern(const std::string &text, size_t min_len)
{
    std::string lead;
    // The lead demands the bytes missing from min_len: ".php" with min_len 10 needs at least 6
    // bytes in front. (?s:) lets newlines count among them.
    if (min_len > text.size())
        lead = "\\A(?s:.{" + std::to_string(min_len - text.size()) + ",})";
    // \z is the very end of the input, whereas $ would also accept a position before a final
    // newline.
    return {lead + hs_literal(text) + "\\z", HS_FLAG_SINGLEMATCH};
}

// Walks the source token by token and copies it, widening long repeats. A higher upper bound only
// adds matches in plain constructs; inside a negative lookahead or an atomic group it could remove
// some. At such a construct the function gives up and returns the whole source, never a
// half-rewritten one.
std::string unbounded_repeats(const std::string &source)
{
    const std::string &s = source;
    std::string out;
    bool after_quantifier = false; // the last token was a quantifier
    for (size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (c == '\\') {
            if (i + 1 >= s.size())
                return source;
            const char e = s[i + 1];
            // \Q turns what follows into literal text, \c takes the next character as its operand,
            // and the others can own a brace that is not a repeat.
            if (e == 'Q' || e == 'c' ||
                (std::string_view("xpPgkNo").find(e) != std::string_view::npos &&
                 i + 2 < s.size() && s[i + 2] == '{'))
                return source;
            // Both bytes are copied together, so an escaped \{, \( or \[ is not taken for syntax.
            out.append(s, i, 2);
            i += 2;
            after_quantifier = false;
            continue;
        }
        if (c == '[') {
            size_t j = i + 1;
            if (j < s.size() && s[j] == '^')
                ++j;
            // A ']' in first place, also after '^', is a member of the class and does not close
            // it, as in []a].
            if (j < s.size() && s[j] == ']')
                ++j;
            for (; j < s.size() && s[j] != ']'; ++j) {
                if (s[j] == '[')
                    return source;
                if (s[j] == '\\') {
                    if (j + 1 >= s.size() || s[j + 1] == 'Q')
                        return source;
                    ++j;
                }
            }
            if (j >= s.size())
                return source;
            out.append(s, i, j + 1 - i);
            i = j + 1;
            after_quantifier = false;
            continue;
        }
        if (c == '(') {
            if (i + 1 < s.size() && s[i + 1] == '*')
                return source;
            if (i + 1 < s.size() && s[i + 1] == '?') {
                // Only non-capturing groups and option settings without
                // extended mode: (?:  (?i)  (?-s:  ...
                size_t j = i + 2;
                while (j < s.size() &&
                       std::string_view("imsU-").find(s[j]) != std::string_view::npos)
                    ++j;
                if (j >= s.size() || (s[j] != ':' && s[j] != ')'))
                    return source;
                out.append(s, i, j + 1 - i);
                i = j + 1;
                after_quantifier = false;
                continue;
            }
        }
        if (c == '+' && after_quantifier)
            return source; // possessive
        if (c == '{') {
            unsigned long hi = 0;
            if (const size_t len = bounded_repeat(s, i, hi)) {
                // Copies up to the comma and closes the brace: {4,40} becomes {4,}, while {2,6}
                // stays as written.
                if (hi > kept_bound)
                    out.append(s, i, s.find(',', i) + 1 - i).append("}");
                else
                    out.append(s, i, len);
                i += len;
                after_quantifier = true;
                continue;
            }
        }
        // In a*? the '*' sets the flag and the '?' clears it, being the lazy mark and not a second
        // quantifier.
        after_quantifier = (c == '*' || c == '+' || c == '?') && !after_quantifier;
        out += c;
        ++i;
    }
    return out;
}

scan_pattern prefilter(const std::string &source, int options, bool anchored)
{
    // The search for "(*" is purely textual and also finds an escaped \(*, which only costs a less
    // selective scan.
    const bool plain = (options & ~(mapped_options | harmless_options)) == 0 &&
                       source.find("(*") == std::string::npos;
    if (!plain)
        return {every_input, every_input_flags};
    unsigned flags = HS_FLAG_PREFILTER | HS_FLAG_ALLOWEMPTY | HS_FLAG_SINGLEMATCH;
    if (options & PCRE_CASELESS)
        flags |= HS_FLAG_CASELESS;
    if (options & PCRE_DOTALL)
        flags |= HS_FLAG_DOTALL;
    if (options & PCRE_MULTILINE)
        flags |= HS_FLAG_MULTILINE;
    // The group makes \A apply to every alternative: \A(?:a|b), where \Aa|b would anchor only the
    // first.
    auto framed = [&](const std::string &e) { return anchored ? "\\A(?:" + e + ")" : e; };
    const std::string written = framed(source), relaxed = framed(unbounded_repeats(source));
    scan_pattern p{relaxed, flags};
    // When nothing was relaxed the two are equal, and a fallback would only repeat the refused
    // pattern.
    if (relaxed != written)
        p.fallbacks.emplace_back(written, flags);
    p.fallbacks.emplace_back(every_input, every_input_flags);
    return p;
}

confirmation unanchored_confirmation(const regex &rx)
{
    // Behind the lazy lead every match starts at offset 0, so a limit on where the match starts
    // would lose its effect.
    if (rx.options & PCRE_FIRSTLINE)
        return {"", "unanchored expression '" + rx.source + "' must start on the first line"};
    // Start-of-pattern settings must stay first.
    size_t pos = 0;
    static const char *const settings[] = {
        "(*UTF8)", "(*UTF)",     "(*UCP)", "(*NO_START_OPT)", "(*CRLF)",       "(*CR)",
        "(*LF)",   "(*ANYCRLF)", "(*ANY)", "(*BSR_ANYCRLF)",  "(*BSR_UNICODE)"};
    // Settings may come in any order and number, so the list is searched again until a pass finds
    // none at `pos`.
    for (bool more = true; more;) {
        more = false;
        for (const char *set : settings) {
            std::string_view sv(set);
            if (rx.source.compare(pos, sv.size(), sv) == 0) {
                pos += sv.size();
                more = true;
            }
        }
    }
    std::string rest = rx.source.substr(pos);
    // A verb such as (*COMMIT) would also stop the backtracking of the lead and so suppress later
    // start positions.
    if (rest.find("(*") != std::string::npos)
        return {"", "unanchored expression '" + rx.source + "' uses a control verb"};
    for (size_t at = rest.find("(?"); at != std::string::npos; at = rest.find("(?", at + 1)) {
        size_t end = at + 2;
        while (end < rest.size() &&
               (std::isalpha(static_cast<unsigned char>(rest[end])) || rest[end] == '-'))
            ++end;
        // With extended mode switched on inside, a trailing # comment could swallow the closing
        // parenthesis added below.
        if (rest.substr(at + 2, end - at - 2).find('x') != std::string::npos)
            return {"", "unanchored expression '" + rx.source + "' sets extended mode inline"};
    }
    // The lazy lead tries offset 0, then 1 and so on, as a search would. \E ends a \Q left open,
    // and the newline ends a # comment in extended mode, so the closing parenthesis keeps its
    // meaning. Both added groups are non-capturing, so capture numbers do not shift.
    return {rx.source.substr(0, pos) + "(?s:.*?)(?:" + rest + "\\E" +
                ((rx.options & PCRE_EXTENDED) ? "\n" : "") + ")",
            std::nullopt};
}

void compile_or_throw(const std::string &source, int options, pcre_owner &out)
{
    const char *err = nullptr;
    int off = 0;
    // `out` must be empty on entry, since a pattern it already held would be overwritten without
    // being freed.
    out.re = pcre_compile(source.c_str(), options, &err, &off, nullptr);
    if (out.re == nullptr)
        throw build_error("pattern '" + source + "' does not compile at offset " +
                          std::to_string(off) + ": " + (err ? err : "unknown error"));
}

int capture_count(const pcre *re)
{
    int n = 0;
    pcre_fullinfo(re, nullptr, PCRE_INFO_CAPTURECOUNT, &n);
    return n;
}

bool matches_empty(const regex &rx)
{
    pcre_owner re;
    compile_or_throw(rx.source, rx.options, re);
    // PCRE wants three ints for each group and for the whole match: two groups need 9.
    std::vector<int> ov(static_cast<size_t>(3 * (capture_count(re.re) + 1)));
    // Any negative result counts as no match, errors included.
    return pcre_exec(re.re, nullptr, "", 0, 0, PCRE_ANCHORED, ov.data(),
                     static_cast<int>(ov.size())) >= 0;
}

} // namespace qorv::builder::pd_patterns
