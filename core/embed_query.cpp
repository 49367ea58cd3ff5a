// Embedding interface, the calls beside loading and checking: version and
// status texts, the verdict record, the function enumeration with a payload,
// the one-shot check of a tool, and the questions an embedder would otherwise
// answer by reading the database formats itself (rule counts, the server
// variables the core keeps).
#include "qorv/embed.h"

#include "qorv/check.h"
#include "qorv/loader.h"
#include "qorv/pd_database.h"
#include "qorv/pd_scan.h"
#include "qorv/queue_buffer.h"
#include "qorv/rules_layout.h"
#include "qorv/server_env.h"

#include "core/embed_script.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <unordered_set>

namespace {

bool verdict_ok(const qorv_embed_verdict *v)
{
    return v != nullptr && v->size >= sizeof(qorv_embed_verdict) &&
           v->version == QORV_EMBED_VERSION;
}

void clear_verdict(qorv_embed_verdict *v)
{
    uint32_t size = v->size, version = v->version;
    std::memset(v, 0, sizeof *v);
    v->size = size;
    v->version = version;
}

// The 8-byte offset at `at` of the compiled file, or false past its end.
bool read_off(uint64_t at, uint64_t *off)
{
    const void *p = qorv_pd_database_span(at, 8);
    if (p == nullptr)
        return false;
    std::memcpy(off, p, 8);
    return true;
}

bool present(uint64_t off)
{
    return off != 0 && off != QORV_PD_ABSENT;
}

// Calls `f` with the offset of every rule of the compiled entry at
// `func_off`: its suppression offsets are skipped up to an absent one, then
// its rule offsets are read up to one. Stops early when `f` returns true.
template <class F> bool for_entry_rules(uint64_t func_off, F &&f)
{
    uint64_t at = func_off + offsetof(qorv_pd_func, suppress_offs);
    for (int list = 0; list < 2; ++list) {
        for (;; at += 8) {
            uint64_t off;
            if (!read_off(at, &off))
                return false;
            if (!present(off)) {
                at += 8;
                break;
            }
            if (list == 1 && f(off))
                return true;
        }
    }
    return false;
}

// Calls `f` with every rule offset of every entry of the compiled database
// (function entries, then the request-start and fopen entries).
template <class F> bool for_compiled_rules(const qorv_pd_header *hdr, F &&f)
{
    for (uint64_t i = 0;; ++i) {
        uint64_t func_off;
        if (!read_off(offsetof(qorv_pd_header, func_offs) + 8 * i, &func_off) ||
            !present(func_off))
            break;
        if (for_entry_rules(func_off, f))
            return true;
    }
    if (present(hdr->rinit_func_off) && for_entry_rules(hdr->rinit_func_off, f))
        return true;
    return present(hdr->open_mode_func_off) && for_entry_rules(hdr->open_mode_func_off, f);
}

// The compiled rule record at `off`, or false when it lies past the file.
bool read_rule(uint64_t off, qorv_pd_rule *rule)
{
    const void *p = qorv_pd_database_span(off, sizeof *rule);
    if (p == nullptr)
        return false;
    std::memcpy(rule, p, sizeof *rule);
    return true;
}

// Level of the loaded rule whose id's low 32 bits are `id`; 0 when none is.
int32_t rule_level(int32_t id)
{
    if (const qorv_pd_header *hdr = qorv_pd_database_header()) {
        int32_t level = 0;
        for_compiled_rules(hdr, [&](uint64_t off) {
            qorv_pd_rule rule;
            if (!read_rule(off, &rule) || rule.id != id)
                return false;
            level = rule.level;
            return true;
        });
        return level;
    }
    const qorv_global_data *root = qorv_loaded_root.global_data;
    for (const qorv_rule *r = root != nullptr ? root->all_rules : nullptr; r != nullptr;
         r = r->next)
        if (static_cast<int32_t>(static_cast<uint32_t>(r->id)) == id)
            return r->level;
    return 0;
}

struct foreach_state {
    qorv_embed_function_cb cb;
    void *payload;
    int calls;
};
// qorv_func_foreach's callback has no payload of its own: the enumeration in
// progress (one at a time, as every call here).
foreach_state *current_foreach;

void foreach_one(const char *name, const char *func_info, int, int, const qorv_pd_func *entry)
{
    if (name == nullptr)
        return;
    // A name only listed (extra functions) has no code and no entry, but the
    // rules whose function set names it apply to its calls: it is handed out
    // with a zero code.
    qorv_embed_function fn;
    qorv_embed_function_of(func_info, entry, &fn);
    ++current_foreach->calls;
    current_foreach->cb(name, &fn, current_foreach->payload);
}

bool something_loaded()
{
    return qorv::embed_loaded();
}

} // namespace

bool qorv::embed_loaded()
{
    return qorv_pd_database_header() != nullptr || qorv_loaded_root.global_data != nullptr;
}

