/*
 * Checks of the extension's numeric settings (settings.h).
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include <errno.h>

#include "php.h"
#include "php_ini.h"
#include "SAPI.h"

#include "settings.h"

bool qorv_setting_change_allowed(const zend_ini_entry *entry, int stage)
{
    if (stage == ZEND_INI_STAGE_STARTUP || stage == ZEND_INI_STAGE_SHUTDOWN ||
        stage == ZEND_INI_STAGE_DEACTIVATE)
        return true;
    if (stage == ZEND_INI_STAGE_ACTIVATE && SG(server_context) == NULL)
        return true; /* a worker's own configuration, before any request */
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
    return OnUpdateString(entry, new_value, mh_arg1, mh_arg2, mh_arg3, stage);
}

/* Reads `value` as a whole decimal number, all of it; false for anything
 * else (empty, trailing text, out of range). */
static bool whole_number(const zend_string *value, zend_long *out)
{
    const char *text = ZSTR_VAL(value);
    char *end = NULL;
    zend_long n;
    if (ZSTR_LEN(value) == 0)
        return false;
    errno = 0;
    n = ZEND_STRTOL(text, &end, 10);
    if (errno != 0 || end != text + ZSTR_LEN(value))
        return false;
    *out = n;
    return true;
}

static zend_result refuse(const zend_ini_entry *entry, const zend_string *value, const char *range)
{
    php_error_docref(NULL, E_WARNING,
                     "%s: \"%s\" is not %s; the setting is refused and keeps its default",
                     ZSTR_VAL(entry->name), ZSTR_VAL(value), range);
    return FAILURE;
}

ZEND_INI_MH(qorv_on_update_count)
{
    zend_long n;
    if (!qorv_setting_change_allowed(entry, stage))
        return FAILURE;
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
    if (!whole_number(new_value, &n) || (n < 1 && n != -1))
        return refuse(entry, new_value, "a whole number of at least 1, or -1 for no limit");
    *(zend_long *)ZEND_INI_GET_ADDR() = n;
    return SUCCESS;
}
