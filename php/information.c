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

#include "qorv/embed.h"

#include "php_qorv.h"
#include "extension.h"
#include "information.h"
#include "qorv_alert.h"
#include "qorv_methods.h"

/* Copies the engine's status into a local struct once, then prints it as a two-column table
   together with the process state in qorv_php and the current settings. Rows that describe a
   database appear only while the protection is active; the load status, mode, alert and directory
   rows do not depend on that. The INI entries follow after the table is closed, because they print
   a table of their own. */
PHP_MINFO_FUNCTION(qorv)
{
    /* Shared by several rows: each value must be printed before the next snprintf overwrites it. */
    char text[256];
    qorv_embed_engine_status st;
    qorv_embed_engine_status_init(&st);
    qorv_engine_status(qorv_php.engine, &st);
    php_info_print_table_start();
    php_info_print_table_row(2, "qorv protection", qorv_php.active ? "active" : "inactive");
    php_info_print_table_row(2, "Version", PHP_QORV_VERSION);
    php_info_print_table_row(2, "Installation directory", st.install_dir);
    snprintf(text, sizeof text, "%d (%s)", (int)st.load_status,
             qorv_embed_load_status_text(st.load_status));
    php_info_print_table_row(2, "Load status", text);
    if (qorv_php.active) {
        php_info_print_table_row(2, "Database form",
                                 st.form == QORV_EMBED_FORM_COMPILED ? "compiled pattern database"
                                 : st.form == QORV_EMBED_FORM_RECORDS_MAPPED
                                     ? "rule records, mapped dump"
                                     : "rule records, plain dump");
        php_info_print_table_row(2, "Database file", st.database_file);
        snprintf(text, sizeof text, "%lld", (long long)st.signature);
        php_info_print_table_row(2, "Database signature", text);
        snprintf(text, sizeof text, "%ld", (long)qorv_php.watched_count);
        php_info_print_table_row(2, "Watched functions", text);
        qorv_methods_info();
        snprintf(text, sizeof text, "%ld", (long)qorv_php.rule_count);
        php_info_print_table_row(2, "Rules", text);
    }
    php_info_print_table_row(2, "Mode", QORV_G(mode) == QORV_PHP_MODE_BLOCK ? "block" : "log");
    /* Tells of this process's deliveries only. An alert file is not tried at start-up, so "ok" can
       also mean that nothing has been written yet. */
    php_info_print_table_row(2, "Alerts", qorv_alert_delivery());
    /* A load time of 0 leaves the row out. The time is broken down in UTC to match the literal Z:
       86400 gives 1970-01-02T00:00:00Z, 20 characters. */
    if (st.load_time != 0) {
        struct tm tm;
        char stamp[32];
        time_t when = (time_t)st.load_time;
        gmtime_r(&when, &tm);
        strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
        snprintf(text, sizeof text, "%s, %s", stamp, qorv_php.last_reload_result);
        php_info_print_table_row(2, "Last load", text);
    }
    /* The switch is tested first, so "none loaded" means the list is wanted but not in use. */
    php_info_print_table_row(2, "Exclude list",
                             !st.exclude_list         ? "off"
                             : st.exclude_list_loaded ? "loaded"
                                                      : "none loaded");
    /* The path is shown only if the directory is open; a configured one that is not reads "not
       found". */
    php_info_print_table_row(2, "Malware directory",
                             st.malware_dir == NULL ? "none"
                             : st.malware_dir_open  ? st.malware_dir
                                                    : "not found");
    php_info_print_table_end();
    DISPLAY_INI_ENTRIES();
}
