/*
 * Embedding interface: what a program that protects a PHP runtime (the PHP
 * extension) and the tools call to load the databases and to check calls, so
 * that all of them prepare a check the same way: a case that passes in the
 * rules tool's test runner passes in PHP.
 *
 * The engine handle is the way in:
 *
 *   qorv_embed_options o;
 *   qorv_engine *e;
 *   qorv_embed_options_init(&o);
 *   o.install_dir = "/usr/share/qorv-php-opts";
 *   qorv_engine_open(&o, &e, &load_status);          at start-up
 *   ... per request:
 *   qorv_engine_reload(e, &load_status);             new rules, when they changed
 *   qorv_engine_begin_request(e, &request, &start);  server variables, script, settings;
 *                                                    `start`: the request-start verdict
 *   qorv_engine_check_call(e, name, &fn, &call, &v); per watched call: its parameters and
 *                                                    request-input mark; `v`: the verdict
 *   qorv_engine_end_request(e);
 *   qorv_engine_close(e);                            at shutdown
 *
 * Beside it: qorv_embed_version, the status texts, the function enumeration
 * with a payload (qorv_engine_foreach_function), the one-shot check of a
 * tool (qorv_engine_check_flow), the flow text into a buffer of a given
 * size, the rule count, the server variables the core keeps, and what the
 * engine has in use for a status page (qorv_engine_status). The engine
 * calls are built on the lower calls of the first half of this header
 * (qorv_embed_load, _reload, _begin_request, _prepare, _check,
 * _verdict_of), which stay for embedders that drive the steps themselves.
 *
 * Caveats: the core's state is process-wide (databases, exclude list,
 * malware directory, current script, call parameters, flow queue), so one
 * engine is open per process at a time, and one check runs at a time; loads
 * and reloads go between checks. The function information handed out
 * (`entry`) is valid until the next load, reload that returns
 * QORV_EMBED_RELOADED, or close. C99; no call allocates on the check path
 * (prepare, check, check_call).
 */
#ifndef QORV_EMBED_H
#define QORV_EMBED_H

#include <stddef.h>
#include <stdint.h>

#include "qorv/pd_database.h"
#include "qorv/verdict.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Version of the options and call structures this header describes. */
#define QORV_EMBED_VERSION 1

/* Name of the default malware directory, inside the installation directory. */
#define QORV_EMBED_MALWARE_DIR "malware"

/* Parameters of a call that a check keeps; later ones are not looked at. */
#define QORV_EMBED_PARAMS_MAX 10

/* Results of the embedding calls; qorv_embed_status_text names each. */
typedef enum qorv_embed_status {
    QORV_EMBED_OK = 0,           /* done (load: the databases are in use) */
    QORV_EMBED_UNCHANGED = 1,    /* reload: no database file changed */
    QORV_EMBED_RELOADED = 2,     /* reload: a new set is in use, the old one released */
    QORV_EMBED_LOAD_FAILED = 3,  /* no usable set loaded (load), or the new set failed and the
                                    one in use is kept (reload); see the load status */
    QORV_EMBED_BAD_ARGUMENT = 4, /* null or too small structure, unknown version */
    QORV_EMBED_BAD_DIR = 5,      /* installation or malware directory empty or too long */
    QORV_EMBED_NOT_LOADED = 6,   /* no rules database is loaded */
    QORV_EMBED_BUSY = 7          /* qorv_engine_open: an engine is already open in this process */
} qorv_embed_status;

/*
 * What to load. Give `size` as sizeof(qorv_embed_options) and `version` as
 * QORV_EMBED_VERSION (qorv_embed_options_init does both); fields a later
 * version adds go at the end, so an older caller's smaller structure stays
 * accepted.
 */
typedef struct qorv_embed_options {
    uint32_t size;
    uint32_t version;
    const char *install_dir; /* installation directory; null or "": the current one */
    const char *app_name;    /* application whitelist to load; null or "": none */
    int exclude_list;        /* 1: load the installation directory's exclude list and use it
                                (default); 0: the exclusion test finds nothing excluded */
    const char *malware_dir; /* malware directory; null: the installation directory's
                                QORV_EMBED_MALWARE_DIR (default); "": none */
} qorv_embed_options;

/* What a check needs to know of a watched function. */
typedef struct qorv_embed_function {
    char code;                 /* its code in the flow; 0 for none */
    int param_flags;           /* parameter-check digit (4 patterns, 2 domains); 0 none */
    const qorv_pd_func *entry; /* its entry when the compiled pattern database is in use */
} qorv_embed_function;

