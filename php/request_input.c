/*
 * Request-input marks (see request_input.h).
 *
 * The values are read from what the script cannot change: the query string,
 * the Cookie header and the raw body as the SAPI received them, the request
 * URI and the named headers from the SAPI, and $_POST as PHP decoded it at
 * request start (multipart values are in no raw text PHP keeps). Reading
 * happens in the request start, before any script code runs; the core then
 * keeps its own copies, so unset($_GET[...]) or changed globals change
 * nothing. The test of a call costs one pass over its parameters.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php.h"
#include "php_ini.h"
#include "SAPI.h"
#include "php_variables.h"
#include "main/php_streams.h"

#include "qorv/request_input.h"

#include "request_input.h"

/* Most headers a setting names, and the longest name. */
#define HEADER_MAX 16
#define HEADER_NAME_MAX 64
/* Bytes of the raw body read: its first QORV_REQUEST_INPUT_VALUE_MAX bytes
 * are the body's own value, the rest feeds the form values as sent. */
#define BODY_READ_MAX (256 * 1024)

static struct {
    zend_long min_len;
    /* "HTTP_USER_AGENT" ... for the SAPI; count in use. */
    char headers[HEADER_MAX][HEADER_NAME_MAX + 6];
    int header_count;
} ri;

static ZEND_INI_MH(on_update_min_len)
{
    char *end = NULL;
    long v = strtol(ZSTR_VAL(new_value), &end, 10);
    if (ZSTR_LEN(new_value) == 0 || end == NULL || *end != '\0' || v < 0 ||
        v > QORV_REQUEST_INPUT_VALUE_MAX) {
        php_error_docref(NULL, E_WARNING,
                         "%s: \"%s\" is no length from 0 (off) to %d; the setting is refused",
                         ZSTR_VAL(entry->name), ZSTR_VAL(new_value), QORV_REQUEST_INPUT_VALUE_MAX);
        return FAILURE;
    }
    ri.min_len = v;
    qorv_request_input_set_min_len((uint32_t)v);
    return SUCCESS;
}

/* A comma-separated list of header names ("User-Agent, X-Api-Key"). */
static ZEND_INI_MH(on_update_headers)
{
    char names[HEADER_MAX][HEADER_NAME_MAX + 6];
    int count = 0;
    const char *p = ZSTR_VAL(new_value), *end = p + ZSTR_LEN(new_value);
    while (p < end) {
        while (p < end && (*p == ',' || *p == ' ' || *p == '\t'))
            p++;
        const char *start = p;
        while (p < end && *p != ',' && *p != ' ' && *p != '\t')
            p++;
        size_t len = (size_t)(p - start);
        if (len == 0)
            continue;
        bool ok = len <= HEADER_NAME_MAX && count < HEADER_MAX;
        for (size_t i = 0; ok && i < len; i++)
            ok = isalnum((unsigned char)start[i]) || start[i] == '-' || start[i] == '_';
        if (!ok) {
            php_error_docref(NULL, E_WARNING,
                             "%s: \"%.*s\" is no header name (letters, digits, \"-\"; at most %d "
                             "names of %d bytes); the setting is refused",
                             ZSTR_VAL(entry->name), (int)len, start, HEADER_MAX, HEADER_NAME_MAX);
            return FAILURE;
        }
        memcpy(names[count], "HTTP_", 5);
        for (size_t i = 0; i < len; i++)
            names[count][5 + i] = start[i] == '-' ? '_' : (char)toupper((unsigned char)start[i]);
        names[count][5 + len] = '\0';
        count++;
    }
    memcpy(ri.headers, names, sizeof names);
    ri.header_count = count;
    return SUCCESS;
}

/* System-wide only: a script or a .user.ini must not switch the marks off. */
PHP_INI_BEGIN()
PHP_INI_ENTRY("qorv.request_input_min_len", "3", PHP_INI_SYSTEM, on_update_min_len)
PHP_INI_ENTRY("qorv.request_headers", "User-Agent, Referer, X-Forwarded-For", PHP_INI_SYSTEM,
              on_update_headers)
PHP_INI_END()

void qorv_php_request_input_minit(int type, int module_number)
{
    REGISTER_INI_ENTRIES();
}

static void add_text(const char *s, size_t len)
{
    qorv_request_input_add(s, len);
    qorv_request_input_add_decoded(s, len);
}

