// Target, exclusion, mail, parameter-filter, script-name and false-positive
// tests of the common recognizer and the request-start check.

#include "qorv/target_checks.h"

#include <pcre.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/match_util.h"
#include "qorv/current_script.h"
#include "qorv/exclude_list.h"
#include "qorv/func_params.h"
#include "qorv/paths.h"
#include "shared-storage/in_place.h"

namespace qorv {
namespace {

// Answers questions about the call being checked with 1 or 0, from the current script's name, the
// recorded parameters and the loaded rules root, which must all be set beforehand. The path tests
// take the script's directory, resolve a path against it and look the result up in a suffix set or
// run a pattern on it. With nothing configured, the target and exclusion tests give 0, while the
// parameter and script-name filters let the call through with 1. The false-positive test finds a
// chain of entries by script name and walks it until one fits the flow.
constexpr int path_size = 4096;

// Directory of the current script, for resolving relative parameters: the
// name cut at its last "/", or "/" when it has no "/" or lies directly in "/".
// Costs one copy of the name.
void script_base_dir(char (&out)[path_size])
{
    size_t len = qorv_cur_php_file.fname_len;
    // A name of 4096 bytes or more is cut to 4095, which leaves the last byte of the buffer for
    // the NUL.
    if (len >= path_size)
        len = path_size - 1;
    std::memcpy(out, qorv_cur_php_file.fname, len);
    out[len] = '\0';
    char *slash = std::strrchr(out, '/');
    // "/var/www/a.php" gives "/var/www", while "/a.php", "a.php" and an empty name give "/", so
    // the base is never an empty string.
    if (slash == nullptr || slash == out) {
        out[0] = '/';
        out[1] = '\0';
    } else {
        *slash = '\0';
    }
}

// Real path of `path` against `base` into `out` (size path_size + 1, zeroed
// by the caller); `path` itself, cut to path_size bytes, when that fails.
// Costs one realpath; never allocates.
void real_path_or_self(const char *path, const char *base, char (&out)[path_size + 1])
{
    if (qorv_translate_to_real_path(path, base, out, path_size) != 0) {
        size_t len = std::strlen(path);
        // The buffer has one byte more than path_size, so a path cut to 4096 bytes still gets its
        // NUL.
        if (len > path_size)
            len = path_size;
        std::memcpy(out, path, len);
        out[len] = '\0';
    }
}

// Whether the set holds a suffix of `text` (its length counted to the NUL).
bool suffix_found(const qorv_rev_ordered_set *set, const char *text)
{
    return qorv_rev_ordered_find_partial(set, text, static_cast<uint32_t>(std::strlen(text))) >= 0;
}

// Mail ports: SMTP, submission and SMTP over TLS.
bool is_mail_port(long port)
{
    return port == 25 || port == 587 || port == 465;
}

// Whether the flow is empty: its first byte is NUL, or it has no bytes.
bool flow_empty(const char *flow, int flow_len)
{
    return flow != nullptr && (flow_len <= 0 || flow[0] == '\0');
}

// Whether the entry's text marks it as a request-start ("A") entry.
bool is_start_entry(const qorv_rule *entry)
{
    return QORV_GET(entry, flow.text) != nullptr && QORV_GET(entry, flow.text)[0] == 'A';
}

// Whether the entry's own pattern matches at the start of the flow.
bool entry_matches(const qorv_rule *entry, const char *flow, int flow_len)
{
    return flow != nullptr &&
           pattern_matches(QORV_GET(entry, flow.re), QORV_GET(entry, flow.re_extra), flow, flow_len,
                           PCRE_ANCHORED);
}

// The chain of false-positive entries of item `index` of `list`, or null.
const qorv_rule *fp_chain(const qorv_fp_list *list, int32_t index)
{
    // A failed suffix search arrives here as a negative index, so callers can pass its result on
    // unchecked.
    if (index < 0 || index >= QORV_GET(list, count) || QORV_GET(list, lists) == nullptr)
        return nullptr;
    return in_place::load<const qorv_rule *>(QORV_GET(list, lists), sizeof(qorv_rule *) * index);
}

} // namespace
} // namespace qorv

using namespace qorv;