/* One call to prepare. `size` and `version` as for the options. */
typedef struct qorv_embed_call {
    uint32_t size;
    uint32_t version;
    const char *script;             /* the running script; null: the current one stays */
    const char *const *params;      /* the parameters as texts, in order (null items: "") */
    const size_t *param_lens;       /* their lengths; null: each is NUL-terminated */
    int param_count;                /* at most QORV_EMBED_PARAMS_MAX are kept */
    int code;                       /* the call's code, put in front of the flow; 0: none */
    int param_flags;                /* parameter-check digit of the called function */
    int request_input;              /* 1: a parameter holds request input: the call's code goes
                                       into the flow upper-cased (a caller whose structure ends
                                       before this field gives 0) */
} qorv_embed_call;

/* Fills `o` with the defaults: size, version, exclude list on, every text null. */
void qorv_embed_options_init(qorv_embed_options *o);

/* Fills `c` with size and version and an empty call. */
void qorv_embed_call_init(qorv_embed_call *c);

/*
 * Loads everything a check reads: sets the installation directory, loads the
 * databases (qorv_make_global_copy; its status goes to `*load_status` when
 * given), loads the exclude list and sets its switch, configures the malware
 * directory, and clears the current script (its whitelist entry belonged to
 * the previous set). Returns QORV_EMBED_OK, QORV_EMBED_LOAD_FAILED (exclude
 * list and malware directory are still set up), QORV_EMBED_BAD_ARGUMENT or
 * QORV_EMBED_BAD_DIR (nothing changed).
 */
int qorv_embed_load(const qorv_embed_options *o, int *load_status);

/*
 * Looks at the database files and loads them again when they changed
 * (qorv_reload_if_changed), reloads the exclude list when its file is newer,
 * and configures the malware directory again after a reload, or when it
 * could not be opened before. Returns QORV_EMBED_UNCHANGED,
 * QORV_EMBED_RELOADED, QORV_EMBED_LOAD_FAILED or QORV_EMBED_BAD_ARGUMENT.
 * Costs a stat per watched file and one of the exclude list when nothing
 * changed.
 */
int qorv_embed_reload(const qorv_embed_options *o, int *load_status);

/* Releases the databases, the script-rule cache and the exclude list, and
 * closes the malware directory. */
void qorv_embed_unload(void);

/*
 * Starts the state of a new request: an empty flow whose repeats are
 * swallowed below `repeat_threshold` (qorv_queue_buffer_init), empty
 * parameter slots, and the thread's RCE logger mode off, so that a parameter
 * pattern that turned it on sends later detections of its own request to the
 * internal recognizer, never those of the requests after it.
 */
void qorv_embed_begin_request(uint64_t repeat_threshold);

/*
 * What a check needs of a function, from the enumeration of the loaded
 * database (qorv_func_foreach's `func_info` and `entry`): the code, the
 * parameter-check digit of the rule-record form and the compiled entry.
 * Returns 0, or -1 (`*out` zeroed) when both are null.
 */
int qorv_embed_function_of(const char *func_info, const qorv_pd_func *entry,
                           qorv_embed_function *out);

/*
 * The same for the function named `name` in the loaded database, found by
 * enumeration (costs a walk of the functions: for tools, not per call).
 * Returns 0, or -1 (`*out` zeroed) when the database does not name it.
 */
int qorv_embed_find_function(const char *name, qorv_embed_function *out);

/*
 * Prepares the check of one call: makes `script` the current script (the
 * name is copied), stores the parameters in the call-parameter slots, puts
 * the call's code in front of the flow with qorv_queue_buffer_add_keep_ends
 * (padding cannot push a chain's earlier calls out) and, with a parameter
 * -check digit, runs the parameter check, which marks the code when a
 * parameter matches. Returns 0, or QORV_EMBED_BAD_ARGUMENT.
 * Costs a copy of each text and, with a digit, the parameter check. Never
 * allocates.
 */
int qorv_embed_prepare(const qorv_embed_call *c);

/*
 * Checks the prepared call of `func_name` against the flow queue's text: on
 * `fn`'s compiled entry when the compiled pattern database is in use and
 * `fn` has one, else by the chain check of the rule records. A rule that
 * marks the call marks it in the flow queue too. The verdict goes to `*res`
 * (cleared first). Costs one check and a copy of the flow; never allocates
 * (but the first use of a script rule file).
 */
