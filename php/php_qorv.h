/*
 * The qorv extension: embeds the detection core in a PHP process.
 *
 * The core's state is process-wide and unguarded, so the extension serves
 * one request at a time per process: it refuses to build for a thread-safe
 * PHP.
 */
#ifndef PHP_QORV_H
#define PHP_QORV_H

#include "php.h"

#ifdef ZTS
#error "the qorv extension needs a non-thread-safe PHP: the core's request state is process-wide"
#endif

#define PHP_QORV_VERSION "0.1.0"

extern zend_module_entry qorv_module_entry;
#define phpext_qorv_ptr &qorv_module_entry

ZEND_BEGIN_MODULE_GLOBALS(qorv)
char *install_dir;
char *app_name;
zend_long mode;         /* QORV_PHP_MODE_* */
zend_long block_action; /* QORV_PHP_BLOCK_* */
bool log_all;
zend_long level;
char *debug_log;
char *alert_log;
bool alert_error_log;
zend_long alert_burst;
zend_long alert_param_len;
zend_long repeat_threshold;
zend_long reload_interval; /* seconds between looks at the files; 0: every request */
bool exclude_list;          /* load and use the installation directory's exclude list */
char *malware_dir;         /* malware directory; "": the installation directory's */
zend_long syslog_facility; /* LOG_USER, LOG_LOCAL0 ...: alerts sent to the system logger */
ZEND_END_MODULE_GLOBALS(qorv)

ZEND_EXTERN_MODULE_GLOBALS(qorv)
#define QORV_G(v) ZEND_MODULE_GLOBALS_ACCESSOR(qorv, v)

#define QORV_PHP_MODE_LOG 0
#define QORV_PHP_MODE_BLOCK 1
#define QORV_PHP_BLOCK_FALSE 0
#define QORV_PHP_BLOCK_EXCEPTION 1

#endif
