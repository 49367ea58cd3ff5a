/* Alerts of the qorv extension. */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php.h"
#include "zend_smart_str.h"

#include "SAPI.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "qorv/embed.h"

#include "php_qorv.h"
#include "extension.h"
#include "qorv_alert.h"
#include "qorv/expression_limit.h"
#include "qorv_status.h"
#include "settings.h"

static struct {
    zend_long emitted;
    zend_long dropped;
    char *uri;
    char *remote_addr;
    char *host;
    char *method;
    char id[33]; /* made at the request's first alert; "" before */
} request;

/* Delivery state of this process: whether the last write reached its target
 * and, when not, why; a failure is written to PHP's log once, at start-up or
 * when the first alert is lost (a command line, quiet at start-up, hears of
 * it then). */
static struct {
    bool failing;
    bool warned; /* the failure was written to PHP's log */
    char reason[256];
    int syslog_fd; /* connected to the syslog socket, or -1 */
    char host[256];
} delivery = {.syslog_fd = -1};

#define QORV_SYSLOG_SOCKET "/dev/log"

ZEND_INI_MH(qorv_on_update_facility)
{
    if (!qorv_setting_change_allowed(entry, stage))
        return FAILURE;
    static const struct {
        const char *name;
        int facility;
    } names[] = {{"user", LOG_USER},     {"daemon", LOG_DAEMON}, {"auth", LOG_AUTH},
                 {"authpriv", LOG_AUTHPRIV}, {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1},
                 {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3}, {"local4", LOG_LOCAL4},
                 {"local5", LOG_LOCAL5}, {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7}};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; i++) {
        if (strcasecmp(ZSTR_VAL(new_value), names[i].name) == 0) {
            *(zend_long *)ZEND_INI_GET_ADDR() = names[i].facility;
            return SUCCESS;
        }
    }
    php_error_docref(NULL, E_WARNING,
                     "%s: \"%s\" is not a syslog facility (user, daemon, auth, authpriv, "
                     "local0 ... local7); the setting is refused",
                     ZSTR_VAL(entry->name), ZSTR_VAL(new_value));
    return FAILURE;
}

static void delivery_failed(const char *target, const char *what, int err)
{
    char reason[sizeof delivery.reason];
    snprintf(reason, sizeof reason, "%s: %s: %s", target, what, strerror(err));
    if (!delivery.warned)
        qorv_status_log(false, "alerts cannot be written to %s; they are lost until it is fixed",
                        reason);
    delivery.warned = true;
    delivery.failing = true;
    memcpy(delivery.reason, reason, sizeof reason);
}

static void delivery_ok(void)
{
    delivery.failing = false;
    delivery.warned = false;
    delivery.reason[0] = '\0';
}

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

static void info_field(smart_str *out, uint64_t info)
{
    size_t len = 0;
    /* A text info is the address of the text in the set in use. */
    const char *text = qorv_engine_info_text(qorv_php.engine, info, &len);
    smart_str_appends(out, ",\"info\":");
    if (text != NULL)
        qorv_json_string(out, text, len);
    else if (info != 0)
        smart_str_append_unsigned(out, (zend_ulong)info);
    else
        smart_str_appends(out, "null");
}

/* The request's id: 32 hexadecimal digits, random, made once per request. */
static const char *request_id(void)
{
    static const char hex[] = "0123456789abcdef";
    if (request.id[0] == '\0') {
        unsigned char raw[16];
        if (getrandom(raw, sizeof raw, GRND_NONBLOCK) != (ssize_t)sizeof raw) {
            /* No entropy yet (early boot): unique enough within this host. */
            static unsigned long counter;
            struct timespec ts;
            unsigned long v[2];
            clock_gettime(CLOCK_REALTIME, &ts);
            v[0] = (unsigned long)ts.tv_sec * 1000000000UL + (unsigned long)ts.tv_nsec;
            v[1] = ((unsigned long)getpid() << 32) ^ ++counter;
            memcpy(raw, v, sizeof raw);
        }
        for (size_t i = 0; i < sizeof raw; i++) {
            request.id[2 * i] = hex[raw[i] >> 4];
            request.id[2 * i + 1] = hex[raw[i] & 0xF];
        }
        request.id[32] = '\0';
    }
    return request.id;
}

