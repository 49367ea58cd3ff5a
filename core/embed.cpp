// Embedding interface: one way to load everything a check reads and to
// prepare and run the check of one call, shared by the PHP extension and the
// rules tool's test runner.
#include "qorv/embed.h"

#include "qorv/check.h"
#include "qorv/current_script.h"
#include "qorv/danger_marks.h"
#include "qorv/exclude_list.h"
#include "qorv/func_params.h"
#include "qorv/install_dir.h"
#include "qorv/loader.h"
#include "qorv/pd_scan.h"
#include "qorv/queue_buffer.h"
#include "qorv/rce_logger.h"
#include "qorv/script_rules.h"

#include "core/embed_script.h"

#include <cstddef>
#include <cstring>

static_assert(QORV_EMBED_PARAMS_MAX == QORV_FUNC_PARAM_SLOTS, "the call's kept parameters");

namespace {
// Copies of the current script's name: the core keeps the pointer it is
// handed (a caller's text may not live that long), and the script-rule cache
// knows a name by that pointer, so a changed name always gets a buffer that
// neither the current record nor the cache's quick slots point to.
char script_names[4][QORV_SCRIPT_NAME_SIZE];
} // namespace

void qorv::embed_set_script(const char *name)
{
    const char *raw = qorv_cur_php_file.fname_raw;
    for (auto &b : script_names)
        if (raw == b && std::strncmp(b, name, sizeof b - 1) == 0) {
            qorv_set_cur_php_fname(b, nullptr, 0);
            return;
        }
    for (auto &b : script_names) {
        if (b == raw || b == qorv_script_rules.script_raw || b == qorv_script_rules.any_raw)
            continue;
        size_t n = strnlen(name, sizeof b - 1);
        std::memcpy(b, name, n);
        b[n] = '\0';
        qorv_set_cur_php_fname(b, nullptr, 0);
        return;
    }
}

namespace {
// Room for the malware directory derived from the installation directory.
char malware_path[QORV_INSTALL_DIR_MAX + sizeof QORV_EMBED_MALWARE_DIR + 2];

bool options_ok(const qorv_embed_options *o)
{
    return o != nullptr && o->size >= sizeof(qorv_embed_options) &&
           o->version == QORV_EMBED_VERSION;
}

qorv_global_copy_args load_args(const qorv_embed_options *o)
{
    qorv_global_copy_args args{nullptr, nullptr};
    if (o->app_name != nullptr && o->app_name[0] != '\0')
        args.app_name = o->app_name;
    return args;
}

// The malware directory the options name: their own, the installation
// directory's, or null for none (also when the derived name does not fit).
const char *malware_dir_of(const qorv_embed_options *o)
{
    if (o->malware_dir != nullptr)
        return o->malware_dir[0] != '\0' ? o->malware_dir : nullptr;
    if (qorv_install_path(malware_path, sizeof malware_path, QORV_EMBED_MALWARE_DIR) < 0)
        return nullptr;
    return malware_path;
}

void set_up_exclude_list(const qorv_embed_options *o)
{
    qorv_set_exclude_list_opt(o->exclude_list != 0 ? 1 : 0);
    if (o->exclude_list != 0)
        qorv_load_exclude_list(nullptr);
}

// Whether the configured malware directory differs from `want`.
bool malware_dir_differs(const char *want)
{
    if (want == nullptr || qorv_malware_dir_path == nullptr)
        return want != qorv_malware_dir_path;
    return std::strcmp(want, qorv_malware_dir_path) != 0;
}

} // namespace