// Looks up the resolved path, then its parent directory, so that an entry for a directory also
// covers the files directly in it: "/srv/up/x.txt" is tried whole and then as "/srv/up". A null
// path or set gives 0.
extern "C" int qorv_target_detection_by_map_reverse(const char *path,
                                                    const qorv_rev_ordered_set *set)
{
    if (path == nullptr || set == nullptr)
        return 0;
    char base[path_size];
    script_base_dir(base);
    char real[path_size + 1] = {};
    real_path_or_self(path, base, real);
    if (suffix_found(set, real))
        return 1;
    char *slash = std::strrchr(real, '/');
    if (slash == nullptr)
        return 0;
    *slash = '\0';
    return suffix_found(set, real) ? 1 : 0;
}

// Stops at the first parameter found among the root's targets. Callers mostly negate the result,
// so with no target set loaded the 0 returned here lets a rule with target flags go on to match.
extern "C" int qorv_target_fpa_postivie_detection_by_map_reverse(void)
{
    const qorv_rev_ordered_set *targets = qorv_loaded_root.targets_ptr;
    if (targets == nullptr)
        return 0;
    const int n = param_count();
    for (int i = 0; i < n; ++i) {
        // Values of 4 bytes or fewer are skipped before the costly path resolution.
        if (qorv_func_param_slots.lens[i] > 4 &&
            qorv_target_detection_by_map_reverse(QORV_FUNC_PARAM_VALUE(i), targets))
            return 1;
    }
    return 0;
}

extern "C" int qorv_check_exclude_list(void)
{
    if (!qorv_exclude_list.enabled || qorv_exclude_list.pattern == nullptr)
        return 0;
    const int n = param_count();
    if (n == 0)
        return 0;
    char base[path_size];
    script_base_dir(base);
    const pcre *re = reinterpret_cast<const pcre *>(qorv_exclude_list.pattern);
    for (int i = 0; i < n; ++i) {
        if (qorv_func_param_slots.lens[i] <= 0)
            continue;
        // Declared inside the loop so that each parameter starts with a zeroed buffer, as
        // real_path_or_self() requires.
        char real[path_size + 1] = {};
        real_path_or_self(QORV_FUNC_PARAM_VALUE(i), base, real);
        // Runs without PCRE_ANCHORED, so the pattern may match anywhere in the resolved path.
        if (pattern_matches(re, nullptr, real, static_cast<int>(std::strlen(real)), 0,
                            "exclude list"))
            return 1;
    }
    return 0;
}

// mail() counts by its name alone; the socket functions count only when their port is a mail port.
// strtol reads leading digits, so "587x" is taken as 587, and a value with no leading number
// becomes 0, which is no mail port.
extern "C" int qorv_check_mail_heuristic(const char *func_name)
{
    if (func_name == nullptr)
        return 0;
    const std::string_view name(func_name);
    const int count = qorv_func_param_slots.count;
    const auto &lens = qorv_func_param_slots.lens;
    if (name == "mail")
        return 1;
    if (name == "fsockopen" || name == "pfsockopen") {
        if (count <= 1 || lens[1] <= 0)
            return 0;
        return is_mail_port(std::strtol(QORV_FUNC_PARAM_VALUE(1), nullptr, 10)) ? 1 : 0;
    }
    if (name == "stream_socket_client") {
        if (count <= 0 || lens[0] <= 0)
            return 0;
        char host[256] = {};
        const char *value = QORV_FUNC_PARAM_VALUE(0);
        // At most 255 bytes are copied into the zeroed buffer, so the string functions below
        // always meet a NUL.
        std::memcpy(host, value, strnlen(value, sizeof host - 1));
        const char *colon = std::strchr(host, ':');
        if (colon == nullptr)
            return 0;
        return is_mail_port(std::strtol(colon + 1, nullptr, 10)) ? 1 : 0;
    }
    if (name == "socket_connect") {
        if (count <= 2 || lens[2] <= 0)
            return 0;
        return is_mail_port(std::strtol(QORV_FUNC_PARAM_VALUE(2), nullptr, 10)) ? 1 : 0;
    }
    return 0;
}