void qorv_embed_check(qorv_check_result *res, const char *func_name,
                      const qorv_embed_function *fn, int log_all, int32_t level, int32_t func_id);

/* --- Version, status texts, verdicts, enumeration, queries ------------- */

/*
 * The QORV_EMBED_VERSION the library was built with: a program compiled
 * against a newer header than the library it runs on sees a smaller number
 * (its structures of the newer version are then refused). Constant.
 */
int qorv_embed_version(void);

/*
 * A short English text for a qorv_embed_status (for logs and status pages),
 * "unknown status" for any other value. A constant text; never null.
 */
const char *qorv_embed_status_text(int status);

/*
 * A short English text for a load status (qorv_make_global_copy's, which
 * qorv_embed_load and qorv_embed_reload hand back): "loaded", "no lock
 * file", ..., "unknown status". A constant text; never null.
 */
const char *qorv_embed_load_status_text(int load_status);

/* The verdict of one check, for an embedder. `size` and `version` as for
 * the options (qorv_embed_verdict_init); every check clears the rest. */
typedef struct qorv_embed_verdict {
    uint32_t size;
    uint32_t version;
    int32_t detected;    /* 1: a rule matched, or a log entry of log-all mode; 0: nothing */
    int32_t recognizer;  /* a qorv_recognizer_code (qorv/verdict.h); 0 when nothing */
    int32_t rule_id;     /* the matched rule's id (its low 32 bits), 0 for none */
    int32_t level;       /* the matched rule's level, 0 for none */
    uint64_t rule_info;  /* the matched rule's info, uninterpreted */
    int32_t action;      /* the matched rule's action: 0, 1 or 2 */
    int32_t actionable;  /* 1: a rule's detection that the embedder may act on (block,
                            alert as blocked): common recognizer, not rule 127510 */
    const char *message; /* constant name of the recognizer, or null */
} qorv_embed_verdict;

/* Fills `v` with size and version and an empty verdict. */
void qorv_embed_verdict_init(qorv_embed_verdict *v);

/*
 * Copies a check result into `v` (its size and version checked, the rest
 * cleared first) and looks the matched rule's level up in the loaded set.
 * Returns QORV_EMBED_OK or QORV_EMBED_BAD_ARGUMENT. Costs a walk of the
 * rules when a rule matched; never allocates.
 */
int qorv_embed_verdict_of(const qorv_check_result *res, qorv_embed_verdict *v);

/*
 * Enumeration callback: the function's name (lower case), what a check needs
 * of it, and the caller's `payload`.
 */
typedef void (*qorv_embed_function_cb)(const char *name, const qorv_embed_function *fn,
                                       void *payload);

/*
 * Calls `cb` once for every function of the loaded database that a check can
 * watch, with `payload`: a name that is only listed (an extra function of the
 * rule-record form) comes with a zero code and no entry, since the rules whose
 * function set names it apply to its calls. Returns the number of calls, or -1 when `cb` is null or nothing
 * is loaded. Costs a walk of the functions; never allocates.
 */
int qorv_embed_foreach_function(qorv_embed_function_cb cb, void *payload);

/*
 * Checks one call with a flow of the caller's (a tool's: the flow queue is
 * neither read nor changed): makes `script` the current script (null: the
 * current one stays), finds `func_name` in the loaded database
 * (qorv_embed_find_function) and checks `flow_len` bytes of `flow` on its
 * compiled entry with the compiled pattern database, else by the chain check
 * of the rule records. A rule that marks the call upper-cases the first code
 * of `flow` in place. The verdict goes to `*v`. Returns QORV_EMBED_OK,
 * QORV_EMBED_BAD_ARGUMENT (a null `v`, `func_name` or `flow`, or a verdict
 * structure too small or of another version) or QORV_EMBED_NOT_LOADED (`*v` then
 * empty). Costs
 * a walk of the functions and one check: for tools, not per call of a
 * running program (which uses qorv_embed_prepare and qorv_embed_check).
 */
int qorv_embed_check_flow(qorv_embed_verdict *v, const char *func_name, char *flow,
                          size_t flow_len, const char *script, int log_all, int32_t level);

/*
 * Copies the flow queue's text to `buf` (`size` bytes, NUL-terminated when
 * `size` > 0). Returns the text's length; a value >= `size` means it was
 * cut. Never allocates.
 */
size_t qorv_embed_flow(char *buf, size_t size);

/*
 * Number of rules of the loaded set: the rule records of the rule-record
 * form, the distinct rule ids of the compiled pattern database (each
 * function entry carries its own copy of a shared rule). -1 when nothing is
 * loaded or memory ran out. Costs a walk of every rule and, in the compiled
 * form, a set of the ids: for status pages, not per call.
 */
