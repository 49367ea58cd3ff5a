/*
 * Request input: the values that came with the current request (GET, POST
 * and cookie values, the raw body, the request URI, named headers; each as
 * sent and URL-decoded, as the caller gathers them), and the test whether a
 * call's parameter holds one of them. An embedding module hands the values
 * over once per request, before the script runs (so that the script cannot
 * change them first), and asks for each watched call whether a parameter
 * holds a request value; when one does it marks the call (upper-cases its
 * code in the flow, qorv_queue_buffer_uppercase_last), which is what rules
 * written with `from_request: true` test, in both database forms.
 *
 * Cost: adding copies the value (values are cut to
 * QORV_REQUEST_INPUT_VALUE_MAX bytes; a text holding the first
 * QORV_REQUEST_INPUT_VALUE_MAX bytes of a longer value holds that value). The
 * first test after values were added builds an index once (a sort of the
 * values by their first two bytes); each test then reads its text once, one
 * two-byte load and one bit test per byte, and compares only the values that
 * begin with the two bytes at that place. Tests allocate nothing.
 *
 * Caveats: process-wide static storage, not guarded, one request at a time
 * per process (as the other request state).
 */
#ifndef QORV_REQUEST_INPUT_H
#define QORV_REQUEST_INPUT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Default shortest value that counts as request input, in bytes. */
#define QORV_REQUEST_INPUT_MIN_LEN_DEFAULT 3
/* Longest part of a value that is kept and compared, in bytes. */
#define QORV_REQUEST_INPUT_VALUE_MAX 4096

/* Forgets every value (keeps the memory for the next request). Constant time. */
void qorv_request_input_clear(void);

/*
 * Sets the shortest value that counts (1 and up; 0 turns the test off: no
 * text then holds request input). Values already added that are shorter are
 * ignored until the minimum is lowered again; values shorter than the
 * minimum in force when they are added are not kept. The default is
 * QORV_REQUEST_INPUT_MIN_LEN_DEFAULT.
 */
void qorv_request_input_set_min_len(uint32_t min_len);
uint32_t qorv_request_input_min_len(void);

/*
 * Adds one request value (`len` bytes at `value`, which may hold any byte).
 * Values shorter than the minimum length are not kept. Returns 1 when kept, 0 when not, -1 when memory
 * ran out (the values added before stay).
 */
int qorv_request_input_add(const char *value, uint64_t len);

/*
 * Adds the URL-decoded form of `len` bytes at `value` ("+" a space, "%XX" the
 * byte; a "%" not followed by two hexadecimal digits stays as it is) when it
 * differs from the value as sent. Returns as qorv_request_input_add, 0 when
 * the decoded form is the same.
 */
int qorv_request_input_add_decoded(const char *value, uint64_t len);

/*
 * Adds every value of a query string or form body ("a=1&b=2"): each part
 * between "&" (or ";" when `cookie_style` is set, for a Cookie header, whose
 * parts may begin with spaces) after its first "=", as sent and URL-decoded.
 * Returns the number of values kept.
 */
int qorv_request_input_add_query(const char *text, uint64_t len, int cookie_style);

/* Number of values kept. */
uint32_t qorv_request_input_count(void);

/*
 * 1 when the `len` bytes at `text` contain a request value of at least the
 * minimum length, else 0 (also with no values or the test off).
 */
int qorv_request_input_contains(const char *text, uint64_t len);

/* 1 when the value of a call-parameter slot in use contains a request value. */
int qorv_request_input_in_params(void);

#ifdef __cplusplus
}
#endif

#endif