/* Fields that every line of a request carries. */
static void request_fields(smart_str *out)
{
    json_field(out, "request_id", request_id());
    json_field(out, "uri", request.uri);
    json_field(out, "remote_addr", request.remote_addr);
    json_field(out, "host", request.host);
    json_field(out, "method", request.method);
    if (delivery.host[0] == '\0' && gethostname(delivery.host, sizeof delivery.host - 1) != 0)
        snprintf(delivery.host, sizeof delivery.host, "%s", "localhost");
    json_field(out, "hostname", delivery.host);
}

/*
 * Appends the line to the alert file. The file is opened for each line, so a
 * rotated log is followed; a symbolic link, a FIFO or any other file that is
 * not a regular file is refused. A line that a full disk cut short earlier
 * (in this process or another) is ended first, so that every alert starts on
 * a line of its own.
 */
static void write_alert_file(const char *path, const char *line, size_t len)
{
    struct stat st;
    size_t done = 0;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        delivery_failed(path, "cannot open", errno);
        return;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        delivery_failed(path, "not a regular file", EINVAL);
        close(fd);
        return;
    }
    if (st.st_size > 0) {
        int rd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        char last = '\n';
        if (rd >= 0) {
            if (pread(rd, &last, 1, st.st_size - 1) != 1)
                last = '\n';
            close(rd);
        }
        if (last != '\n' && write(fd, "\n", 1) != 1) {
            delivery_failed(path, "cannot write", errno);
            close(fd);
            return;
        }
    }
    while (done < len) {
        ssize_t n = write(fd, line + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            delivery_failed(path, "cannot write", n < 0 ? errno : ENOSPC);
            close(fd);
            return;
        }
        done += (size_t)n;
    }
    close(fd);
    delivery_ok();
}

/* Connects this process's socket to the system logger's; false with errno
 * set when there is none. */