long qorv_embed_rule_count(void);

/*
 * The i-th name of the server variables the core keeps (the saved set of
 * qorv/server_env.h), from 0; null past the last. Constant texts.
 */
const char *qorv_embed_server_name(size_t i);

/*
 * Adds the server variable `name` (`name_len` bytes) with `value` to the
 * request's server list when the core keeps that name, as one NAME=value
 * entry cut to QORV_SERVER_ENV_ENTRY_MAX bytes. Returns 1 when kept, 0 when
 * the name is not kept or an argument is null. Costs a copy of the texts.
 */
int qorv_embed_add_server_var(const char *name, size_t name_len, const char *value);

/* --- The engine handle ------------------------------------------------ */

/* An open engine: the loaded set and the options it was opened with. */
typedef struct qorv_engine qorv_engine;

/*
 * Opens the engine on `o` (its texts are copied): loads everything a check
 * reads, as qorv_embed_load does, the load status to `*load_status` when
 * given. Returns QORV_EMBED_OK; QORV_EMBED_LOAD_FAILED, with an engine
 * handed out all the same that checks nothing until a reload loads a set; or
 * QORV_EMBED_BAD_ARGUMENT (null `o` or `out`, a structure too small or of
 * another version, a text too long), QORV_EMBED_BAD_DIR or QORV_EMBED_BUSY
 * (an engine is open), with `*out` null and nothing changed.
 */
int qorv_engine_open(const qorv_embed_options *o, qorv_engine **out, int *load_status);

/*
 * Loads the set again when its files changed (qorv_embed_reload with the
 * engine's options). Returns QORV_EMBED_UNCHANGED, QORV_EMBED_RELOADED,
 * QORV_EMBED_LOAD_FAILED (the set in use is kept) or QORV_EMBED_BAD_ARGUMENT.
 * Costs one stat when nothing changed; not within a check.
 */
int qorv_engine_reload(qorv_engine *e, int *load_status);

/* Releases everything the engine loaded and the last request's server list;
 * another engine may then be opened. A null `e` does nothing. */
void qorv_engine_close(qorv_engine *e);

/* What a request brings. `size` and `version` as for the options. */
typedef struct qorv_embed_request {
    uint32_t size;
    uint32_t version;
    const char *script;               /* the requested script; null: none */
    const char *const *server_names;  /* server variables; only the kept names are used */
    const size_t *server_name_lens;   /* their lengths; null: each is NUL-terminated */
    const char *const *server_values; /* their values (null items: skipped) */
    size_t server_count;
    uint64_t repeat_threshold;        /* repeats of a code swallowed below this; 0: none */
    int log_all;                      /* 1: every check of the request gives a log entry */
    int32_t level;                    /* the rules' level that the checks apply */
} qorv_embed_request;

/* Fills `r` with size and version and an empty request. */
void qorv_embed_request_init(qorv_embed_request *r);

/*
 * Starts a request: a new flow, empty parameter slots, the RCE logger mode
 * off (qorv_embed_begin_request), the request's server list from the kept
 * names, the current script, and the request's check settings. With `start`,
 * the request-start rules are checked for the script and their verdict goes
 * to `*start`. Returns QORV_EMBED_OK, QORV_EMBED_BAD_ARGUMENT (also a
 * `start` too small or of another version) or QORV_EMBED_NOT_LOADED (the
 * request is started, `*start` is empty). Costs a copy of the kept server
 * texts and, with `start`, the request-start check; never allocates.
 */
int qorv_engine_begin_request(qorv_engine *e, const qorv_embed_request *r,
                              qorv_embed_verdict *start);

/*
 * The name of the current script as the checks see it (the request's script,
 * or the file of the last call checked, with an eval's "(12) : eval()'d code"
 * tail cut); "" when none is current or `e` is null. Valid until the next
 * call that sets the script. Constant time.
 */
const char *qorv_engine_script(qorv_engine *e);

/* Ends the request: the current script and the parameter slots are cleared.
 * A null `e` does nothing. */
void qorv_engine_end_request(qorv_engine *e);

/*
 * Checks one call of `func_name` (`fn`: what the enumeration gave for it) in
 * the running request: prepares `c` (script, parameters, code with its
 * request-input mark; qorv_embed_prepare), checks it with the request's
 * settings (qorv_embed_check) and fills `*v` (qorv_embed_verdict_of).
 * Returns QORV_EMBED_OK, QORV_EMBED_BAD_ARGUMENT or QORV_EMBED_NOT_LOADED
 * (`*v` empty, the call not in the flow). Never allocates (but the first use
 * of a script rule file).
 */
