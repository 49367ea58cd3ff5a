/* What the extension says about itself (qorv_status.h). */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php.h"
#include "SAPI.h"

#include <stdarg.h>
#include <syslog.h>

#include "qorv_status.h"

/* Keeps the outcome of the last database reload as text for phpinfo and writes refusals to PHP's
   error log. Start-up and reload share one static record: a refusal noted by the first silences
   the same one in the second while nothing is loaded. The record outlives requests, so repeats
   stay silent across them. */
static struct {
    char last_reload[160];
    char reported_reason[96]; /* the refusal last written with nothing loaded */
} status;

bool qorv_status_log(bool quiet_on_cli, const char *fmt, ...)
{
    /* Longer messages are cut to 1023 bytes plus the terminator. */
    char text[1024];
    char *line;
    va_list ap;
    if (quiet_on_cli && PG(error_log) == NULL && sapi_module.name != NULL &&
        strcmp(sapi_module.name, "cli") == 0)
        return false;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    spprintf(&line, 0, "qorv: %s", text);
    php_log_err_with_severity(line, LOG_WARNING);
    efree(line);
    return true;
}

void qorv_status_reload(bool reloaded, bool was_active, const char *reason)
{
    if (reloaded) {
        snprintf(status.last_reload, sizeof status.last_reload, "reloaded");
        /* Forgetting the reason lets the same refusal count as new if it comes with nothing
           loaded. */
        status.reported_reason[0] = '\0';
        return;
    }
    snprintf(status.last_reload, sizeof status.last_reload, "reload refused (%s), %s", reason,
             was_active ? "previous set kept" : "protection inactive");
    /* A refusal with a set in use is logged without comparing or storing its reason. */
    if (was_active) {
        qorv_status_log(false, "database reload refused (%s); the rules in use stay in use", reason);
        return;
    }
    /* Nothing loaded: the loader tries at every look, so only a new reason
     * is news. */
    if (strcmp(status.reported_reason, reason) == 0)
        return;
    snprintf(status.reported_reason, sizeof status.reported_reason, "%s", reason);
    qorv_status_log(true, "database load refused (%s); the protection is inactive", reason);
}

void qorv_status_startup_failed(const char *dir, const char *reason)
{
    /* Stored even when the command line suppresses the line below. */
    snprintf(status.reported_reason, sizeof status.reported_reason, "%s", reason);
    qorv_status_log(true, "no rules database loaded from %s (%s); the protection is inactive", dir,
                    reason);
}

const char *qorv_status_last_reload(void)
{
    return status.last_reload;
}
