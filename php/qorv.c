/*
 * The qorv extension: reports the calls of the functions that the rules
 * database watches to the detection core, and logs or blocks what it detects.
 *
 * Watched internal functions are wrapped by replacing the handler in their
 * function entry (the original is kept and called), so that a blocked call
 * does not run at all, however it is reached (directly, through a variable
 * name, call_user_func, array_map, reflection or a closure). eval is watched
 * in the engine's compile-string hook; the include and require forms and the
 * request's main script in its compile-file hook, put on top of opcache's so
 * that a cached file is checked too (exec_hooks.c).
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php.h"
#include "php_ini.h"
#include "SAPI.h"
#include "ext/standard/info.h"
#include "zend_exceptions.h"
#include "zend_smart_str.h"

#include <time.h>

#include "qorv/qorv.h"

#include "php_qorv.h"
#include "block_result.h"
#include "exec_hooks.h"
#include "qorv_alert.h"
#include "qorv_methods.h"
#include "settings.h"
#include "request_input.h"
#include "qorv_status.h"

ZEND_DECLARE_MODULE_GLOBALS(qorv)

/* Kinds of a watched name. */
enum watched_kind {
    KIND_FUNCTION,
    KIND_EVAL,
    KIND_INCLUDE,
    KIND_INCLUDE_ONCE,
    KIND_REQUIRE,
    KIND_REQUIRE_ONCE,
    KIND_COUNT
};

/* One watched name: a wrapped internal function or a compile-hook kind. */
typedef struct watched {
    zend_function *fn;           /* the wrapped entry; null for a compile-hook kind */
    zif_handler orig;            /* its original handler */
    char *name;                  /* lower case, persistent */
    qorv_embed_function fn_info; /* flow code, parameter-check digit, compiled entry */
    bool active;                 /* named by the database in use */
} watched;

static const char *const hook_names[KIND_COUNT] = {NULL,           "eval",    "include",
                                                   "include_once", "require", "require_once"};

/* Process-wide state of the extension (one request at a time per process). */
static struct {
    bool active;       /* a database is loaded and in use */
    bool compiled;     /* the compiled pattern database is in use */
    int load_status;   /* last qorv_make_global_copy status */
    HashTable wrapped; /* zend_function address -> watched* */
    bool wrapped_ready;
    watched hooks[KIND_COUNT]; /* compile-hook kinds (index 0 unused) */
    zend_long watched_count;
    zend_long rule_count;
    time_t last_reload;
    const char *last_reload_result;
    int64_t files_seen_ms; /* when the files were last looked at (monotonic) */
    bool in_check;
    /* Request state. */
    bool request_blocked;
    int request_block_rule; /* the request-start rule that blocked it */
    char *script;           /* resolved path of the requested script */
} qorv;

static zend_class_entry *qorv_blocked_ce;
static bool hooks_installed; /* false: the installation directory was refused */
static zend_op_array *(*orig_compile_file)(zend_file_handle *, int);
static zend_op_array *(*orig_compile_string)(zend_string *, const char *, zend_compile_position);
static zend_result (*orig_post_startup)(void);

/* ---- settings ---- */

/* Stores 0 for the keyword `zero` and 1 for `one` (either case) at `p`;
 * refuses anything else with a warning, so that a mistyped mode never
 * passes silently. */
static zend_result set_keyword(zend_long *p, const zend_ini_entry *entry, const zend_string *value,
                               const char *zero, const char *one)
{
    if (strcasecmp(ZSTR_VAL(value), zero) == 0)
        *p = 0;
    else if (strcasecmp(ZSTR_VAL(value), one) == 0)
        *p = 1;
    else {
        php_error_docref(
            NULL, E_WARNING,
            "%s: \"%s\" is neither %s nor %s; the setting is refused and keeps its default",
            ZSTR_VAL(entry->name), ZSTR_VAL(value), zero, one);
        return FAILURE;
    }
    return SUCCESS;
}

static ZEND_INI_MH(on_update_mode)
{
    if (!qorv_setting_change_allowed(entry, stage))
        return FAILURE;
    return set_keyword((zend_long *)ZEND_INI_GET_ADDR(), entry, new_value, "log", "block");
}

static ZEND_INI_MH(on_update_block_action)
{
    if (!qorv_setting_change_allowed(entry, stage))
        return FAILURE;
    /* PHP's ini parser reads a bare false (or off, no, none) as "". */
    if (ZSTR_LEN(new_value) == 0) {
        *(zend_long *)ZEND_INI_GET_ADDR() = QORV_PHP_BLOCK_FALSE;
        return SUCCESS;
    }
    return set_keyword((zend_long *)ZEND_INI_GET_ADDR(), entry, new_value, "false", "exception");
}

