/* What the extension says about itself: lines in PHP's error log, each said
 * once, and the state that phpinfo shows (alert delivery, the last reload). */
#ifndef QORV_STATUS_H
#define QORV_STATUS_H

#include <stdbool.h>

/* Writes "qorv: <text>" to PHP's error log as a warning. With `quiet_on_cli`
 * nothing is written where that log is a command line's stderr (the CLI with
 * no error_log set): a state that phpinfo shows anyway, such as a missing
 * database, must not print on every run of a script. Tells whether it wrote. */
bool qorv_status_log(bool quiet_on_cli, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

/* Records the outcome of a look at the database files that found a change
 * (a new set in use, or refused with the load's status text) for phpinfo, and writes
 * a refused reload to PHP's log once per change: each failure of a set in use
 * (the loader retries those files only once they change again), and with
 * nothing loaded each new reason. */
void qorv_status_reload(bool reloaded, bool was_active, const char *reason);

/* Says once, quietly on the command line, that nothing was loaded at
 * start-up from `dir` and why; a first reload with the same reason adds
 * nothing. */
void qorv_status_startup_failed(const char *dir, const char *reason);

/* The last reload's outcome and reason, for phpinfo ("" before any). */
const char *qorv_status_last_reload(void);

#endif
