/*
 * Checks of the extension's numeric settings. Every setting that decides
 * what is checked, blocked or reported is the administrator's alone
 * (PHP_INI_SYSTEM: no ini_set, .user.ini or php_value reaches it), and a
 * value out of its range is refused with one warning at start-up, so that
 * the setting keeps its default instead of a value that would switch the
 * protection off.
 */
#ifndef QORV_SETTINGS_H
#define QORV_SETTINGS_H

#include "php.h"
#include "php_ini.h"

/* The scope of every setting of the extension. */
#define QORV_INI_SYSTEM_ONLY PHP_INI_SYSTEM

/* A whole number of at least 0 (rule level, parameter length in alerts,
 * repeat threshold, reload interval). */
ZEND_INI_MH(qorv_on_update_count);
/* The alert burst: at least 1, or -1 for no limit (0 would drop every
 * alert). */
ZEND_INI_MH(qorv_on_update_burst);

#endif