/* Nothing a script, a .user.ini or a php_value can change: what is checked,
 * blocked and reported is the administrator's (settings.h). */
#define QORV_INI_SCOPE QORV_INI_SYSTEM_ONLY

PHP_INI_BEGIN()
STD_PHP_INI_ENTRY("qorv.install_dir", "", PHP_INI_SYSTEM, qorv_on_update_system_string, install_dir,
                  zend_qorv_globals, qorv_globals)
STD_PHP_INI_ENTRY("qorv.app_name", "", PHP_INI_SYSTEM, qorv_on_update_system_string, app_name,
                  zend_qorv_globals, qorv_globals)
STD_PHP_INI_ENTRY("qorv.mode", "log", QORV_INI_SCOPE, on_update_mode, mode, zend_qorv_globals,
                  qorv_globals)
STD_PHP_INI_ENTRY("qorv.block_action", "false", QORV_INI_SCOPE, on_update_block_action,
                  block_action, zend_qorv_globals, qorv_globals)
STD_PHP_INI_BOOLEAN("qorv.log_all", "0", QORV_INI_SCOPE, qorv_on_update_system_bool, log_all,
                    zend_qorv_globals, qorv_globals)
STD_PHP_INI_ENTRY("qorv.level", "0", QORV_INI_SCOPE, qorv_on_update_count, level, zend_qorv_globals,
                  qorv_globals)
STD_PHP_INI_ENTRY("qorv.debug_log", "", PHP_INI_SYSTEM, qorv_on_update_system_string, debug_log,
                  zend_qorv_globals, qorv_globals)
STD_PHP_INI_ENTRY("qorv.alert_log", "syslog", PHP_INI_SYSTEM, qorv_on_update_system_string,
                  alert_log, zend_qorv_globals, qorv_globals)
STD_PHP_INI_BOOLEAN("qorv.alert_error_log", "0", QORV_INI_SCOPE, qorv_on_update_system_bool,
                    alert_error_log, zend_qorv_globals, qorv_globals)
STD_PHP_INI_ENTRY("qorv.alert_burst", "100", QORV_INI_SCOPE, qorv_on_update_burst, alert_burst,
                  zend_qorv_globals, qorv_globals)
STD_PHP_INI_ENTRY("qorv.alert_param_len", "256", QORV_INI_SCOPE, qorv_on_update_count,
                  alert_param_len, zend_qorv_globals, qorv_globals)
STD_PHP_INI_ENTRY("qorv.repeat_threshold", "0", QORV_INI_SCOPE, qorv_on_update_count,
                  repeat_threshold, zend_qorv_globals, qorv_globals)
STD_PHP_INI_ENTRY("qorv.reload_interval", "0", PHP_INI_SYSTEM, qorv_on_update_count,
                  reload_interval, zend_qorv_globals, qorv_globals)
STD_PHP_INI_BOOLEAN("qorv.exclude_list", "1", PHP_INI_SYSTEM, qorv_on_update_system_bool,
                    exclude_list, zend_qorv_globals, qorv_globals)
STD_PHP_INI_ENTRY("qorv.malware_dir", "", PHP_INI_SYSTEM, qorv_on_update_system_string, malware_dir,
                  zend_qorv_globals, qorv_globals)
STD_PHP_INI_ENTRY("qorv.syslog_facility", "user", PHP_INI_SYSTEM, qorv_on_update_facility,
                  syslog_facility, zend_qorv_globals, qorv_globals)
PHP_INI_END()

static PHP_GINIT_FUNCTION(qorv)
{
    memset(qorv_globals, 0, sizeof *qorv_globals);
}

/* ---- watched names ---- */

static zend_ulong fn_key(const zend_function *fn)
{
    return (zend_ulong)(uintptr_t)fn;
}

static void debug_line(const char *text)
{
    const char *path = QORV_G(debug_log);
    if (path != NULL && *path != '\0')
        qorv_write_debug_log(path, QORV_LOG_LINE, "qorv extension: %s", text);
}

static ZEND_NAMED_FUNCTION(qorv_watched_handler);

static enum watched_kind hook_kind(const char *name)
{
    for (int k = KIND_EVAL; k < KIND_COUNT; k++)
        if (strcmp(name, hook_names[k]) == 0)
            return (enum watched_kind)k;
    return KIND_FUNCTION;
}