int qorv_engine_check_call(qorv_engine *e, const char *func_name, const qorv_embed_function *fn,
                           const qorv_embed_call *c, qorv_embed_verdict *v);

/*
 * The one-shot check of a tool with a flow of its own (qorv_embed_check_flow)
 * with the settings of the engine's last request (none: log-all off, level 0).
 */
int qorv_engine_check_flow(qorv_engine *e, qorv_embed_verdict *v, const char *func_name,
                           char *flow, size_t flow_len, const char *script);

/* qorv_embed_foreach_function and qorv_embed_rule_count on the engine's set;
 * -1 for a null `e`. */
int qorv_engine_foreach_function(qorv_engine *e, qorv_embed_function_cb cb, void *payload);
long qorv_engine_rule_count(qorv_engine *e);

/*
 * The text of a verdict's `rule_info` when the rules source gave the rule a
 * text info (stored as the address of that text in the set in use), with its
 * length in `*len`; null (`*len` 0) for an integer info, 0, a text longer
 * than 1024 bytes, or a null `e` or `len`. The text lives as long as the set:
 * until the next reload that returns QORV_EMBED_RELOADED, or close. Costs a
 * pass over the text; never allocates.
 */
const char *qorv_engine_info_text(qorv_engine *e, uint64_t rule_info, size_t *len);

/* --- What the engine has in use, for status pages ---------------------- */

/* Forms of the rules database in use, as qorv_engine_status reports them. */
#define QORV_EMBED_FORM_NONE 0           /* nothing loaded */
#define QORV_EMBED_FORM_RECORDS_MAPPED 1 /* rule records, a mapped dump */
#define QORV_EMBED_FORM_RECORDS_COPY 2   /* rule records, read from a plain dump */
#define QORV_EMBED_FORM_COMPILED 3       /* the compiled pattern database */

/*
 * What an engine has in use. `size` and `version` as for the options
 * (qorv_embed_engine_status_init); qorv_engine_status fills the rest. The
 * texts live until the next reload that returns QORV_EMBED_RELOADED, the
 * next qorv_engine_status, or close. The rule count is not here: it costs a
 * walk of every rule (qorv_engine_rule_count).
 */
typedef struct qorv_embed_engine_status {
    uint32_t size;
    uint32_t version;
    const char *install_dir;   /* the installation directory, ending in "/" */
    int32_t form;              /* QORV_EMBED_FORM_ of the rules database in use */
    const char *database_file; /* the file it was loaded from; "" when nothing is loaded */
    int64_t signature;         /* its signature (db_sig); 0 when nothing is loaded */
    int32_t load_status;       /* load status of the last load attempted (at open, or by a
                                  reload that saw a change; qorv_embed_load_status_text) */
    int32_t load_result;       /* qorv_embed_status of the last open or reload that did
                                  something: OK, RELOADED or LOAD_FAILED (NOT_LOADED
                                  without an engine) */
    int64_t load_time;         /* when that was, in seconds since the epoch */
    int32_t exclude_list;      /* 1: the exclusion test is on; 0: off */
    int32_t exclude_list_loaded;     /* 1: an exclude list is loaded and in use */
    const char *exclude_list_file;   /* the file it is read from; "" when the test is off */
    const char *malware_dir;   /* the malware directory; null when none is configured */
    int32_t malware_dir_open;  /* 1: it is open; 0: none, or it could not be opened */
} qorv_embed_engine_status;

/* Fills `st` with size and version and an empty status. */
void qorv_embed_engine_status_init(qorv_embed_engine_status *st);

/*
 * Fills `*st` (its size and version checked, the rest cleared first) with
 * what `e` has in use. A null `e` (no engine could be opened) gives what the
 * process has without one: the installation directory in use, nothing
 * loaded, load status -1, no load time. Returns QORV_EMBED_OK,
 * QORV_EMBED_NOT_LOADED (a null `e`, `*st` filled) or
 * QORV_EMBED_BAD_ARGUMENT (a null `st`, a structure too small or of another
 * version; `*st` left alone). Costs a few copies; never allocates. Not
 * within a check.
 */
int qorv_engine_status(qorv_engine *e, qorv_embed_engine_status *st);

#ifdef __cplusplus
}
#endif

#endif
