/* Alerts of the qorv extension. */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php.h"
#include "zend_smart_str.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "php_qorv.h"
#include "qorv_alert.h"
#include "qorv/expression_limit.h"

static struct {
    zend_long emitted;
    zend_long dropped;
    char *uri;
    char *remote_addr;
} request;

/* Length of the valid UTF-8 sequence at s (at most `left` bytes), or 0. */
static size_t utf8_sequence(const unsigned char *s, size_t left)
{
    size_t n;
    unsigned int cp;
    if (s[0] < 0xC2 || s[0] > 0xF4)
        return 0;
    n = s[0] < 0xE0 ? 2 : s[0] < 0xF0 ? 3 : 4;
    if (n > left)
        return 0;
    cp = s[0] & (0x7F >> n);
    for (size_t i = 1; i < n; i++) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    /* Overlong forms, surrogates and values past U+10FFFF are not valid. */
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

void qorv_json_string(smart_str *out, const char *s, size_t len)
{
    static const char hex[] = "0123456789abcdef";
    const unsigned char *p = (const unsigned char *)s;
    smart_str_appendc(out, '"');
    for (size_t i = 0; i < len;) {
        unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            smart_str_appendc(out, '\\');
            smart_str_appendc(out, (char)c);
            i++;
        } else if (c >= 0x20 && c < 0x7F) {
            smart_str_appendc(out, (char)c);
            i++;
        } else {
            size_t n = c >= 0x80 ? utf8_sequence(p + i, len - i) : 0;
            if (n > 0) {
                smart_str_appendl(out, (const char *)p + i, n);
                i += n;
                continue;
            }
            smart_str_appends(out, "\\u00");
            smart_str_appendc(out, hex[c >> 4]);
            smart_str_appendc(out, hex[c & 0xF]);
            i++;
        }
    }
    smart_str_appendc(out, '"');
}

static void json_field(smart_str *out, const char *name, const char *value)
{
    smart_str_appendc(out, ',');
    qorv_json_string(out, name, strlen(name));
    smart_str_appendc(out, ':');
    if (value == NULL)
        smart_str_appends(out, "null");
    else
        qorv_json_string(out, value, strlen(value));
}

static void json_start(smart_str *out)
{
    struct timeval tv;
    struct tm tm;
    char stamp[64];
    gettimeofday(&tv, NULL);
    gmtime_r(&tv.tv_sec, &tm);
    snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (int)(tv.tv_usec / 1000));
    smart_str_appends(out, "{\"time\":");
    qorv_json_string(out, stamp, strlen(stamp));
}

/* Appends the line to the alert file. The file is opened for each line, so a
 * rotated log is followed; a symbolic link, a FIFO or any other file that is
 * not a regular file is refused. */
static void write_alert_file(const char *path, const char *line, size_t len)
{
    struct stat st;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        ssize_t n;
        do
            n = write(fd, line, len);
        while (n < 0 && errno == EINTR);
    }
    close(fd);
}

static void deliver(smart_str *line, const char *readable)
{
    const char *target = QORV_G(alert_log);
    smart_str_0(line);
    if (target == NULL || *target == '\0' || strcmp(target, "syslog") == 0) {
        syslog(LOG_USER | LOG_WARNING, "qorv: %s", ZSTR_VAL(line->s));
    } else {
        smart_str_appendc(line, '\n');
        write_alert_file(target, ZSTR_VAL(line->s), ZSTR_LEN(line->s));
    }
    if (QORV_G(alert_error_log) && readable != NULL)
        php_log_err_with_severity(readable, LOG_WARNING);
}

void qorv_alert_request_start(const char *uri, const char *remote_addr)
{
    memset(&request, 0, sizeof request);
    request.uri = uri ? estrdup(uri) : NULL;
    request.remote_addr = remote_addr ? estrdup(remote_addr) : NULL;
}