/* Enumeration callback: watches one function of the loaded database. */
/* The record of the watched entry `fn` named `lower`, made (with the entry's
 * original handler) the first time the entry is named; `is_new`, when given,
 * says whether it was made now. Records live until module end. */
static watched *wrapped_record(zend_function *fn, const zend_string *lower, bool *is_new)
{
    watched *w = zend_hash_index_find_ptr(&qorv.wrapped, fn_key(fn));
    if (is_new != NULL)
        *is_new = w == NULL;
    if (w == NULL) {
        w = pecalloc(1, sizeof *w, 1);
        w->fn = fn;
        w->orig = fn->internal_function.handler;
        w->name = pestrndup(ZSTR_VAL(lower), ZSTR_LEN(lower), 1);
        zend_hash_index_add_new_ptr(&qorv.wrapped, fn_key(fn), w);
    }
    return w;
}

static void on_database_function(const char *name, const char *func_info, int in_dict, int listed,
                                 const qorv_pd_func *entry)
{
    qorv_embed_function info;
    zend_string *lower;
    watched *w;
    enum watched_kind kind;
    (void)in_dict;
    (void)listed;

    if (name == NULL || *name == '\0')
        return;
    qorv_embed_function_of(func_info, entry, &info);

    {
        zend_string *given = zend_string_init(name, strlen(name), 0);
        lower = zend_string_tolower(given);
        zend_string_release(given);
    }
    kind = hook_kind(ZSTR_VAL(lower));
    if (kind != KIND_FUNCTION) {
        w = &qorv.hooks[kind];
    } else if (qorv_is_method_name(ZSTR_VAL(lower))) {
        /* A method, keyed by its class's entry (qorv_methods.c). */
        zend_class_entry *ce;
        zend_function *fn = qorv_method_entry(ZSTR_VAL(lower), ZSTR_LEN(lower), &ce);
        if (fn == NULL) {
            zend_string_release(lower);
            return;
        }
        w = wrapped_record(fn, lower, NULL);
        qorv_method_wrap(fn, ce, w);
    } else {
        zend_function *fn = zend_hash_find_ptr(CG(function_table), lower);
        if (fn == NULL || fn->type != ZEND_INTERNAL_FUNCTION) {
            zend_string_release(lower);
            return; /* a user function or one of an extension not loaded */
        }
        bool is_new;
        w = wrapped_record(fn, lower, &is_new);
        if (is_new) {
            fn->internal_function.handler = qorv_watched_handler;
            qorv_exec_hooks_watch_function(fn);
        }
    }
    zend_string_release(lower);
    if (!w->active)
        qorv.watched_count++;
    w->active = true;
    w->fn_info = info;
}

/* Makes the watched set that of the loaded database. */
static void watch_database_functions(void)
{
    watched *w;
    ZEND_HASH_FOREACH_PTR(&qorv.wrapped, w)
    {
        w->active = false;
    }
    ZEND_HASH_FOREACH_END();
    for (int k = KIND_EVAL; k < KIND_COUNT; k++)
        qorv.hooks[k].active = false;
    qorv.watched_count = 0;
    qorv_methods_begin();
    qorv.compiled = qorv_func_foreach(on_database_function) == 1;
    qorv_methods_end();
    long rules = qorv_embed_rule_count();
    qorv.rule_count = rules > 0 ? (zend_long)rules : 0;
}

/* What the core loads: databases, exclude list and malware directory. */
static qorv_embed_options load_options(void)
{
    qorv_embed_options o;
    qorv_embed_options_init(&o);
    o.app_name = QORV_G(app_name);
    o.exclude_list = QORV_G(exclude_list) ? 1 : 0;
    if (QORV_G(malware_dir) != NULL && *QORV_G(malware_dir) != '\0')
        o.malware_dir = QORV_G(malware_dir);
    return o;
}

/* ---- the check of one watched call ---- */

/* Converts a parameter as PHP converts it to a string; other values give null. */
static zend_string *param_text(zval *z)
{
    ZVAL_DEREF(z);
    switch (Z_TYPE_P(z)) {
    case IS_STRING:
        return zend_string_copy(Z_STR_P(z));
    case IS_NULL:
    case IS_FALSE:
    case IS_TRUE:
    case IS_LONG:
    case IS_DOUBLE:
        return zval_get_string_func(z);
    default:
        return NULL;
    }
}

/* Raises the block of a call of `name` (`fn`: its function entry, null for an
 * include or eval): the exception when it is the block action or when the
 * function's return type allows neither false nor null, else the warning. */
