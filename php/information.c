/*
 * What phpinfo (and `php --ri qorv`) shows of the extension (information.h):
 * whether the protection is active, the database in use, the mode, alert
 * delivery, the last load, the exclude list, the malware directory and the
 * settings.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php.h"
#include "php_ini.h"
#include "ext/standard/info.h"

#include <time.h>

#include "qorv/danger_marks.h"
#include "qorv/embed.h"
#include "qorv/exclude_list.h"
#include "qorv/install_dir.h"
#include "qorv/loader.h"

#include "php_qorv.h"
#include "extension.h"
#include "information.h"
#include "qorv_alert.h"
#include "qorv_methods.h"

PHP_MINFO_FUNCTION(qorv)
{
    char text[256];
    php_info_print_table_start();
    php_info_print_table_row(2, "qorv protection", qorv_php.active ? "active" : "inactive");
    php_info_print_table_row(2, "Version", PHP_QORV_VERSION);
    php_info_print_table_row(2, "Installation directory", qorv_get_install_dir());
    snprintf(text, sizeof text, "%d (%s)", qorv_php.load_status,
             qorv_embed_load_status_text(qorv_php.load_status));
    php_info_print_table_row(2, "Load status", text);
    if (qorv_php.active) {
        const char *path = "";
        int form = qorv_loaded_form(QORV_PART_RULES, &path);
        php_info_print_table_row(2, "Database form",
                                 form == QORV_FORM_COMPILED ? "compiled pattern database"
                                 : form == QORV_FORM_MAPPED ? "rule records, mapped dump"
                                                            : "rule records, plain dump");
        php_info_print_table_row(2, "Database file", path);
        snprintf(text, sizeof text, "%lld", (long long)qorv_get_current_db_sig());
        php_info_print_table_row(2, "Database signature", text);
        snprintf(text, sizeof text, "%ld", (long)qorv_php.watched_count);
        php_info_print_table_row(2, "Watched functions", text);
        qorv_methods_info();
        snprintf(text, sizeof text, "%ld", (long)qorv_php.rule_count);
        php_info_print_table_row(2, "Rules", text);
    }
    php_info_print_table_row(2, "Mode", QORV_G(mode) == QORV_PHP_MODE_BLOCK ? "block" : "log");
    php_info_print_table_row(2, "Alerts", qorv_alert_delivery());
    if (qorv_php.last_reload != 0) {
        struct tm tm;
        char stamp[32];
        gmtime_r(&qorv_php.last_reload, &tm);
        strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
        snprintf(text, sizeof text, "%s, %s", stamp, qorv_php.last_reload_result);
        php_info_print_table_row(2, "Last load", text);
    }
    php_info_print_table_row(2, "Exclude list",
                             !QORV_G(exclude_list)               ? "off"
                             : qorv_exclude_list.pattern != NULL ? "loaded"
                                                                 : "none loaded");
    php_info_print_table_row(2, "Malware directory",
                             qorv_malware_dir_path == NULL ? "none"
                             : qorv_malware_dir_fd >= 0    ? qorv_malware_dir_path
                                                           : "not found");
    php_info_print_table_end();
    DISPLAY_INI_ENTRIES();
}
