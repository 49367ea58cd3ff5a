// Embedding interface, the engine handle: one object that holds the options
// a set was opened with and the settings of the running request, so that an
// embedder passes the handle instead of repeating them on every call. The
// core's state behind it is process-wide, so one engine is open at a time.
#include "qorv/embed.h"

#include "qorv/check.h"
#include "qorv/current_script.h"
#include "qorv/func_params.h"
#include "qorv/install_dir.h"
#include "qorv/server_env.h"

#include "core/embed_engine.h"
#include "core/embed_script.h"

#include <atomic>
#include <cstring>
#include <ctime>

namespace {

// The one engine of the process, and whether it is handed out.
qorv_engine the_engine;
std::atomic<bool> engine_open{false};

bool request_ok(const qorv_embed_request *r)
{
    return r != nullptr && r->size >= sizeof(qorv_embed_request) &&
           r->version == QORV_EMBED_VERSION;
}

bool verdict_ok(const qorv_embed_verdict *v)
{
    return v != nullptr && v->size >= sizeof(qorv_embed_verdict) &&
           v->version == QORV_EMBED_VERSION;
}

// Whether a check found nothing: every field empty, as most calls end.
bool nothing_found(const qorv_check_result &res)
{
    return res.result == 0 && res.recognizer == 0 && res.chain_id == 0 && res.rule_info == 0 &&
           res.action == 0 && res.message == nullptr;
}

// Empties a checked verdict structure, its size and version kept: what
// qorv_embed_verdict_of makes of an empty result, without the call.
void clear_verdict(qorv_embed_verdict *v)
{
    const uint32_t size = v->size, version = v->version;
    std::memset(v, 0, sizeof *v);
    v->size = size;
    v->version = version;
}

void empty_verdict(qorv_embed_verdict *v)
{
    qorv_check_result none;
    std::memset(&none, 0, sizeof none);
    qorv_embed_verdict_of(&none, v);
}

// Copies `text` into `buf`; a null text stays null. False when it does not fit.
bool copy_text(const char *text, char *buf, size_t size, const char **out)
{
    if (text == nullptr) {
        *out = nullptr;
        return true;
    }
    size_t n = std::strlen(text);
    if (n >= size)
        return false;
    std::memcpy(buf, text, n + 1);
    *out = buf;
    return true;
}

bool copy_options(const qorv_embed_options *o, qorv_engine *e)
{
    e->options = *o;
    e->options.size = sizeof e->options;
    return copy_text(o->install_dir, e->install_dir, sizeof e->install_dir,
                     &e->options.install_dir) &&
           copy_text(o->app_name, e->app_name, sizeof e->app_name, &e->options.app_name) &&
           copy_text(o->malware_dir, e->malware_dir, sizeof e->malware_dir,
                     &e->options.malware_dir);
}

// Records what an open or a reload did: the load status of an attempt (one
// that left `status` at -1 attempted nothing), and the result and time of a
// call that changed something.
void record_load(qorv_engine *e, int result, int status)
{
    if (status >= 0)
        e->load_status = status;
    if (result == QORV_EMBED_UNCHANGED || result == QORV_EMBED_BAD_ARGUMENT)
        return;
    e->load_result = result;
    e->load_time = static_cast<int64_t>(std::time(nullptr));
}

void add_server_vars(const qorv_embed_request *r)
{
    if (r->server_names == nullptr || r->server_values == nullptr)
        return;
    for (size_t i = 0; i < r->server_count; ++i) {
        const char *name = r->server_names[i];
        const char *value = r->server_values[i];
        if (name == nullptr || value == nullptr)
            continue;
        size_t len = r->server_name_lens != nullptr ? r->server_name_lens[i] : std::strlen(name);
        qorv_embed_add_server_var(name, len, value);
    }
}

} // namespace

