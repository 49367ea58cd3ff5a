/*
 * Where the calls come in (hooks.h): the wrapped entries of the watched
 * functions, the check path that functions and methods share, and the
 * compile hooks of eval and the include forms.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php.h"

#include "qorv/embed.h"

#include "php_qorv.h"
#include "block_result.h"
#include "call_check.h"
#include "exec_hooks.h"
#include "extension.h"
#include "hooks.h"
#include "qorv_methods.h"
#include "request.h"
#include "watched.h"

static const char *const hook_names[KIND_COUNT] = {NULL,           "eval",    "include",
                                                   "include_once", "require", "require_once"};

static HashTable wrapped; /* zend_function address -> watched* */
static bool wrapped_ready;
static watched hooks[KIND_COUNT]; /* compile-hook kinds (index 0 unused) */
static zend_op_array *(*orig_compile_file)(zend_file_handle *, int);
static zend_op_array *(*orig_compile_string)(zend_string *, const char *, zend_compile_position);
static zend_result (*orig_post_startup)(void);

/* ---- watched names ---- */

static zend_ulong fn_key(const zend_function *fn)
{
    return (zend_ulong)(uintptr_t)fn;
}

static ZEND_NAMED_FUNCTION(qorv_watched_handler);

static enum watched_kind hook_kind(const char *name)
{
    for (int k = KIND_EVAL; k < KIND_COUNT; k++)
        if (strcmp(name, hook_names[k]) == 0)
            return (enum watched_kind)k;
    return KIND_FUNCTION;
}

/* The record of the watched entry `fn` named `lower`, made (with the entry's
 * original handler) the first time the entry is named; `is_new`, when given,
 * says whether it was made now. Records live until module end. */
static watched *wrapped_record(zend_function *fn, const zend_string *lower, bool *is_new)
{
    watched *w = zend_hash_index_find_ptr(&wrapped, fn_key(fn));
    if (is_new != NULL)
        *is_new = w == NULL;
    if (w == NULL) {
        w = pecalloc(1, sizeof *w, 1);
        w->fn = fn;
        w->orig = fn->internal_function.handler;
        w->name = pestrndup(ZSTR_VAL(lower), ZSTR_LEN(lower), 1);
        zend_hash_index_add_new_ptr(&wrapped, fn_key(fn), w);
    }
    return w;
}

