/*
 * The watched names of the loaded database: the internal functions and
 * methods whose handler the extension replaced, and the kinds that reach it
 * through the compile hooks (eval and the include forms).
 */
#ifndef QORV_WATCHED_H
#define QORV_WATCHED_H

#include "php.h"

#include "qorv/embed.h"

/* Kinds of a watched name. */
enum watched_kind {
    KIND_FUNCTION,
    KIND_EVAL,
    KIND_INCLUDE,
    KIND_INCLUDE_ONCE,
    KIND_REQUIRE,
    KIND_REQUIRE_ONCE,
    KIND_COUNT
};

/* One watched name: a wrapped internal function or method, or a
 * compile-hook kind. */
typedef struct watched {
    zend_function *fn;           /* the wrapped entry; null for a compile-hook kind */
    zif_handler orig;            /* its original handler */
    char *name;                  /* lower case, persistent */
    qorv_embed_function fn_info; /* flow code, parameter-check digit, compiled entry */
    bool active;                 /* named by the database in use */
} watched;

#endif
