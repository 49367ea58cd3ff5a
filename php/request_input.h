/*
 * Request-input marks: the request's values are handed to the core when the
 * request starts, before the script runs, and every watched call whose
 * parameter holds one of them is marked (its code upper-cased in the flow),
 * which rules written with `from_request: true` test.
 */
#ifndef QORV_PHP_REQUEST_INPUT_H
#define QORV_PHP_REQUEST_INPUT_H

#include "php.h"

/* Registers the settings qorv.request_input_min_len and qorv.request_headers. */
void qorv_php_request_input_minit(int type, int module_number);

/* Gathers the values of the request now starting (GET, POST and cookie
 * values, the raw body, the request URI, the named headers; as sent and
 * URL-decoded). */
void qorv_php_request_input_start(void);

/* Forgets the request's values. */
void qorv_php_request_input_end(void);

/* true when one of the call's parameters holds a request value. */
bool qorv_php_request_input_held(zend_string *const *params, int count);

#endif