void qorv_alert_emit(const qorv_alert *a)
{
    smart_str line = {0};
    char *readable;
    char num[32];

    if (QORV_G(alert_burst) >= 0 && request.emitted >= QORV_G(alert_burst)) {
        request.dropped++;
        return;
    }
    request.emitted++;

    json_start(&line);
    snprintf(num, sizeof num, "%d", a->chain_id);
    smart_str_appends(&line, ",\"rule\":");
    smart_str_appends(&line, num);
    json_field(&line, "recognizer", a->recognizer);
    smart_str_appends(&line, ",\"result\":");
    smart_str_append_long(&line, a->result);
    json_field(&line, "function", a->function);
    if (a->object_class != NULL)
        json_field(&line, "class", a->object_class);
    json_field(&line, "script", a->script);
    json_field(&line, "flow", a->flow);
    smart_str_appends(&line, ",\"params\":[");
    for (int i = 0; i < a->param_count; i++) {
        const zend_string *p = a->params[i];
        size_t cut = (size_t)(QORV_G(alert_param_len) > 0 ? QORV_G(alert_param_len) : 0);
        if (i > 0)
            smart_str_appendc(&line, ',');
        if (p == NULL)
            smart_str_appends(&line, "null");
        else
            qorv_json_string(&line, ZSTR_VAL(p), ZSTR_LEN(p) < cut ? ZSTR_LEN(p) : cut);
    }
    smart_str_appendc(&line, ']');
    json_field(&line, "uri", request.uri);
    json_field(&line, "remote_addr", request.remote_addr);
    json_field(&line, "action", a->action);
    smart_str_appendc(&line, '}');

    spprintf(&readable, 0, "qorv: %s %s() in %s: rule %d (%s), flow %s, uri %s, from %s",
             a->action ? a->action : "", a->function ? a->function : "?",
             a->script ? a->script : "?", a->chain_id, a->recognizer ? a->recognizer : "?",
             a->flow ? a->flow : "", request.uri ? request.uri : "-",
             request.remote_addr ? request.remote_addr : "-");
    deliver(&line, readable);
    efree(readable);
    smart_str_free(&line);
}

void qorv_alert_stopped_runs(void)
{
    uint64_t rule_id;
    const char *what;
    while (qorv_next_stopped_rule(&rule_id, &what))
        qorv_alert_rule_stopped(rule_id, what);
}

void qorv_alert_rule_stopped(uint64_t rule_id, const char *what)
{
    smart_str line = {0};
    char *readable;
    json_start(&line);
    smart_str_appends(&line, ",\"event\":\"rule_stopped\",\"rule\":");
    smart_str_append_unsigned(&line, (zend_ulong)rule_id);
    json_field(&line, "expression", what);
    json_field(&line, "uri", request.uri);
    json_field(&line, "remote_addr", request.remote_addr);
    smart_str_appendc(&line, '}');
    spprintf(&readable, 0,
             "qorv: rule %llu stopped by the expression match limit (%s), counted as no match, uri %s",
             (unsigned long long)rule_id, what ? what : "?", request.uri ? request.uri : "-");
    deliver(&line, readable);
    efree(readable);
    smart_str_free(&line);
}

void qorv_alert_request_end(void)
{
    if (request.dropped > 0) {
        smart_str line = {0};
        char *readable;
        json_start(&line);
        smart_str_appends(&line, ",\"event\":\"alerts_dropped\",\"count\":");
        smart_str_append_long(&line, request.dropped);
        json_field(&line, "uri", request.uri);
        json_field(&line, "remote_addr", request.remote_addr);
        smart_str_appendc(&line, '}');
        spprintf(&readable, 0, "qorv: %ld further alerts of this request dropped (burst limit)",
                 (long)request.dropped);
        deliver(&line, readable);
        efree(readable);
        smart_str_free(&line);
    }
    if (request.uri)
        efree(request.uri);
    if (request.remote_addr)
        efree(request.remote_addr);
    memset(&request, 0, sizeof request);
}