static bool syslog_connect(void)
{
    struct sockaddr_un addr = {.sun_family = AF_UNIX};
    if (delivery.syslog_fd >= 0)
        return true;
    memcpy(addr.sun_path, QORV_SYSLOG_SOCKET, sizeof QORV_SYSLOG_SOCKET);
    delivery.syslog_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (delivery.syslog_fd < 0)
        return false;
    if (connect(delivery.syslog_fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
        int err = errno;
        close(delivery.syslog_fd);
        delivery.syslog_fd = -1;
        errno = err;
        return false;
    }
    return true;
}

/*
 * Sends the line to the system logger as the message alone, with the ident
 * "qorv" and the process id, at the configured facility: "<PRI>Mmm dd
 * hh:mm:ss qorv[PID]: {...}". A logger that restarted is connected to
 * again once.
 */
static void write_syslog(const char *line, size_t len)
{
    char head[64];
    struct iovec iov[2];
    struct msghdr msg = {.msg_iov = iov, .msg_iovlen = 2};
    struct tm tm;
    time_t now = time(NULL);
    size_t n;
    localtime_r(&now, &tm);
    n = (size_t)snprintf(head, sizeof head, "<%d>", (int)(QORV_G(syslog_facility) | LOG_WARNING));
    n += strftime(head + n, sizeof head - n, "%b %e %H:%M:%S ", &tm);
    n += (size_t)snprintf(head + n, sizeof head - n, "qorv[%d]: ", (int)getpid());
    iov[0].iov_base = head;
    iov[0].iov_len = n;
    iov[1].iov_base = (void *)line;
    iov[1].iov_len = len;
    for (int attempt = 0; attempt < 2; attempt++) {
        if (!syslog_connect()) {
            delivery_failed("syslog", QORV_SYSLOG_SOCKET, errno);
            return;
        }
        if (sendmsg(delivery.syslog_fd, &msg, MSG_NOSIGNAL) >= 0) {
            delivery_ok();
            return;
        }
        if (errno == EMSGSIZE || attempt == 1) {
            delivery_failed("syslog", QORV_SYSLOG_SOCKET, errno);
            return;
        }
        close(delivery.syslog_fd);
        delivery.syslog_fd = -1;
    }
}

static bool target_is_syslog(const char *target)
{
    return target == NULL || *target == '\0' || strcmp(target, "syslog") == 0;
}

static void deliver(smart_str *line, const char *readable)
{
    const char *target = QORV_G(alert_log);
    smart_str_0(line);
    if (target_is_syslog(target)) {
        write_syslog(ZSTR_VAL(line->s), ZSTR_LEN(line->s));
    } else {
        smart_str_appendc(line, '\n');
        write_alert_file(target, ZSTR_VAL(line->s), ZSTR_LEN(line->s));
    }
    if (QORV_G(alert_error_log) && readable != NULL)
        php_log_err_with_severity(readable, LOG_WARNING);
}

void qorv_alert_startup(void)
{
    const char *target = QORV_G(alert_log);
    /* A file is opened by the workers, whose user may not be this one's:
     * only the logger can be tried now. */
    if (target_is_syslog(target) && !syslog_connect()) {
        char reason[sizeof delivery.reason];
        snprintf(reason, sizeof reason, "syslog: %s: %s", QORV_SYSLOG_SOCKET, strerror(errno));
        delivery.failing = true;
        memcpy(delivery.reason, reason, sizeof reason);
        delivery.warned = qorv_status_log(
            true, "alerts cannot be written to %s; they are lost until it is fixed", reason);
    }
}

void qorv_alert_shutdown(void)
{
    if (delivery.syslog_fd >= 0) {
        close(delivery.syslog_fd);
        delivery.syslog_fd = -1;
    }
}

const char *qorv_alert_delivery(void)
{
    static char text[sizeof delivery.reason + 16];
    if (delivery.failing)
        snprintf(text, sizeof text, "failing: %s", delivery.reason);
    else
        snprintf(text, sizeof text, "%s", "ok");
    return text;
}

static char *request_text(const char *value)
{
    return value != NULL && *value != '\0' ? estrdup(value) : NULL;
}

void qorv_alert_request_start(const char *uri, const char *remote_addr)
{
    zval *server = &PG(http_globals)[TRACK_VARS_SERVER];
    memset(&request, 0, sizeof request);
    request.uri = uri ? estrdup(uri) : NULL;
    request.remote_addr = remote_addr ? estrdup(remote_addr) : NULL;
    request.method = request_text(SG(request_info).request_method);
    if (Z_TYPE_P(server) == IS_ARRAY) {
        zval *v = zend_hash_str_find(Z_ARRVAL_P(server), ZEND_STRL("HTTP_HOST"));
        if (v != NULL && Z_TYPE_P(v) == IS_STRING)
            request.host = request_text(Z_STRVAL_P(v));
    } else if (sapi_module.getenv != NULL) {
        /* The SAPI's own text, valid for the request. */
        request.host = request_text(sapi_module.getenv(ZEND_STRL("HTTP_HOST")));
    }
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
    info_field(&line, a->info);
    json_field(&line, "function", a->function);
    if (a->object_class != NULL)
        json_field(&line, "class", a->object_class);
    json_field(&line, "script", a->script);
    json_field(&line, "file", a->file);
    smart_str_appends(&line, ",\"line\":");
    smart_str_append_long(&line, a->line);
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
    request_fields(&line);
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
    /* An expression becomes one to take only when a run of it is stopped:
     * while the process's count of stopped runs stays as it was at the last
     * look, there is nothing new (and this runs after every check). */
    static uint64_t runs_seen;
    uint64_t runs = qorv_expression_runs_stopped();
    uint64_t rule_id;
    const char *what;
    if (runs == runs_seen)
        return;
    runs_seen = runs;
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
    request_fields(&line);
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
        request_fields(&line);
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
    if (request.host)
        efree(request.host);
    if (request.method)
        efree(request.method);
    memset(&request, 0, sizeof request);
}
