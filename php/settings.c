/*
 * The extension's settings (settings.h): the INI entries and the checks of
 * their values.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include <errno.h>

#include "php.h"
#include "php_ini.h"
#include "SAPI.h"

#include "php_qorv.h"
#include "qorv_alert.h"
#include "settings.h"

/* Gate that the handlers in this file call before they read or store a value. A false result has
   already raised the warning, so the caller just returns FAILURE and leaves the setting's field
   untouched. */
bool qorv_setting_change_allowed(const zend_ini_entry *entry, int stage)
{
    /* Start-up sets the first values, while deactivate and shutdown put back or drop values PHP
       already held. Refusing these would break registration or keep a changed value from being
       restored. */
    if (stage == ZEND_INI_STAGE_STARTUP || stage == ZEND_INI_STAGE_SHUTDOWN ||
        stage == ZEND_INI_STAGE_DEACTIVATE)
        return true;
    /* The activate stage serves both a worker's set-up and values sent with a request; only the
       server context tells them apart, being NULL as long as no request is being handled. */
    if (stage == ZEND_INI_STAGE_ACTIVATE && SG(server_context) == NULL)
        return true; /* a worker's own configuration, before any request */
    /* Reached by the remaining stages too, such as runtime (ini_set) and per-directory values,
       whatever scope the entry was registered with. */
    php_error_docref(NULL, E_WARNING,
                     "%s: a value for one request is refused; the system's value stays",
                     ZSTR_VAL(entry->name));
    return false;
}

ZEND_INI_MH(qorv_on_update_system_bool)
{
    if (!qorv_setting_change_allowed(entry, stage))
        return FAILURE;
    return OnUpdateBool(entry, new_value, mh_arg1, mh_arg2, mh_arg3, stage);
}

ZEND_INI_MH(qorv_on_update_system_string)
{
    if (!qorv_setting_change_allowed(entry, stage))
        return FAILURE;
    /* OnUpdateString stores a pointer to the text of new_value, not a copy, so the global field is
       valid only as long as the INI entry holds that string. */
    return OnUpdateString(entry, new_value, mh_arg1, mh_arg2, mh_arg3, stage);
}

/* Reads `value` as a whole decimal number, all of it; false for anything
 * else (empty, trailing text, out of range). */
static bool whole_number(const zend_string *value, zend_long *out)
{
    const char *text = ZSTR_VAL(value);
    char *end = NULL;
    zend_long n;
    /* Needed because strtol on empty text sets no error and leaves end at the start, which the
       test below would take for a complete 0. */
    if (ZSTR_LEN(value) == 0)
        return false;
    /* strtol sets errno on overflow but does not reset it on success, so an older error would
       otherwise refuse a good number. */
    errno = 0;
    n = ZEND_STRTOL(text, &end, 10);
    /* Comparing with the string's length, not with a NUL, also refuses text after an embedded NUL.
       "12x" stops at the x and fails; "+5" or leading blanks pass, as strtol accepts them. */
    if (errno != 0 || end != text + ZSTR_LEN(value))
        return false;
    *out = n;
    return true;
}

/* `range` completes the sentence "is not ...". When registration gets this FAILURE for a
   configured value, PHP calls the same handler again with the entry's built-in default. */
static zend_result refuse(const zend_ini_entry *entry, const zend_string *value, const char *range)
{
    php_error_docref(NULL, E_WARNING,
                     "%s: \"%s\" is not %s; the setting is refused and keeps its default",
                     ZSTR_VAL(entry->name), ZSTR_VAL(value), range);
    return FAILURE;
}

/* The result goes into the globals field named in the entry's table row, which must be a zend_long
   because the store writes that width. */
ZEND_INI_MH(qorv_on_update_count)
{
    zend_long n;
    if (!qorv_setting_change_allowed(entry, stage))
        return FAILURE;
    /* n is set only when whole_number succeeds, so the range test has to come second. "0" is
       stored, "-1" is refused. */
    if (!whole_number(new_value, &n) || n < 0)
        return refuse(entry, new_value, "a whole number of at least 0");
    *(zend_long *)ZEND_INI_GET_ADDR() = n;
    return SUCCESS;
}

ZEND_INI_MH(qorv_on_update_burst)
{
    zend_long n;
    if (!qorv_setting_change_allowed(entry, stage))
        return FAILURE;
    /* -1 is let through as the one negative value: "1" and "-1" are stored, "0" and "-2" are
       refused. */
    if (!whole_number(new_value, &n) || (n < 1 && n != -1))
        return refuse(entry, new_value, "a whole number of at least 1, or -1 for no limit");
    *(zend_long *)ZEND_INI_GET_ADDR() = n;
    return SUCCESS;
}

/* ---- the INI entries ---- */

/* Stores 0 for the keyword `zero` and 1 for `one` (either case) at `p`;
 * refuses anything else with a warning, so that a mistyped mode never
 * passes silently. */
static zend_result set_keyword(zend_long *p, const zend_ini_entry *entry, const zend_string *value,
                               const char *zero, const char *one)
{
    /* The whole value must match: for qorv.mode, "LOG" stores 0 and "Block" stores 1, while "1" or
       "blocked" is refused and leaves `*p` as it was. */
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
    /* Handles the quoted word "false" and "exception". A bare true reaches this as "1", matches
       neither and is refused. */
    return set_keyword((zend_long *)ZEND_INI_GET_ADDR(), entry, new_value, "false", "exception");
}

/* Nothing a script, a .user.ini or a php_value can change: what is checked,
 * blocked and reported is the administrator's (settings.h). */
#define QORV_INI_SCOPE QORV_INI_SYSTEM_ONLY

/* Each default below also passes through its row's handler when the configuration gives no usable
   value, so a new default must satisfy that handler's own check. */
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

void qorv_settings_register(int type, int module_number)
{
    /* The macro picks up this file's entry table and the parameter `module_number` by name. The
       handlers run during this call and write to the module globals, which must therefore exist
       already. */
    REGISTER_INI_ENTRIES();
}

void qorv_settings_unregister(int type, int module_number)
{
    UNREGISTER_INI_ENTRIES();
}
