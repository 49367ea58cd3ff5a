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

#include "qorv/embed.h"
#include "qorv/expression_limit.h"

#include "php_qorv.h"
#include "call_check.h"
#include "extension.h"
#include "hooks.h"
#include "qorv_alert.h"
#include "qorv_status.h"
#include "request.h"
#include "request_input.h"

static int64_t files_seen_ms;  /* when the files were last looked at (monotonic) */
static bool request_blocked;   /* the request-start check blocked the request */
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
    int status = -1;
    int result;
    if (!files_due())
        return;
    result = qorv_engine_reload(qorv_php.engine, &status);
    if (result == QORV_EMBED_UNCHANGED)
        return;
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

/* The server variable names the core keeps, with their lengths (constant
 * texts of the core, listed once per process), and where the alerts' two
 * are among them. */
static struct {
    const char **names;
    size_t *lens;
    size_t count;
    size_t uri, addr; /* indexes of REQUEST_URI and REMOTE_ADDR; count: none */
} kept;

static void list_kept_names(void)
{
    size_t n = 0;
    if (kept.names != NULL)
        return;
    while (qorv_embed_server_name(n) != NULL)
        n++;
    kept.names = pecalloc(n + 1, sizeof *kept.names, 1);
    kept.lens = pecalloc(n + 1, sizeof *kept.lens, 1);
    kept.count = n;
    kept.uri = kept.addr = n;
    for (size_t i = 0; i < n; i++) {
        kept.names[i] = qorv_embed_server_name(i);
        kept.lens[i] = strlen(kept.names[i]);
        if (strcmp(kept.names[i], "REQUEST_URI") == 0)
            kept.uri = i;
        else if (strcmp(kept.names[i], "REMOTE_ADDR") == 0)
            kept.addr = i;
    }
}

/* The request's server variables as the engine takes them, of texts that
 * PHP keeps for the whole request (the engine copies the ones it keeps).
 * Lists of up to SERVER_VARS_INLINE entries need no allocation. */
#define SERVER_VARS_INLINE 32
typedef struct server_vars {
    const char **names;
    const size_t *name_lens;
    const char **values;
    size_t count;
    const char *values_in[SERVER_VARS_INLINE];
    /* $_SERVER's own names, read where the SAPI is not asked. */
    const char **names_of_hash;
    size_t *lens_of_hash;
} server_vars;

static void server_vars_free(server_vars *sv)
{
    if (sv->values != sv->values_in)
        efree(sv->values);
    if (sv->names_of_hash != NULL) {
        efree(sv->names_of_hash);
        efree(sv->lens_of_hash);
    }
}

/*
 * Gathers the request's server variables for the core and gives the alerts
 * their URI and remote address. Building $_SERVER costs the import of the
 * whole server environment, which a script that never reads it does not
 * pay: so the kept names are asked of the SAPI one by one where it answers
 * such questions (the values as the web server passed them, before any
 * input filter), and $_SERVER is read (built if need be) only where it does
 * not.
 */