extern "C" {

int qorv_engine_open(const qorv_embed_options *o, qorv_engine **out, int *load_status)
{
    if (out == nullptr)
        return QORV_EMBED_BAD_ARGUMENT;
    *out = nullptr;
    if (o == nullptr || o->size < sizeof(qorv_embed_options) || o->version != QORV_EMBED_VERSION)
        return QORV_EMBED_BAD_ARGUMENT;
    bool expected = false;
    if (!engine_open.compare_exchange_strong(expected, true))
        return QORV_EMBED_BUSY;
    qorv_engine *e = &the_engine;
    std::memset(e, 0, sizeof *e);
    if (!copy_options(o, e)) {
        engine_open.store(false);
        return QORV_EMBED_BAD_ARGUMENT;
    }
    int status = -1;
    int result = qorv_embed_load(&e->options, &status);
    if (load_status != nullptr && status >= 0)
        *load_status = status;
    if (result != QORV_EMBED_OK && result != QORV_EMBED_LOAD_FAILED) {
        engine_open.store(false);
        return result;
    }
    e->load_status = -1;
    record_load(e, result, status);
    *out = e;
    return result;
}

int qorv_engine_reload(qorv_engine *e, int *load_status)
{
    if (e == nullptr)
        return QORV_EMBED_BAD_ARGUMENT;
    int status = -1;
    int result = qorv_embed_reload(&e->options, &status);
    if (load_status != nullptr && status >= 0)
        *load_status = status;
    record_load(e, result, status);
    return result;
}

void qorv_engine_close(qorv_engine *e)
{
    if (e == nullptr)
        return;
    qorv_free_func_params_new();
    qorv_clean_global_server();
    qorv_embed_unload();
    std::memset(e, 0, sizeof *e);
    engine_open.store(false);
}

void qorv_embed_request_init(qorv_embed_request *r)
{
    if (r == nullptr)
        return;
    std::memset(r, 0, sizeof *r);
    r->size = sizeof *r;
    r->version = QORV_EMBED_VERSION;
}

int qorv_engine_begin_request(qorv_engine *e, const qorv_embed_request *r,
                              qorv_embed_verdict *start)
{
    if (e == nullptr || !request_ok(r) || (start != nullptr && !verdict_ok(start)))
        return QORV_EMBED_BAD_ARGUMENT;
    qorv_embed_begin_request(r->repeat_threshold);
    e->log_all = r->log_all != 0;
    e->level = r->level;
    qorv_init_global_server_no_env();
    add_server_vars(r);
    if (r->script != nullptr)
        qorv::embed_set_script(r->script);
    else
        qorv_set_cur_php_fname(nullptr, nullptr, 1);
    if (start != nullptr)
        empty_verdict(start);
    if (!qorv::embed_loaded())
        return QORV_EMBED_NOT_LOADED;
    if (start == nullptr)
        return QORV_EMBED_OK;
    qorv_check_result res;
    qorv_check_chain_rinit(&res, e->log_all, e->level, 0, r->script != nullptr ? r->script : "");
    return qorv_embed_verdict_of(&res, start);
}

const char *qorv_engine_script(qorv_engine *e)
{
    return e != nullptr ? qorv_get_cur_php_fname() : "";
}

void qorv_engine_end_request(qorv_engine *e)
{
    if (e == nullptr)
        return;
    qorv_set_cur_php_fname(nullptr, nullptr, 1);
    qorv_free_func_params_new();
}

int qorv_engine_check_call(qorv_engine *e, const char *func_name, const qorv_embed_function *fn,
                           const qorv_embed_call *c, qorv_embed_verdict *v)
{
    if (e == nullptr || func_name == nullptr || fn == nullptr || !verdict_ok(v))
        return QORV_EMBED_BAD_ARGUMENT;
    // The verdict is filled once, at the end, on the path every call takes.
    if (!qorv::embed_loaded()) {
        empty_verdict(v);
        return QORV_EMBED_NOT_LOADED;
    }
    if (qorv_embed_prepare(c) != QORV_EMBED_OK) {
        empty_verdict(v);
        return QORV_EMBED_BAD_ARGUMENT;
    }
    qorv_check_result res;
    qorv_embed_check(&res, func_name, fn, e->log_all, e->level, 0);
    if (nothing_found(res)) {
        clear_verdict(v);
        return QORV_EMBED_OK;
    }
    return qorv_embed_verdict_of(&res, v);
}

int qorv_engine_check_flow(qorv_engine *e, qorv_embed_verdict *v, const char *func_name,
                           char *flow, size_t flow_len, const char *script)
{
    if (e == nullptr)
        return QORV_EMBED_BAD_ARGUMENT;
    return qorv_embed_check_flow(v, func_name, flow, flow_len, script, e->log_all, e->level);
}

int qorv_engine_foreach_function(qorv_engine *e, qorv_embed_function_cb cb, void *payload)
{
    return e != nullptr ? qorv_embed_foreach_function(cb, payload) : -1;
}

long qorv_engine_rule_count(qorv_engine *e)
{
    return e != nullptr ? qorv_embed_rule_count() : -1;
}

} // extern "C"