static void block_call(const char *name, const zend_function *fn, int chain_id)
{
    if (QORV_G(block_action) == QORV_PHP_BLOCK_EXCEPTION ||
        qorv_block_result_of(fn) == QORV_BLOCK_THROWS)
        zend_throw_exception_ex(qorv_blocked_ce, chain_id, "%s() blocked by rule %d", name,
                                chain_id);
    else
        php_error_docref(NULL, E_WARNING, "blocked by qorv rule %d", chain_id);
}

/*
 * Reports one call of `w` with its parameters (null: skipped, kept as an empty
 * text so that positions stay those of the call) and tells whether it is to
 * be blocked. Alerts what the verdict reports.
 */
static bool check_call(const watched *w, zend_string *const *params, int count,
                       const zend_class_entry *object_class)
{
    qorv_check_result res;
    qorv_embed_call call;
    const char *texts[QORV_FUNC_PARAM_SLOTS];
    size_t lens[QORV_FUNC_PARAM_SLOTS];
    bool block;

    qorv.in_check = true;
    if (count > QORV_FUNC_PARAM_SLOTS)
        count = QORV_FUNC_PARAM_SLOTS;
    for (int i = 0; i < count; i++) {
        texts[i] = params[i] != NULL ? ZSTR_VAL(params[i]) : "";
        lens[i] = params[i] != NULL ? ZSTR_LEN(params[i]) : 0;
    }
    qorv_embed_call_init(&call);
    call.script = zend_get_executed_filename();
    call.params = texts;
    call.param_lens = lens;
    call.param_count = count;
    call.code = (unsigned char)w->fn_info.code;
    call.param_flags = w->fn_info.param_flags;
    qorv_embed_prepare(&call);
    if (call.code != 0 && qorv_php_request_input_held(params, count))
        qorv_queue_buffer_uppercase_last(); /* the call holds request input */
    qorv_embed_check(&res, w->name, &w->fn_info, QORV_G(log_all), (int32_t)QORV_G(level), 0);
    qorv.in_check = false;
    qorv_alert_stopped_runs();
    const char *flow = qorv_queue_buffer_string();

    if (QORV_G(debug_log) != NULL && *QORV_G(debug_log) != '\0')
        qorv_print_params_new(w->name, QORV_G(debug_log));
    if (res.result == 0)
        return false;

    block = QORV_G(mode) == QORV_PHP_MODE_BLOCK && res.recognizer == QORV_RECOGNIZER_COMMON &&
            qorv_result_action(&res, 1) != 0;
    qorv_alert alert = {
        .chain_id = res.chain_id,
        .recognizer = res.message,
        .result = res.result,
        .info = res.rule_info,
        .function = w->name,
        .object_class = object_class != NULL ? ZSTR_VAL(object_class->name) : NULL,
        .script = qorv_get_cur_php_fname(),
        .file = zend_get_executed_filename(),
        .line = (int)zend_get_executed_lineno(),
        .flow = flow,
        .params = params,
        .param_count = count,
        .action = block ? "blocked" : "logged",
    };
    qorv_alert_emit(&alert);
    if (block)
        block_call(w->name, w->fn, res.chain_id);
    return block;
}

static watched *watched_of(zend_function *fn)
{
    watched *w = zend_hash_index_find_ptr(&qorv.wrapped, fn_key(fn));
    if (w == NULL && fn->common.function_name != NULL) {
        /* A closure made of the function carries a copy of its entry. */
        zend_function *orig = zend_hash_find_ptr_lc(CG(function_table), fn->common.function_name);
        if (orig != NULL)
            w = zend_hash_index_find_ptr(&qorv.wrapped, fn_key(orig));
    }
    return w;
}

