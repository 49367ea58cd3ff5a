/*
 * The extension's settings: its INI entries (qorv.mode, qorv.level, ...,
 * stored in the module globals of php_qorv.h) and the checks of their
 * values. Every setting that decides what is checked, blocked or reported
 * is the administrator's alone (PHP_INI_SYSTEM: no ini_set, .user.ini or
 * php_value reaches it), and a value out of its range is refused with one
 * warning at start-up, so that the setting keeps its default instead of a
 * value that would switch the protection off.
 */
#ifndef QORV_SETTINGS_H
#define QORV_SETTINGS_H

#include "php.h"
#include "php_ini.h"

/* Registers and unregisters the INI entries (module start and end; the
 * request-input settings are registered by request_input.c). */
void qorv_settings_register(int type, int module_number);
void qorv_settings_unregister(int type, int module_number);

/* The scope of every setting of the extension. */
#define QORV_INI_SYSTEM_ONLY PHP_INI_SYSTEM

/*
 * Whether a setting may take a value at `stage`: from the system's
 * configuration when PHP starts (php.ini, -d), and from what a server gives
 * a whole worker before it serves requests (a php-fpm pool's php_value and
 * php_admin_value). Refused with a warning: a value for one request (php-fpm
 * applies the PHP_VALUE and PHP_ADMIN_VALUE parameters of a FastCGI request
 * without asking whether the setting is the system's, and keeps them for
 * the worker's later requests; anyone who reaches the FastCGI port can send
 * them), or any change while a request runs.
 */
bool qorv_setting_change_allowed(const zend_ini_entry *entry, int stage);

/* OnUpdateBool and OnUpdateString, for system settings only. */
ZEND_INI_MH(qorv_on_update_system_bool);
ZEND_INI_MH(qorv_on_update_system_string);

/* A whole number of at least 0 (rule level, parameter length in alerts,
 * repeat threshold, reload interval). */
ZEND_INI_MH(qorv_on_update_count);
/* The alert burst: at least 1, or -1 for no limit (0 would drop every
 * alert). */
ZEND_INI_MH(qorv_on_update_burst);

#endif