extern "C" {

void qorv_embed_options_init(qorv_embed_options *o)
{
    if (o == nullptr)
        return;
    std::memset(o, 0, sizeof *o);
    o->size = sizeof *o;
    o->version = QORV_EMBED_VERSION;
    o->exclude_list = 1;
}

void qorv_embed_call_init(qorv_embed_call *c)
{
    if (c == nullptr)
        return;
    std::memset(c, 0, sizeof *c);
    c->size = sizeof *c;
    c->version = QORV_EMBED_VERSION;
}

int qorv_embed_load(const qorv_embed_options *o, int *load_status)
{
    if (!options_ok(o))
        return QORV_EMBED_BAD_ARGUMENT;
    if (o->install_dir != nullptr && o->install_dir[0] != '\0' &&
        qorv_set_install_dir(o->install_dir) != 0)
        return QORV_EMBED_BAD_DIR;
    const char *marks = malware_dir_of(o);
    if (marks != nullptr && std::strlen(marks) >= QORV_SCRIPT_NAME_SIZE)
        return QORV_EMBED_BAD_DIR;
    // A set loaded before is replaced; the current script's whitelist entry
    // pointed into it.
    qorv_set_cur_php_fname(nullptr, nullptr, 1);
    qorv_free_queue();
    qorv_free_global_copy();
    qorv_global_copy_args args = load_args(o);
    int status = qorv_make_global_copy(&args);
    if (load_status != nullptr)
        *load_status = status;
    set_up_exclude_list(o);
    qorv_set_malware_directory_config(marks);
    return status == QORV_LOAD_OK ? QORV_EMBED_OK : QORV_EMBED_LOAD_FAILED;
}

int qorv_embed_reload(const qorv_embed_options *o, int *load_status)
{
    if (!options_ok(o))
        return QORV_EMBED_BAD_ARGUMENT;
    qorv_global_copy_args args = load_args(o);
    int result = qorv_reload_if_changed(&args, load_status);
    if (result == QORV_RELOAD_DONE)
        qorv_set_cur_php_fname(nullptr, nullptr, 1);
    set_up_exclude_list(o);
    const char *marks = malware_dir_of(o);
    if (result == QORV_RELOAD_DONE || malware_dir_differs(marks) ||
        (marks != nullptr && qorv_malware_dir_fd < 0))
        if (marks == nullptr || std::strlen(marks) < QORV_SCRIPT_NAME_SIZE)
            qorv_set_malware_directory_config(marks);
    switch (result) {
    case QORV_RELOAD_UNCHANGED:
        return QORV_EMBED_UNCHANGED;
    case QORV_RELOAD_DONE:
        return QORV_EMBED_RELOADED;
    default:
        return QORV_EMBED_LOAD_FAILED;
    }
}

void qorv_embed_unload(void)
{
    qorv_set_cur_php_fname(nullptr, nullptr, 1);
    qorv_free_queue();
    qorv_free_global_copy();
    qorv_free_exclude_list();
    qorv_set_malware_directory_config(nullptr);
}

void qorv_embed_begin_request(uint64_t repeat_threshold)
{
    qorv_queue_buffer_init(repeat_threshold);
    qorv_free_func_params_new();
    qorv_rce_logger_mode = 0;
}

int qorv_embed_function_of(const char *func_info, const qorv_pd_func *entry,
                           qorv_embed_function *out)
{
    if (out == nullptr)
        return -1;
    std::memset(out, 0, sizeof *out);
    if (entry != nullptr) {
        char info[3] = {0, '0', '0'};
        qorv_pd_database_make_info(entry, info);
        out->code = info[0];
        out->entry = entry;
        return 0;
    }
    if (func_info == nullptr)
        return -1;
    out->code = func_info[0];
    out->param_flags = qorv_get_params_flags(func_info);
    return 0;
}

namespace {
struct wanted_function {
    const char *name;
    qorv_embed_function *out;
    bool found;
};

void find_one(const char *name, const qorv_embed_function *fn, void *payload)
{
    auto *w = static_cast<wanted_function *>(payload);
    if (!w->found && std::strcmp(name, w->name) == 0) {
        *w->out = *fn;
        w->found = true;
    }
}
} // namespace

int qorv_embed_find_function(const char *name, qorv_embed_function *out)
{
    if (out == nullptr)
        return -1;
    std::memset(out, 0, sizeof *out);
    if (name == nullptr)
        return -1;
    wanted_function wanted{name, out, false};
    qorv_embed_foreach_function(find_one, &wanted);
    return wanted.found ? 0 : -1;
}

int qorv_embed_prepare(const qorv_embed_call *c)
{
    // A caller built before `request_input` was added hands a structure that
    // ends before it.
    constexpr size_t first_size = offsetof(qorv_embed_call, request_input);
    if (c == nullptr || c->size < first_size || c->version != QORV_EMBED_VERSION)
        return QORV_EMBED_BAD_ARGUMENT;
    const bool request_input =
        c->size >= offsetof(qorv_embed_call, request_input) + sizeof c->request_input &&
        c->request_input != 0;
    if (c->script != nullptr) {
        qorv::embed_set_script(c->script);
    }
    qorv_free_func_params_new();
    for (int i = 0; i < c->param_count && i < QORV_FUNC_PARAM_SLOTS; ++i) {
        const char *p = c->params != nullptr && c->params[i] != nullptr ? c->params[i] : "";
        size_t len = c->param_lens != nullptr && c->params != nullptr && c->params[i] != nullptr
                         ? c->param_lens[i]
                         : std::strlen(p);
        qorv_add_func_param_new(p, len);
    }
    if (c->code != 0) {
        qorv_queue_buffer_add_keep_ends(c->code);
        if (c->param_flags != 0) {
            char code = static_cast<char>(c->code);
            qorv_param_check(&code, nullptr, c->param_flags);
            if (code != static_cast<char>(c->code))
                qorv_queue_buffer_uppercase_last();
        }
        if (request_input)
            qorv_queue_buffer_uppercase_last();
    }
    return QORV_EMBED_OK;
}

void qorv_embed_check(qorv_check_result *res, const char *func_name,
                      const qorv_embed_function *fn, int log_all, int32_t level, int32_t func_id)
{
    if (res == nullptr)
        return;
    char flow[QORV_QUEUE_BUFFER_SIZE];
    uint64_t flow_len = qorv_queue_buffer_string_len();
    if (flow_len >= sizeof flow)
        flow_len = sizeof flow - 1;
    std::memcpy(flow, qorv_queue_buffer_string(), flow_len);
    flow[flow_len] = '\0';
    const char first = flow[0];
    if (fn != nullptr && fn->entry != nullptr && qorv_pd_database_header() != nullptr)
        qorv_pd_database_check(res, fn->entry, flow, flow_len, log_all, level, func_id);
    else
        qorv_check_chain(nullptr, res, log_all, func_name != nullptr ? func_name : "", flow,
                         flow_len, level, func_id);
    // A rule that marked the call marks it in the request's flow too.
    if (flow_len > 0 && flow[0] != first)
        qorv_queue_buffer_uppercase_last();
}

} // extern "C"
