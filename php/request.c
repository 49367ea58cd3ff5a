/*
 * The request (request.h): the look at the database files, the request's
 * server variables and script, the request-start check, and the end.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php.h"
#include "SAPI.h"

#include <time.h>

#include "qorv/qorv.h"

#include "php_qorv.h"
#include "extension.h"
#include "hooks.h"
#include "qorv_alert.h"
#include "qorv_status.h"
#include "request.h"
#include "request_input.h"

static int64_t files_seen_ms; /* when the files were last looked at (monotonic) */
static bool request_blocked;  /* the request-start check blocked the request */
static int request_block_rule; /* the rule that blocked it */
static char *script;           /* resolved path of the requested script */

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
    if (now - files_seen_ms < (int64_t)QORV_G(reload_interval) * 1000)
        return false;
    files_seen_ms = now;
    return true;
}

/* Loads the databases again when their files changed. A failed reload keeps
 * the set in use; with nothing loaded, a database installed later is taken
 * up by the next request that looks at the files. */
static void reload_if_changed(void)
{
    qorv_embed_options opts = qorv_php_load_options();
    int status = -1;
    int result;
    if (!files_due())
        return;
    result = qorv_embed_reload(&opts, &status);
    if (result == QORV_EMBED_UNCHANGED)
        return;
    qorv_php.last_reload = time(NULL);
    if (status >= 0)
        qorv_php.load_status = status;
    qorv_status_reload(result == QORV_EMBED_RELOADED, qorv_php.active,
                       qorv_embed_load_status_text(qorv_php.load_status));
    qorv_php.last_reload_result = qorv_status_last_reload();
    if (result == QORV_EMBED_RELOADED) {
        qorv_php.active = true;
        qorv_hooks_watch_database();
        qorv_php_debug_line("database reloaded");
    } else {
        qorv_php_debug_line("database reload failed");
    }
}

/* ---- request start and end ---- */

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

PHP_RINIT_FUNCTION(qorv)
{
    qorv_check_result res;
    const char *path;
    char resolved[MAXPATHLEN];

    request_blocked = false;
    if (!qorv_php.hooks_ready)
        return SUCCESS; /* installation directory refused */
    qorv_hooks_request_start();
    reload_if_changed();
    if (!qorv_php.active)
        return SUCCESS;
    qorv_stopped_runs_new_request();
    qorv_embed_begin_request(QORV_G(repeat_threshold) > 0 ? (uint64_t)QORV_G(repeat_threshold) : 0);

    capture_server_vars();
    qorv_php_request_input_start();

    /* The requested script, resolved as the engine resolves it. */
    path = SG(request_info).path_translated;
    if (path != NULL && VCWD_REALPATH(path, resolved) != NULL)
        path = resolved;
    script = path != NULL ? estrdup(path) : NULL;
    qorv_set_cur_php_fname(script, NULL, 1);

    qorv_php.in_check = true;
    qorv_check_chain_rinit(&res, QORV_G(log_all), (int32_t)QORV_G(level), 0,
                           script ? script : "");
    qorv_php.in_check = false;
    if (res.result != 0) {
        bool block = QORV_G(mode) == QORV_PHP_MODE_BLOCK &&
                     res.recognizer == QORV_RECOGNIZER_COMMON && qorv_result_action(&res, 1) != 0;
        qorv_alert alert = {
            .chain_id = res.chain_id,
            .recognizer = res.message,
            .result = res.result,
            .info = res.rule_info,
            .function = "request start",
            .script = script,
            .file = script,
            .flow = "",
            .params = NULL,
            .param_count = 0,
            .action = block ? "blocked" : "logged",
        };
        qorv_alert_emit(&alert);
        request_blocked = block;
        request_block_rule = res.chain_id;
    }
    return SUCCESS;
}

PHP_RSHUTDOWN_FUNCTION(qorv)
{
    if (qorv_php.active) {
        qorv_alert_stopped_runs();
        qorv_set_cur_php_fname(NULL, NULL, 1);
        qorv_free_func_params_new();
        qorv_alert_request_end();
        qorv_php_request_input_end();
    }
    qorv_hooks_request_end();
    if (script != NULL) {
        efree(script);
        script = NULL;
    }
    request_blocked = false;
    return SUCCESS;
}

void qorv_request_files_seen(void)
{
    files_seen_ms = monotonic_ms();
}

bool qorv_request_start_blocked(int *rule_id)
{
    if (request_blocked)
        *rule_id = request_block_rule;
    return request_blocked;
}
