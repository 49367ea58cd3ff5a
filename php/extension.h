/*
 * What the parts of the extension share in this process: whether a
 * database is in use, the outcome of the last load, and the switch that
 * keeps the calls a check makes itself from being checked. One request at a
 * time per process (php_qorv.h).
 */
#ifndef QORV_EXTENSION_H
#define QORV_EXTENSION_H

#include "php.h"

#include "qorv/embed.h"

typedef struct qorv_php_state {
    qorv_engine *engine; /* the core, open on the installation directory; null:
                            the settings were refused */
    bool active;         /* a database is loaded and in use */
    bool hooks_ready;    /* the hooks are installed (false: no engine) */
    bool in_check;       /* a check runs: what it calls is not checked */
    int load_status;     /* status of the last load or reload that loaded */
    zend_long watched_count;
    zend_long rule_count;
    const char *last_reload_result; /* the outcome of the last load or reload that
                                       changed something (its time: the engine's status) */
    zend_class_entry *blocked_ce; /* QorvBlockedException */
} qorv_php_state;

extern qorv_php_state qorv_php;

/* What the core loads: databases, exclude list and malware directory, from
 * the settings. */
qorv_embed_options qorv_php_load_options(void);

/* Writes "qorv extension: <text>" to the debug log, when one is set. */
void qorv_php_debug_line(const char *text);

#endif