static ZEND_NAMED_FUNCTION(qorv_watched_handler)
{
    watched *w = watched_of(execute_data->func);
    if (w == NULL) {
        zend_throw_error(NULL, "qorv: no original handler for a wrapped function");
        return;
    }
    qorv_run_watched(w, w->orig, NULL, INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

/* The one check path of watched functions and methods. */
void qorv_run_watched(watched *w, zif_handler orig, const zend_class_entry *object_class,
                      INTERNAL_FUNCTION_PARAMETERS)
{
    if (qorv.active && w->active && !qorv.in_check) {
        zend_string *params[QORV_FUNC_PARAM_SLOTS] = {NULL};
        int count = (int)ZEND_CALL_NUM_ARGS(execute_data);
        bool block;
        if (count > QORV_FUNC_PARAM_SLOTS)
            count = QORV_FUNC_PARAM_SLOTS;
        for (int i = 0; i < count; i++)
            params[i] = Z_TYPE_P(ZEND_CALL_ARG(execute_data, i + 1)) == IS_UNDEF
                            ? NULL
                            : param_text(ZEND_CALL_ARG(execute_data, i + 1));
        block = check_call(w, params, count, object_class);
        for (int i = 0; i < count; i++)
            if (params[i] != NULL)
                zend_string_release(params[i]);
        if (block) {
            if (!EG(exception)) {
                if (qorv_block_result_of(w->fn) == QORV_BLOCK_RETURNS_NULL)
                    RETVAL_NULL();
                else
                    RETVAL_FALSE;
            }
            return;
        }
    }
    orig(INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

/* The watched kind of the include or eval being executed, or KIND_FUNCTION. */
static enum watched_kind executing_kind(void)
{
    zend_execute_data *ex = EG(current_execute_data);
    if (ex == NULL || ex->func == NULL || !ZEND_USER_CODE(ex->func->type) || ex->opline == NULL ||
        ex->opline->opcode != ZEND_INCLUDE_OR_EVAL)
        return KIND_FUNCTION;
    switch (ex->opline->extended_value) {
    case ZEND_EVAL:
        return KIND_EVAL;
    case ZEND_INCLUDE:
        return KIND_INCLUDE;
    case ZEND_INCLUDE_ONCE:
        return KIND_INCLUDE_ONCE;
    case ZEND_REQUIRE:
        return KIND_REQUIRE;
    case ZEND_REQUIRE_ONCE:
        return KIND_REQUIRE_ONCE;
    default:
        return KIND_FUNCTION;
    }
}

/*
 * Real paths of the absolute include targets seen in this request, so that a
 * template included many times is resolved once (the engine resolves the same
 * name through its own cache of real paths). A relative name is resolved
 * each time: it depends on the include path and the including script.
 * Released at request end.
 */
#define INCLUDE_PATH_SLOTS 8
static struct {
    zend_string *name;
    zend_string *path;
} include_paths[INCLUDE_PATH_SLOTS];
static unsigned int include_path_next;

static void forget_include_paths(void)
{
    for (int i = 0; i < INCLUDE_PATH_SLOTS; i++) {
        if (include_paths[i].name != NULL) {
            zend_string_release(include_paths[i].name);
            zend_string_release(include_paths[i].path);
            include_paths[i].name = include_paths[i].path = NULL;
        }
    }
    include_path_next = 0;
}

/* The file an include or require names, resolved as the engine resolves it
 * (the name itself when it cannot be); the caller releases it. */
static zend_string *include_target(zend_file_handle *fh)
{
    zend_string *name = fh->filename;
    zend_string *path;
    bool absolute;
    if (fh->opened_path != NULL)
        return zend_string_copy(fh->opened_path);
    absolute = ZSTR_LEN(name) > 0 && ZSTR_VAL(name)[0] == '/';
    if (absolute)
        for (int i = 0; i < INCLUDE_PATH_SLOTS; i++)
            if (include_paths[i].name != NULL && zend_string_equals(include_paths[i].name, name))
                return zend_string_copy(include_paths[i].path);
    path = zend_resolve_path(name);
    if (path == NULL)
        return zend_string_copy(name);
    if (absolute) {
        unsigned int slot = include_path_next++ % INCLUDE_PATH_SLOTS;
        if (include_paths[slot].name != NULL) {
            zend_string_release(include_paths[slot].name);
            zend_string_release(include_paths[slot].path);
        }
        include_paths[slot].name = zend_string_copy(name);
        include_paths[slot].path = zend_string_copy(path);
    }
    return path;
}

static zend_op_array *qorv_compile_file(zend_file_handle *fh, int type)
{
    if (qorv.active && !qorv.in_check) {
        enum watched_kind kind = executing_kind();
        if (kind == KIND_FUNCTION && EG(current_execute_data) == NULL && qorv.request_blocked) {
            block_call("request", NULL, qorv.request_block_rule);
            return NULL;
        }
        if (kind != KIND_FUNCTION && kind != KIND_EVAL && qorv.hooks[kind].active) {
            zend_string *path = include_target(fh);
            bool block = check_call(&qorv.hooks[kind], &path, 1, NULL);
            zend_string_release(path);
            if (block)
                return NULL;
        }
    }
    return orig_compile_file(fh, type);
}

static zend_op_array *qorv_compile_string(zend_string *source, const char *filename,
                                          zend_compile_position position)
{
    if (qorv.active && !qorv.in_check && qorv.hooks[KIND_EVAL].active &&
        executing_kind() == KIND_EVAL) {
        if (check_call(&qorv.hooks[KIND_EVAL], &source, 1, NULL))
            return NULL;
    }
    return orig_compile_string(source, filename, position);
}

/* ---- reload ---- */

static int64_t monotonic_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/*
 * Whether the database files are due to be looked at: at every request, or
 * with qorv.reload_interval set, once that many seconds have passed since
 * they were last looked at (the stats of a look cost a request a few
 * microseconds).
 */
static bool files_due(void)
{
    int64_t now;
    if (QORV_G(reload_interval) <= 0)
        return true;
    now = monotonic_ms();
    if (now - qorv.files_seen_ms < (int64_t)QORV_G(reload_interval) * 1000)
        return false;
    qorv.files_seen_ms = now;
    return true;
}

/* Loads the databases again when their files changed. A failed reload keeps
 * the set in use; with nothing loaded, a database installed later is taken
 * up by the next request that looks at the files. */
static void reload_if_changed(void)
{
    qorv_embed_options opts = load_options();
    int status = -1;
    int result;
    if (!files_due())
        return;
    result = qorv_embed_reload(&opts, &status);
    if (result == QORV_EMBED_UNCHANGED)
        return;
    qorv.last_reload = time(NULL);
    if (status >= 0)
        qorv.load_status = status;
    qorv_status_reload(result == QORV_EMBED_RELOADED, qorv.active,
                       qorv_embed_load_status_text(qorv.load_status));
    qorv.last_reload_result = qorv_status_last_reload();
    if (result == QORV_EMBED_RELOADED) {
        qorv.active = true;
        watch_database_functions();
        debug_line("database reloaded");
    } else {
        debug_line("database reload failed");
    }
}

/* ---- module and request ---- */

static zend_result qorv_post_startup(void)
{
    if (orig_post_startup != NULL && orig_post_startup() != SUCCESS)
        return FAILURE;
    /* Every module's functions are registered now. */
    if (qorv.active)
        watch_database_functions();
    return SUCCESS;
}

static PHP_MINIT_FUNCTION(qorv)
{
    zend_class_entry ce;
    const char *dir;

    REGISTER_INI_ENTRIES();
    qorv_php_request_input_minit(type, module_number);
    INIT_CLASS_ENTRY(ce, "QorvBlockedException", NULL);
    qorv_blocked_ce = zend_register_internal_class_ex(&ce, zend_ce_exception);

    zend_hash_init(&qorv.wrapped, 32, NULL, NULL, 1);
    qorv.wrapped_ready = true;
    for (int k = KIND_EVAL; k < KIND_COUNT; k++)
        qorv.hooks[k].name = (char *)hook_names[k];

    dir = QORV_G(install_dir);
    if (dir != NULL && *dir != '\0' && qorv_set_install_dir(dir) != 0) {
        php_error_docref(NULL, E_WARNING,
                         "qorv: installation directory \"%s\" refused (empty or too long); "
                         "the protection is inactive",
                         dir);
        return SUCCESS;
    }
    if (QORV_G(debug_log) != NULL && *QORV_G(debug_log) != '\0')
        qorv_set_debug_log_path(QORV_G(debug_log));
    qorv_embed_options opts = load_options();
    qorv.load_status = -1;
    qorv_embed_load(&opts, &qorv.load_status);
    qorv.last_reload = time(NULL);
    qorv.files_seen_ms = monotonic_ms();
    qorv.active = qorv.load_status == QORV_LOAD_OK;
    qorv.last_reload_result = qorv.active ? "loaded" : "failed";
    if (!qorv.active) {
        qorv_status_startup_failed(qorv_get_install_dir(),
                                   qorv_embed_load_status_text(qorv.load_status));
        debug_line("no database at start; inactive");
    } else {
        qorv_alert_startup();
        debug_line("database loaded");
    }

    hooks_installed = true;
    orig_compile_string = zend_compile_string;
    zend_compile_string = qorv_compile_string;
    orig_post_startup = zend_post_startup_cb;
    zend_post_startup_cb = qorv_post_startup;
    return SUCCESS;
}

static PHP_MSHUTDOWN_FUNCTION(qorv)
{
    watched *w;
    if (hooks_installed)
        zend_compile_string = orig_compile_string;
    qorv_exec_hooks_unwrap_compile_file(qorv_compile_file, orig_compile_file);
    qorv_methods_shutdown();
    if (qorv.wrapped_ready) {
        ZEND_HASH_FOREACH_PTR(&qorv.wrapped, w)
        {
            /* Only an entry still registered under its name is restored: the
             * functions of a module unloaded before this one are gone. */
            zend_function *fn =
                zend_hash_str_find_ptr(CG(function_table), w->name, strlen(w->name));
            if (fn == w->fn)
                fn->internal_function.handler = w->orig;
            pefree(w->name, 1);
            pefree(w, 1);
        }
        ZEND_HASH_FOREACH_END();
        zend_hash_destroy(&qorv.wrapped);
        qorv.wrapped_ready = false;
    }
    qorv_embed_unload();
    qorv_clean_global_server();
    qorv_alert_shutdown();
    qorv.active = false;
    UNREGISTER_INI_ENTRIES();
    return SUCCESS;
}

static const char *server_text(HashTable *server, const char *name)
{
    zval *v = server ? zend_hash_str_find(server, name, strlen(name)) : NULL;
    return v != NULL && Z_TYPE_P(v) == IS_STRING ? Z_STRVAL_P(v) : NULL;
}

/*
 * Gives the core the request's server variables and the alerts their URI and
 * remote address. Building $_SERVER costs the import of the whole server
 * environment, which a script that never reads it does not pay: so the kept
 * names are asked of the SAPI one by one where it answers such questions (the
 * values as the web server passed them, before any input filter), and
 * $_SERVER is read (built if need be) only where it does not.
 */
static void capture_server_vars(void)
{
    HashTable *server = NULL;
    qorv_init_global_server_no_env();
    if (Z_TYPE(PG(http_globals)[TRACK_VARS_SERVER]) != IS_ARRAY && sapi_module.getenv != NULL) {
        const char *uri = NULL, *addr = NULL;
        const char *name;
        for (size_t i = 0; (name = qorv_embed_server_name(i)) != NULL; i++) {
            size_t len = strlen(name);
            /* The SAPI's own text, valid for the request. */
            const char *value = sapi_module.getenv(name, len);
            if (value == NULL)
                continue;
            qorv_embed_add_server_var(name, len, value);
            if (strcmp(name, "REQUEST_URI") == 0)
                uri = value;
            else if (strcmp(name, "REMOTE_ADDR") == 0)
                addr = value;
        }
        qorv_alert_request_start(uri, addr);
        return;
    }
    if (zend_is_auto_global_str(ZEND_STRL("_SERVER")) &&
        Z_TYPE(PG(http_globals)[TRACK_VARS_SERVER]) == IS_ARRAY)
        server = Z_ARRVAL(PG(http_globals)[TRACK_VARS_SERVER]);
    if (server != NULL) {
        zend_string *key;
        zval *value;
        ZEND_HASH_FOREACH_STR_KEY_VAL(server, key, value)
        {
            if (key != NULL && Z_TYPE_P(value) == IS_STRING)
                qorv_embed_add_server_var(ZSTR_VAL(key), ZSTR_LEN(key), Z_STRVAL_P(value));
        }
        ZEND_HASH_FOREACH_END();
    }
    qorv_alert_request_start(server_text(server, "REQUEST_URI"),
                             server_text(server, "REMOTE_ADDR"));
}

static PHP_RINIT_FUNCTION(qorv)
{
    qorv_check_result res;
    const char *path;
    char resolved[MAXPATHLEN];

    qorv.request_blocked = false;
    if (!hooks_installed)
        return SUCCESS; /* installation directory refused */
    if (orig_compile_file == NULL)
        orig_compile_file = qorv_exec_hooks_wrap_compile_file(qorv_compile_file);
    qorv_exec_hooks_request_start();
    reload_if_changed();
    if (!qorv.active)
        return SUCCESS;
    qorv_stopped_runs_new_request();
    qorv_embed_begin_request(QORV_G(repeat_threshold) > 0 ? (uint64_t)QORV_G(repeat_threshold) : 0);

    capture_server_vars();
    qorv_php_request_input_start();

    /* The requested script, resolved as the engine resolves it. */
    path = SG(request_info).path_translated;
    if (path != NULL && VCWD_REALPATH(path, resolved) != NULL)
        path = resolved;
    qorv.script = path != NULL ? estrdup(path) : NULL;
    qorv_set_cur_php_fname(qorv.script, NULL, 1);

    qorv.in_check = true;
    qorv_check_chain_rinit(&res, QORV_G(log_all), (int32_t)QORV_G(level), 0,
                           qorv.script ? qorv.script : "");
    qorv.in_check = false;
    if (res.result != 0) {
        bool block = QORV_G(mode) == QORV_PHP_MODE_BLOCK &&
                     res.recognizer == QORV_RECOGNIZER_COMMON && qorv_result_action(&res, 1) != 0;
        qorv_alert alert = {
            .chain_id = res.chain_id,
            .recognizer = res.message,
            .result = res.result,
            .info = res.rule_info,
            .function = "request start",
            .script = qorv.script,
            .file = qorv.script,
            .flow = "",
            .params = NULL,
            .param_count = 0,
            .action = block ? "blocked" : "logged",
        };
        qorv_alert_emit(&alert);
        qorv.request_blocked = block;
        qorv.request_block_rule = res.chain_id;
    }
    return SUCCESS;
}

static PHP_RSHUTDOWN_FUNCTION(qorv)
{
    if (qorv.active) {
        qorv_alert_stopped_runs();
        qorv_set_cur_php_fname(NULL, NULL, 1);
        qorv_free_func_params_new();
        qorv_alert_request_end();
        qorv_php_request_input_end();
    }
    forget_include_paths();
    if (qorv.script != NULL) {
        efree(qorv.script);
        qorv.script = NULL;
    }
    qorv.request_blocked = false;
    return SUCCESS;
}

static PHP_MINFO_FUNCTION(qorv)
{
    char text[256];
    php_info_print_table_start();
    php_info_print_table_row(2, "qorv protection", qorv.active ? "active" : "inactive");
    php_info_print_table_row(2, "Version", PHP_QORV_VERSION);
    php_info_print_table_row(2, "Installation directory", qorv_get_install_dir());
    snprintf(text, sizeof text, "%d (%s)", qorv.load_status,
             qorv_embed_load_status_text(qorv.load_status));
    php_info_print_table_row(2, "Load status", text);
    if (qorv.active) {
        const char *path = "";
        int form = qorv_loaded_form(QORV_PART_RULES, &path);
        php_info_print_table_row(2, "Database form",
                                 form == QORV_FORM_COMPILED ? "compiled pattern database"
                                 : form == QORV_FORM_MAPPED ? "rule records, mapped dump"
                                                            : "rule records, plain dump");
        php_info_print_table_row(2, "Database file", path);
        snprintf(text, sizeof text, "%lld", (long long)qorv_get_current_db_sig());
        php_info_print_table_row(2, "Database signature", text);
        snprintf(text, sizeof text, "%ld", (long)qorv.watched_count);
        php_info_print_table_row(2, "Watched functions", text);
        qorv_methods_info();
        snprintf(text, sizeof text, "%ld", (long)qorv.rule_count);
        php_info_print_table_row(2, "Rules", text);
    }
    php_info_print_table_row(2, "Mode", QORV_G(mode) == QORV_PHP_MODE_BLOCK ? "block" : "log");
    php_info_print_table_row(2, "Alerts", qorv_alert_delivery());
    if (qorv.last_reload != 0) {
        struct tm tm;
        char stamp[32];
        gmtime_r(&qorv.last_reload, &tm);
        strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
        snprintf(text, sizeof text, "%s, %s", stamp, qorv.last_reload_result);
        php_info_print_table_row(2, "Last load", text);
    }
    php_info_print_table_row(2, "Exclude list",
                             !QORV_G(exclude_list)               ? "off"
                             : qorv_exclude_list.pattern != NULL ? "loaded"
                                                                 : "none loaded");
    php_info_print_table_row(2, "Malware directory",
                             qorv_malware_dir_path == NULL ? "none"
                             : qorv_malware_dir_fd >= 0    ? qorv_malware_dir_path
                                                           : "not found");
    php_info_print_table_end();
    DISPLAY_INI_ENTRIES();
}

zend_module_entry qorv_module_entry = {STANDARD_MODULE_HEADER,
                                       "qorv",
                                       NULL,
                                       PHP_MINIT(qorv),
                                       PHP_MSHUTDOWN(qorv),
                                       PHP_RINIT(qorv),
                                       PHP_RSHUTDOWN(qorv),
                                       PHP_MINFO(qorv),
                                       PHP_QORV_VERSION,
                                       PHP_MODULE_GLOBALS(qorv),
                                       PHP_GINIT(qorv),
                                       NULL,
                                       NULL,
                                       STANDARD_MODULE_PROPERTIES_EX};

#ifdef COMPILE_DL_QORV
ZEND_GET_MODULE(qorv)
#endif
