/*
 * Checks of the extension's numeric settings (settings.h).
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include <errno.h>

#include "php.h"
#include "php_ini.h"

#include "settings.h"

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
    php_error_docref(NULL, E_WARNING, "%s: \"%s\" is not %s; the setting is refused and keeps its default",
                     ZSTR_VAL(entry->name), ZSTR_VAL(value), range);
    return FAILURE;
}

ZEND_INI_MH(qorv_on_update_count)
{
    zend_long n;
    if (!whole_number(new_value, &n) || n < 0)
        return refuse(entry, new_value, "a whole number of at least 0");
    *(zend_long *)ZEND_INI_GET_ADDR() = n;
    return SUCCESS;
}

ZEND_INI_MH(qorv_on_update_burst)
{
    zend_long n;
    if (!whole_number(new_value, &n) || (n < 1 && n != -1))
        return refuse(entry, new_value, "a whole number of at least 1, or -1 for no limit");
    *(zend_long *)ZEND_INI_GET_ADDR() = n;
    return SUCCESS;
}