static void capture_server_vars(server_vars *sv)
{
    HashTable *server = NULL;
    size_t room;
    sv->names_of_hash = NULL;
    sv->lens_of_hash = NULL;
    if (Z_TYPE(PG(http_globals)[TRACK_VARS_SERVER]) != IS_ARRAY && sapi_module.getenv != NULL) {
        list_kept_names();
        sv->values = kept.count <= SERVER_VARS_INLINE
                         ? sv->values_in
                         : safe_emalloc(kept.count, sizeof *sv->values, 0);
        sv->names = kept.names;
        sv->name_lens = kept.lens;
        sv->count = kept.count;
        /* The SAPI's own texts, valid for the request; null: not sent. */
        for (size_t i = 0; i < kept.count; i++)
            sv->values[i] = sapi_module.getenv(kept.names[i], kept.lens[i]);
        qorv_alert_request_start(kept.uri < kept.count ? sv->values[kept.uri] : NULL,
                                 kept.addr < kept.count ? sv->values[kept.addr] : NULL);
        return;
    }
    if (zend_is_auto_global_str(ZEND_STRL("_SERVER")) &&
        Z_TYPE(PG(http_globals)[TRACK_VARS_SERVER]) == IS_ARRAY)
        server = Z_ARRVAL(PG(http_globals)[TRACK_VARS_SERVER]);
    room = server != NULL ? zend_hash_num_elements(server) : 0;
    sv->values =
        room <= SERVER_VARS_INLINE ? sv->values_in : safe_emalloc(room, sizeof *sv->values, 0);
    sv->names_of_hash = safe_emalloc(room + 1, sizeof *sv->names_of_hash, 0);
    sv->lens_of_hash = safe_emalloc(room + 1, sizeof *sv->lens_of_hash, 0);
    sv->names = sv->names_of_hash;
    sv->name_lens = sv->lens_of_hash;
    sv->count = 0;
    if (server != NULL) {
        zend_string *key;
        zval *value;
        ZEND_HASH_FOREACH_STR_KEY_VAL(server, key, value)
        {
            if (key != NULL && Z_TYPE_P(value) == IS_STRING && sv->count < room) {
                sv->names_of_hash[sv->count] = ZSTR_VAL(key);
                sv->lens_of_hash[sv->count] = ZSTR_LEN(key);
                sv->values[sv->count] = Z_STRVAL_P(value);
                sv->count++;
            }
        }
        ZEND_HASH_FOREACH_END();
    }
    qorv_alert_request_start(server_text(server, "REQUEST_URI"),
                             server_text(server, "REMOTE_ADDR"));
}

PHP_RINIT_FUNCTION(qorv)
{
    const char *path;
    char resolved[MAXPATHLEN];
    qorv_embed_request req;
    qorv_embed_verdict start;
    server_vars sv;

    request_blocked = false;
    if (!qorv_php.hooks_ready)
        return SUCCESS; /* no engine: the settings were refused */
    qorv_hooks_request_start();
    reload_if_changed();
    if (!qorv_php.active)
        return SUCCESS;
    qorv_stopped_runs_new_request();
    capture_server_vars(&sv);
    qorv_php_request_input_start();

    /* The requested script, resolved as the engine resolves it. */
    path = SG(request_info).path_translated;
    if (path != NULL && VCWD_REALPATH(path, resolved) != NULL)
        path = resolved;
    script = path != NULL ? estrdup(path) : NULL;

    qorv_embed_request_init(&req);
    req.script = script;
    req.server_names = sv.names;
    req.server_name_lens = sv.name_lens;
    req.server_values = sv.values;
    req.server_count = sv.count;
    req.repeat_threshold = QORV_G(repeat_threshold) > 0 ? (uint64_t)QORV_G(repeat_threshold) : 0;
    req.log_all = QORV_G(log_all) ? 1 : 0;
    req.level = (int32_t)QORV_G(level);
    qorv_embed_verdict_init(&start);
    qorv_php.in_check = true;
    qorv_engine_begin_request(qorv_php.engine, &req, &start);
    qorv_php.in_check = false;
    server_vars_free(&sv);
    if (start.detected) {
        qorv_alert alert = {
            .function = "request start",
            .script = script,
            .file = script,
            .flow = "",
        };
        request_blocked = qorv_alert_verdict(&start, &alert);
        request_block_rule = start.rule_id;
    }
    return SUCCESS;
}

PHP_RSHUTDOWN_FUNCTION(qorv)
{
    if (qorv_php.active) {
        qorv_alert_stopped_runs();
        qorv_engine_end_request(qorv_php.engine);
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

void qorv_request_shutdown(void)
{
    if (kept.names != NULL) {
        pefree(kept.names, 1);
        pefree(kept.lens, 1);
        kept.names = NULL;
    }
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
