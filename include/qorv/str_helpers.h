/*
 * String and SQL helpers: small text operations shared by the core and its
 * caller. They work on bytes; "letters" are the ASCII letters and case folding
 * maps 'A'..'Z' onto 'a'..'z' and leaves every other byte alone.
 *
 * None of them allocates except qorv_my_strtrim, and none touches the disk.
 *
 * Caveats: qorv_is_valid_ptr keeps a process-wide cache (the page size and the
 * lowest and highest page found mapped so far), updated without a lock. A page
 * lying between two pages already seen mapped is reported as mapped without
 * asking the system, even if it is not (or no longer) mapped: the answer is a
 * cheap plausibility test, not a guarantee that a read will succeed.
 */
#ifndef QORV_STR_HELPERS_H
#define QORV_STR_HELPERS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Tells whether `str` (`len` bytes) begins with `word`, compared with case
 * folding, and the word ends there (the next byte, if any, is not a letter,
 * digit or '_'). Returns 1 or 0; a null `word` gives 0.
 * Costs O(length of word); never allocates.
 */
int qorv_sql_first_word_is(const char *str, uint64_t len, const char *word);

/*
 * Tells whether the SQL statement `str` (`len` bytes) writes: after any tabs,
 * newlines, carriage returns, spaces and '(' its first word is INSERT, UPDATE
 * or REPLACE (any case). Returns 1 or 0. Costs O(len); never allocates.
 */
int qorv_sql_is_write(const char *str, uint64_t len);

/*
 * Tells whether `str` (`len` bytes) carries signs of injected code: one of
 * "eval(", "base64_decode(", "gzinflate(", "gzuncompress(", "str_rot13(",
 * "create_function(", "<script", "<iframe" (any case), or at least eight
 * "\x"/"\X" escapes. Returns 1 or 0. Costs O(len * 8 markers); never allocates.
 */
int qorv_sql_has_marker(const char *str, uint64_t len);

/*
 * Tells whether `needle` occurs in `haystack`, compared with case folding.
 * Returns 1 or 0; 0 also when either is null or empty.
 * Costs O(length of haystack * length of needle); never allocates.
 */
int qorv_name_has_ci(const char *haystack, const char *needle);

/*
 * Tells whether `str` begins with `prefix` (exact bytes; an empty prefix always
 * matches). Returns 1 or 0, or -1 when either argument is null.
 * Costs O(length of prefix); never allocates.
 */
int qorv_has_prefix(const char *str, const char *prefix);

/*
 * Writes `value` in `base` (digits '0'-'9' then 'a'-'z') with a NUL into `buf`
 * and returns the number of digits. A value of 0 or below, or a base outside
 * 2..36, writes "0" and returns 1 (no sign is ever written). `buf` needs room
 * for the digits and the NUL: 33 bytes suffice for any 32-bit value.
 */
int qorv_itoa(int32_t value, char *buf, int32_t base);

/* The same as qorv_itoa on 64-bit values; 65 bytes suffice for any value. */
int qorv_ltoa(int64_t value, char *buf, int64_t base);

/* The same as qorv_ltoa. */
int qorv_lltoa(int64_t value, char *buf, int64_t base);

/*
 * Writes the minimal lowercase hexadecimal digits of `value` with a NUL into
 * `out` (at least 17 bytes) and returns their number: 0 gives the empty text
 * and 0, the largest value 16 'f'.
 */
int qorv_hex(uint64_t value, char *out);

/*
 * Appends min(`src_len`, *`remaining`) bytes of `src` to `buf`, whose text ends
 * at offset `size` - *`remaining`, and decreases *`remaining` by that number.
 * A NUL follows the copied bytes only while space is left: when the buffer
 * becomes full no NUL is written, so a caller that needs a terminated text
 * gives `size` one less than the buffer. Costs one copy; never allocates.
 */
void qorv_strnadd(char *buf, const char *src, uint64_t src_len, uint64_t size, uint64_t *remaining);

/*
 * Returns a new heap text (the caller frees it with free()) holding `str`
 * without its leading and trailing white space (isspace); a null, empty or
 * all-blank `str` gives a new empty text. Null only when memory runs out.
 */
char *qorv_my_strtrim(const char *str);

/*
 * Tells whether the page that holds `addr` is mapped: 1 or 0; page 0 always
 * gives 0. Pages inside the range already found mapped are answered without a
 * system call (see the caveat above); any other page costs one mincore().
 * Never allocates.
 */
int qorv_is_valid_ptr(uint64_t addr);

/*
 * Writes the domain part of the URL-like text `src` into `dst`, a 256-byte
 * buffer the caller has cleared: the text after the first "://" (or all of
 * `src`), without a leading "www.", up to the first ':' or '/', at most 255
 * bytes. Texts of up to 3 bytes, and hosts of up to 3 bytes after "://", are
 * copied whole. Costs O(length of src); never allocates.
 */
void qorv_extract_domain_name(const char *src, char *dst);

#ifdef __cplusplus
}
#endif

#endif
