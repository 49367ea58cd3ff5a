/* Alerts: one JSON object per line, to a file, to syslog and optionally to
 * PHP's error log, with a per-request burst limit. */
#ifndef QORV_ALERT_H
#define QORV_ALERT_H

#include "php.h"
#include "zend_ini.h"

/* What one alert says; every text may be null. */
typedef struct qorv_alert {
    int chain_id;
    const char *recognizer;
    int result;
    uint64_t info; /* the rule's info, as the rules source gave it */
    const char *function;
    const char *object_class; /* a method's: the class of the object; null otherwise */
    const char *script;
    const char *file; /* PHP file and line of the call (line 0: none) */
    int line;
    const char *flow;
    zend_string *const *params; /* the call's first parameters, null for a skipped one */
    int param_count;
    const char *action; /* "blocked" or "logged" */
} qorv_alert;

/* The setting qorv.syslog_facility: "user", "daemon", "auth", "authpriv" or
 * "local0" to "local7" (either case); anything else is refused with a
 * warning and the previous value (the default "user") kept. */
ZEND_INI_MH(qorv_on_update_facility);

/* At start-up: tries the system logger when alerts go there, so that a
 * missing one is said at once (quietly on the command line). */
void qorv_alert_startup(void);

/* At shutdown: closes the logger's socket. */
void qorv_alert_shutdown(void);

/* How alert delivery stands in this process, for phpinfo: "ok" or
 * "failing: <target>: <reason>". */
const char *qorv_alert_delivery(void);

/* Starts a request: the burst counter, the request's URI and address
 * (copied), its method and host. */
void qorv_alert_request_start(const char *uri, const char *remote_addr);

/* Writes one alert, unless the request's burst limit is used up. */
void qorv_alert_emit(const qorv_alert *alert);

/* Writes a "rule_stopped" event: a run of the rule's expression (`what`) was
 * stopped by the match limit in this request and counted as no match. */
void qorv_alert_rule_stopped(uint64_t rule_id, const char *what);

/* Writes a "rule_stopped" event for each expression the core stopped since
 * the last call (each at most once per request). */
void qorv_alert_stopped_runs(void);

/* Ends a request: notes how many alerts the burst limit dropped. */
void qorv_alert_request_end(void);

/* Appends `len` bytes of `s` to `out` as a JSON string, quotes included:
 * control characters and bytes that are not valid UTF-8 escaped as \u00XX. */
void qorv_json_string(smart_str *out, const char *s, size_t len);

#endif