// Without a literal or pattern kind the filter passes, even for a parameter the call lacks; that
// test must stay ahead of the index check. With a filter set, a missing parameter fails.
extern "C" int qorv_precheck_param_fop(const qorv_text_matcher *matcher, int index)
{
    if (QORV_GET(matcher, kind) != QORV_MATCH_LITERAL &&
        QORV_GET(matcher, kind) != QORV_MATCH_PATTERN)
        return 1;
    if (index < 0 || index >= param_count())
        return 0;
    const char *value = QORV_FUNC_PARAM_VALUE(index);
    const int32_t len = qorv_func_param_slots.lens[index];
    if (QORV_GET(matcher, kind) == QORV_MATCH_LITERAL) {
        const int32_t text_len = QORV_GET(matcher, text_len);
        if (text_len < 0 || len < text_len)
            return 0;
        // An empty literal passes here, before its text pointer is looked at.
        if (text_len == 0)
            return 1;
        if (QORV_GET(matcher, pat.text) == nullptr)
            return 0;
        // The literal has to begin the value: "/tmp" accepts "/tmp/x" but not "/var/tmp". The
        // pattern below is not anchored.
        return std::memcmp(value, QORV_GET(matcher, pat.text), static_cast<size_t>(text_len)) == 0
                   ? 1
                   : 0;
    }
    if (QORV_GET(matcher, pat.re_size) <= 0)
        return 0;
    return pattern_matches(QORV_GET(matcher, pat.re), nullptr, value, len, 0) ? 1 : 0;
}

extern "C" int qorv_precheck_script_ext(const qorv_rule *rule)
{
    const char *name = qorv_cur_php_file.fname;
    if (QORV_GET(rule, script_kind) == QORV_SCRIPT_SUFFIX) {
        const uint64_t name_len = qorv_cur_php_file.fname_len;
        const uint64_t text_len = QORV_GET(rule, script_text_len);
        if (name[0] == '\0' || text_len == 0 || QORV_GET(rule, script_text) == nullptr ||
            text_len > name_len)
            return 0;
        // The length check above keeps this unsigned subtraction from wrapping. For the name
        // "/a/b.php" and the text ".php" the comparison starts at offset 8 - 4 = 4.
        return std::memcmp(name + (name_len - text_len), QORV_GET(rule, script_text), text_len) == 0
                   ? 1
                   : 0;
    }
    if (QORV_GET(rule, script_kind) == QORV_SCRIPT_PATTERN) {
        if (QORV_GET(rule, script_re_size) <= 0)
            return 0;
        return pattern_matches(QORV_GET(rule, script_re), nullptr, name,
                               static_cast<int>(std::strlen(name)), 0)
                   ? 1
                   : 0;
    }
    return 1;
}

// Returns 1 when an entry declares the flow a false positive, which makes plain_rule_match() drop
// its match. A script with its own chain is judged by that chain alone; the wildcard chain is
// tried only when there is none and the caller asks for it.
extern "C" int qorv_check_fp_inner(const char *flow, int flow_len, int use_wildcard,
                                   const qorv_fp_list *list)
{
    if (list == nullptr)
        return 0;
    const int32_t own =
        qorv_rev_ordered_find_partial(QORV_AT(list, scripts), qorv_cur_php_file.fname,
                                      static_cast<uint32_t>(qorv_cur_php_file.fname_len));
    if (const qorv_rule *entry = fp_chain(list, own)) {
        for (; entry != nullptr; entry = QORV_GET(entry, next)) {
            if (QORV_GET(entry, flow.re_size) > 0) {
                if (QORV_GET(entry, flow.text) == nullptr)
                    continue;
                // A start entry fits only an empty flow and its pattern is not run; a null flow
                // does not count as empty.
                if (is_start_entry(entry)) {
                    if (flow_empty(flow, flow_len))
                        return 1;
                } else if (entry_matches(entry, flow, flow_len)) {
                    return 1;
                }
            } else if (is_start_entry(entry) && flow_empty(flow, flow_len)) {
                return 1;
            }
        }
        // Ends here even when use_wildcard is set, so a script's own chain replaces the wildcard
        // one instead of adding to it.
        return 0;
    }
    if (use_wildcard == 0)
        return 0;
    const int32_t any = qorv_rev_ordered_find_partial(QORV_AT(list, scripts), "***", 3);
    for (const qorv_rule *entry = fp_chain(list, any); entry != nullptr;
         entry = QORV_GET(entry, next)) {
        // Start entries are passed over in the wildcard chain, so they take effect only through a
        // script's own chain.
        if (QORV_GET(entry, flow.re_size) > 0 && QORV_GET(entry, flow.text) != nullptr &&
            !is_start_entry(entry) && entry_matches(entry, flow, flow_len))
            return 1;
    }
    return 0;
}

// Uses the root's default list, whereas plain_rule_match() prefers a rule's own list when that has
// items.
extern "C" int qorv_check_fp(const char *flow, int flow_len, int use_wildcard)
{
    const qorv_fp_list *list = qorv_loaded_root.default_fp_list_ptr;
    if (list == nullptr)
        return 0;
    return qorv_check_fp_inner(flow, flow_len, use_wildcard, list);
}