/* Enumeration callback: watches one function of the loaded database. */
static void on_database_function(const char *name, const qorv_embed_function *info, void *payload)
{
    zend_string *lower;
    watched *w;
    enum watched_kind kind;
    (void)payload;

    if (name == NULL || *name == '\0')
        return;

    {
        zend_string *given = zend_string_init(name, strlen(name), 0);
        lower = zend_string_tolower(given);
        zend_string_release(given);
    }
    kind = hook_kind(ZSTR_VAL(lower));
    if (kind != KIND_FUNCTION) {
        w = &hooks[kind];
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
        qorv_php.watched_count++;
    w->active = true;
    w->fn_info = *info;
}

/* Makes the watched set that of the loaded database. */
void qorv_hooks_watch_database(void)
{
    watched *w;
    ZEND_HASH_FOREACH_PTR(&wrapped, w)
    {
        w->active = false;
    }
    ZEND_HASH_FOREACH_END();
    for (int k = KIND_EVAL; k < KIND_COUNT; k++)
        hooks[k].active = false;
    qorv_php.watched_count = 0;
    qorv_methods_begin();
    qorv_engine_foreach_function(qorv_php.engine, on_database_function, NULL);
    qorv_methods_end();
    long rules = qorv_engine_rule_count(qorv_php.engine);
    qorv_php.rule_count = rules > 0 ? (zend_long)rules : 0;
}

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

static watched *watched_of(zend_function *fn)
{
    watched *w = zend_hash_index_find_ptr(&wrapped, fn_key(fn));
    if (w == NULL && fn->common.function_name != NULL) {
        /* A closure made of the function carries a copy of its entry. */
        zend_function *orig = zend_hash_find_ptr_lc(CG(function_table), fn->common.function_name);
        if (orig != NULL)
            w = zend_hash_index_find_ptr(&wrapped, fn_key(orig));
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
    if (qorv_php.active && w->active && !qorv_php.in_check) {
        zend_string *params[QORV_EMBED_PARAMS_MAX] = {NULL};
        int count = (int)ZEND_CALL_NUM_ARGS(execute_data);
        bool block;
        if (count > QORV_EMBED_PARAMS_MAX)
            count = QORV_EMBED_PARAMS_MAX;
        for (int i = 0; i < count; i++)
            params[i] = Z_TYPE_P(ZEND_CALL_ARG(execute_data, i + 1)) == IS_UNDEF
                            ? NULL
                            : param_text(ZEND_CALL_ARG(execute_data, i + 1));
        block = qorv_check_call(w, params, count, object_class);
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
    if (qorv_php.active && !qorv_php.in_check) {
        enum watched_kind kind = executing_kind();
        int rule_id;
        if (kind == KIND_FUNCTION && EG(current_execute_data) == NULL &&
            qorv_request_start_blocked(&rule_id)) {
            qorv_block_call("request", NULL, rule_id);
            return NULL;
        }
        if (kind != KIND_FUNCTION && kind != KIND_EVAL && hooks[kind].active) {
            zend_string *path = include_target(fh);
            bool block = qorv_check_call(&hooks[kind], &path, 1, NULL);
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
    if (qorv_php.active && !qorv_php.in_check && hooks[KIND_EVAL].active &&
        executing_kind() == KIND_EVAL) {
        if (qorv_check_call(&hooks[KIND_EVAL], &source, 1, NULL))
            return NULL;
    }
    return orig_compile_string(source, filename, position);
}

static zend_result qorv_post_startup(void)
{
    if (orig_post_startup != NULL && orig_post_startup() != SUCCESS)
        return FAILURE;
    /* Every module's functions are registered now. */
    if (qorv_php.active)
        qorv_hooks_watch_database();
    return SUCCESS;
}

/* ---- module and request ---- */

void qorv_hooks_startup(void)
{
    zend_hash_init(&wrapped, 32, NULL, NULL, 1);
    wrapped_ready = true;
    for (int k = KIND_EVAL; k < KIND_COUNT; k++)
        hooks[k].name = (char *)hook_names[k];
}

void qorv_hooks_install(void)
{
    orig_compile_string = zend_compile_string;
    zend_compile_string = qorv_compile_string;
    orig_post_startup = zend_post_startup_cb;
    zend_post_startup_cb = qorv_post_startup;
}

void qorv_hooks_shutdown(void)
{
    watched *w;
    if (orig_compile_string != NULL)
        zend_compile_string = orig_compile_string;
    qorv_exec_hooks_unwrap_compile_file(qorv_compile_file, orig_compile_file);
    qorv_methods_shutdown();
    if (!wrapped_ready)
        return;
    ZEND_HASH_FOREACH_PTR(&wrapped, w)
    {
        /* Only an entry still registered under its name is restored: the
         * functions of a module unloaded before this one are gone. */
        zend_function *fn = zend_hash_str_find_ptr(CG(function_table), w->name, strlen(w->name));
        if (fn == w->fn)
            fn->internal_function.handler = w->orig;
        pefree(w->name, 1);
        pefree(w, 1);
    }
    ZEND_HASH_FOREACH_END();
    zend_hash_destroy(&wrapped);
    wrapped_ready = false;
}

void qorv_hooks_request_start(void)
{
    if (orig_compile_file == NULL)
        orig_compile_file = qorv_exec_hooks_wrap_compile_file(qorv_compile_file);
    qorv_exec_hooks_request_start();
}

void qorv_hooks_request_end(void)
{
    forget_include_paths();
}