extern "C" {

int qorv_embed_version(void)
{
    return QORV_EMBED_VERSION;
}

const char *qorv_embed_status_text(int status)
{
    switch (status) {
    case QORV_EMBED_OK:
        return "ok";
    case QORV_EMBED_UNCHANGED:
        return "unchanged";
    case QORV_EMBED_RELOADED:
        return "reloaded";
    case QORV_EMBED_LOAD_FAILED:
        return "load failed";
    case QORV_EMBED_BAD_ARGUMENT:
        return "bad argument";
    case QORV_EMBED_BAD_DIR:
        return "bad directory";
    case QORV_EMBED_NOT_LOADED:
        return "nothing loaded";
    case QORV_EMBED_BUSY:
        return "busy";
    default:
        return "unknown status";
    }
}

const char *qorv_embed_load_status_text(int load_status)
{
    switch (load_status) {
    case QORV_LOAD_OK:
        return "loaded";
    case QORV_LOAD_NO_LOCK_FILE:
        return "no lock file";
    case QORV_LOAD_NO_DATABASE:
        return "no usable database";
    case QORV_LOAD_EMPTY_ROOT:
        return "empty database root";
    case QORV_LOAD_LOCK_FAILED:
        return "lock request failed";
    default:
        return "unknown status";
    }
}

void qorv_embed_verdict_init(qorv_embed_verdict *v)
{
    if (v == nullptr)
        return;
    std::memset(v, 0, sizeof *v);
    v->size = sizeof *v;
    v->version = QORV_EMBED_VERSION;
}

int qorv_embed_verdict_of(const qorv_check_result *res, qorv_embed_verdict *v)
{
    if (res == nullptr || !verdict_ok(v))
        return QORV_EMBED_BAD_ARGUMENT;
    clear_verdict(v);
    v->detected = res->result;
    v->recognizer = res->recognizer;
    v->rule_id = res->chain_id;
    v->rule_info = res->rule_info;
    v->action = res->action;
    v->message = res->message;
    v->actionable = res->recognizer == QORV_RECOGNIZER_COMMON && qorv_result_action(res, 1) != 0;
    if (res->chain_id != 0)
        v->level = rule_level(res->chain_id);
    return QORV_EMBED_OK;
}

int qorv_embed_foreach_function(qorv_embed_function_cb cb, void *payload)
{
    if (cb == nullptr || !something_loaded())
        return -1;
    foreach_state state{cb, payload, 0};
    foreach_state *outer = current_foreach;
    current_foreach = &state;
    qorv_func_foreach(foreach_one);
    current_foreach = outer;
    return state.calls;
}

int qorv_embed_check_flow(qorv_embed_verdict *v, const char *func_name, char *flow,
                          size_t flow_len, const char *script, int log_all, int32_t level)
{
    if (!verdict_ok(v) || func_name == nullptr || flow == nullptr)
        return QORV_EMBED_BAD_ARGUMENT;
    clear_verdict(v);
    if (!something_loaded())
        return QORV_EMBED_NOT_LOADED;
    if (script != nullptr)
        qorv::embed_set_script(script);
    qorv_embed_function fn;
    qorv_embed_find_function(func_name, &fn);
    qorv_check_result res;
    std::memset(&res, 0, sizeof res);
    if (fn.entry != nullptr && qorv_pd_database_header() != nullptr)
        qorv_pd_database_check(&res, fn.entry, flow, flow_len, log_all, level, 0);
    else
        qorv_check_chain(nullptr, &res, log_all, func_name, flow, flow_len, level, 0);
    return qorv_embed_verdict_of(&res, v);
}

size_t qorv_embed_flow(char *buf, size_t size)
{
    const char *text = qorv_queue_buffer_string();
    size_t len = qorv_queue_buffer_string_len();
    if (text == nullptr)
        len = 0;
    if (buf != nullptr && size > 0) {
        size_t n = len < size ? len : size - 1;
        if (n > 0)
            std::memcpy(buf, text, n);
        buf[n] = '\0';
    }
    return len;
}

long qorv_embed_rule_count(void)
{
    if (const qorv_pd_header *hdr = qorv_pd_database_header()) {
        try {
            std::unordered_set<int32_t> ids;
            for_compiled_rules(hdr, [&](uint64_t off) {
                qorv_pd_rule rule;
                if (read_rule(off, &rule))
                    ids.insert(rule.id);
                return false;
            });
            return static_cast<long>(ids.size());
        } catch (const std::bad_alloc &) {
            return -1;
        }
    }
    const qorv_global_data *root = qorv_loaded_root.global_data;
    if (root == nullptr)
        return -1;
    long n = 0;
    for (const qorv_rule *r = root->all_rules; r != nullptr; r = r->next)
        ++n;
    return n;
}

const char *qorv_embed_server_name(size_t i)
{
    return qorv_env_saved_name(i);
}

int qorv_embed_add_server_var(const char *name, size_t name_len, const char *value)
{
    if (name == nullptr || value == nullptr ||
        name_len > static_cast<size_t>(QORV_SERVER_ENV_ENTRY_MAX) ||
        qorv_env_filter_check(name, static_cast<unsigned int>(name_len)) == nullptr)
        return 0;
    char entry[QORV_SERVER_ENV_ENTRY_MAX + 1];
    size_t len = name_len;
    std::memcpy(entry, name, len);
    if (len < QORV_SERVER_ENV_ENTRY_MAX)
        entry[len++] = '=';
    size_t value_len = strnlen(value, QORV_SERVER_ENV_ENTRY_MAX);
    if (value_len > QORV_SERVER_ENV_ENTRY_MAX - len)
        value_len = QORV_SERVER_ENV_ENTRY_MAX - len;
    std::memcpy(entry + len, value, value_len);
    entry[len + value_len] = '\0';
    qorv_add_value_to_global_server(entry, QORV_SERVER_ENV_ENTRY_MAX);
    return 1;
}

} // extern "C"
