/*
 * The qorv extension: reports the calls of the functions that the rules
 * database watches to the detection core, and logs or blocks what it detects.
 *
 * This file holds the module entry, the module's start and end, and the
 * state the parts share (extension.h). The parts:
 *   settings.c      the INI entries and the checks of their values
 *   hooks.c         the wrapped functions and the compile hooks (with
 *                   qorv_methods.c for methods and exec_hooks.c for the
 *                   compile-file hook's place and the compiler options)
 *   call_check.c    the check of one watched call, its alert and its block
 *   request.c       the reload look, request start and end
 *   request_input.c the request's values, for the request-input marks
 *   information.c   phpinfo
 *   qorv_alert.c, qorv_status.c  alerts, and what the extension says of itself
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php.h"
#include "php_ini.h"
#include "zend_exceptions.h"

#include "qorv/embed.h"
#include "qorv/log_file.h"

#include "php_qorv.h"
#include "call_check.h"
#include "extension.h"
#include "hooks.h"
#include "information.h"
#include "qorv_alert.h"
#include "qorv_status.h"
#include "request.h"
#include "request_input.h"
#include "settings.h"

ZEND_DECLARE_MODULE_GLOBALS(qorv)

qorv_php_state qorv_php;

static PHP_GINIT_FUNCTION(qorv)
{
    memset(qorv_globals, 0, sizeof *qorv_globals);
}

void qorv_php_debug_line(const char *text)
{
    const char *path = QORV_G(debug_log);
    if (path != NULL && *path != '\0')
        qorv_write_debug_log(path, QORV_LOG_LINE, "qorv extension: %s", text);
}

qorv_embed_options qorv_php_load_options(void)
{
    qorv_embed_options o;
    qorv_embed_options_init(&o);
    if (QORV_G(install_dir) != NULL && *QORV_G(install_dir) != '\0')
        o.install_dir = QORV_G(install_dir);
    o.app_name = QORV_G(app_name);
    o.exclude_list = QORV_G(exclude_list) ? 1 : 0;
    if (QORV_G(malware_dir) != NULL && *QORV_G(malware_dir) != '\0')
        o.malware_dir = QORV_G(malware_dir);
    return o;
}

static PHP_MINIT_FUNCTION(qorv)
{
    zend_class_entry ce;
    int opened;

    qorv_settings_register(type, module_number);
    qorv_php_request_input_minit(type, module_number);
    INIT_CLASS_ENTRY(ce, "QorvBlockedException", NULL);
    qorv_php.blocked_ce = zend_register_internal_class_ex(&ce, zend_ce_exception);
    qorv_hooks_startup();
    qorv_call_check_startup();

    if (QORV_G(debug_log) != NULL && *QORV_G(debug_log) != '\0')
        qorv_set_debug_log_path(QORV_G(debug_log));
    qorv_embed_options opts = qorv_php_load_options();
    qorv_php.load_status = -1;
    opened = qorv_engine_open(&opts, &qorv_php.engine, &qorv_php.load_status);
    if (qorv_php.engine == NULL) {
        /* Nothing was loaded or set up: a text too long for the core, or
         * another engine open in this process. */
        php_error_docref(NULL, E_WARNING,
                         "qorv: the settings were refused (%s): qorv.install_dir \"%s\", "
                         "qorv.malware_dir or qorv.app_name too long; the protection is inactive",
                         qorv_embed_status_text(opened),
                         QORV_G(install_dir) != NULL ? QORV_G(install_dir) : "");
        return SUCCESS;
    }
    qorv_request_files_seen();
    qorv_php.active = opened == QORV_EMBED_OK;
    qorv_php.last_reload_result = qorv_php.active ? "loaded" : "failed";
    if (!qorv_php.active) {
        qorv_embed_engine_status st;
        qorv_embed_engine_status_init(&st);
        qorv_engine_status(qorv_php.engine, &st);
        qorv_status_startup_failed(st.install_dir, qorv_embed_load_status_text(st.load_status));
        qorv_php_debug_line("no database at start; inactive");
    } else {
        qorv_alert_startup();
        qorv_php_debug_line("database loaded");
    }

    qorv_php.hooks_ready = true;
    qorv_hooks_install();
    return SUCCESS;
}

static PHP_MSHUTDOWN_FUNCTION(qorv)
{
    qorv_hooks_shutdown();
    qorv_request_shutdown();
    qorv_engine_close(qorv_php.engine);
    qorv_php.engine = NULL;
    qorv_alert_shutdown();
    qorv_php.active = false;
    qorv_settings_unregister(type, module_number);
    return SUCCESS;
}

zend_module_entry qorv_module_entry = {STANDARD_MODULE_HEADER,
                                       "qorv",
                                       NULL,
                                       PHP_MINIT(qorv),
                                       PHP_MSHUTDOWN(qorv),
                                       PHP_RINIT(qorv),
                                       PHP_RSHUTDOWN(qorv),
                                       PHP_MINFO(qorv),
                                       PHP_QORV_VERSION,
                                       PHP_MODULE_GLOBALS(qorv),
                                       PHP_GINIT(qorv),
                                       NULL,
                                       NULL,
                                       STANDARD_MODULE_PROPERTIES_EX};

#ifdef COMPILE_DL_QORV
ZEND_GET_MODULE(qorv)
#endif