/* Every string of a (nested) array of request values. */
static void add_array_values(HashTable *ht, int depth)
{
    zval *v;
    if (depth > 16)
        return;
    ZEND_HASH_FOREACH_VAL(ht, v)
    {
        ZVAL_DEREF(v);
        if (Z_TYPE_P(v) == IS_STRING)
            qorv_request_input_add(Z_STRVAL_P(v), Z_STRLEN_P(v));
        else if (Z_TYPE_P(v) == IS_ARRAY)
            add_array_values(Z_ARRVAL_P(v), depth + 1);
    }
    ZEND_HASH_FOREACH_END();
}

/* The file names that uploads were sent with ("name", "full_path"); the
 * temporary names are PHP's own. */
static void add_upload_names(HashTable *files)
{
    zval *f;
    ZEND_HASH_FOREACH_VAL(files, f)
    {
        if (Z_TYPE_P(f) != IS_ARRAY)
            continue;
        for (int k = 0; k < 2; k++) {
            zval *v = zend_hash_str_find(Z_ARRVAL_P(f), k == 0 ? "name" : "full_path",
                                         k == 0 ? 4 : 9);
            if (v == NULL)
                continue;
            if (Z_TYPE_P(v) == IS_STRING)
                qorv_request_input_add(Z_STRVAL_P(v), Z_STRLEN_P(v));
            else if (Z_TYPE_P(v) == IS_ARRAY)
                add_array_values(Z_ARRVAL_P(v), 1);
        }
    }
    ZEND_HASH_FOREACH_END();
}

static const char *server_value(const char *name)
{
    if (sapi_module.getenv != NULL) {
        const char *v = sapi_module.getenv(name, strlen(name));
        if (v != NULL)
            return v;
    }
    if (Z_TYPE(PG(http_globals)[TRACK_VARS_SERVER]) == IS_ARRAY) {
        zval *v = zend_hash_str_find(Z_ARRVAL(PG(http_globals)[TRACK_VARS_SERVER]), name,
                                     strlen(name));
        if (v != NULL && Z_TYPE_P(v) == IS_STRING)
            return Z_STRVAL_P(v);
    }
    return NULL;
}

/* The raw body as the SAPI kept it (form posts and other bodies; not
 * multipart, which PHP parses without keeping). Its read position is put
 * back, so php://input reads as before. */
static void add_body(void)
{
    php_stream *s = SG(request_info).request_body;
    const char *type = SG(request_info).content_type;
    if (s == NULL)
        return;
    zend_off_t pos = php_stream_tell(s);
    if (php_stream_rewind(s) != 0)
        return;
    char *buf = emalloc(BODY_READ_MAX);
    ssize_t n = php_stream_read(s, buf, BODY_READ_MAX);
    php_stream_seek(s, pos, SEEK_SET);
    if (n > 0) {
        add_text(buf, (size_t)n);
        if (type != NULL && strncasecmp(type, "application/x-www-form-urlencoded", 33) == 0)
            qorv_request_input_add_query(buf, (uint64_t)n, 0);
    }
    efree(buf);
}

void qorv_php_request_input_start(void)
{
    const sapi_request_info *r = &SG(request_info);
    qorv_request_input_clear();
    if (ri.min_len == 0)
        return;
    if (r->query_string != NULL)
        qorv_request_input_add_query(r->query_string, strlen(r->query_string), 0);
    if (r->cookie_data != NULL)
        qorv_request_input_add_query(r->cookie_data, strlen(r->cookie_data), 1);
    const char *uri = server_value("REQUEST_URI");
    if (uri == NULL)
        uri = r->request_uri;
    if (uri != NULL)
        add_text(uri, strlen(uri));
    if (Z_TYPE(PG(http_globals)[TRACK_VARS_POST]) == IS_ARRAY)
        add_array_values(Z_ARRVAL(PG(http_globals)[TRACK_VARS_POST]), 0);
    if (Z_TYPE(PG(http_globals)[TRACK_VARS_FILES]) == IS_ARRAY)
        add_upload_names(Z_ARRVAL(PG(http_globals)[TRACK_VARS_FILES]));
    add_body();
    for (int i = 0; i < ri.header_count; i++) {
        const char *v = server_value(ri.headers[i]);
        if (v != NULL)
            add_text(v, strlen(v));
    }
}

void qorv_php_request_input_end(void)
{
    qorv_request_input_clear();
}

bool qorv_php_request_input_held(zend_string *const *params, int count)
{
    for (int i = 0; i < count; i++)
        if (params[i] != NULL &&
            qorv_request_input_contains(ZSTR_VAL(params[i]), ZSTR_LEN(params[i])) == 1)
            return true;
    return false;
}
