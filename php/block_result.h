/*
 * What a blocked call of a watched function gives back, after its declared
 * return type: code that relies on that type (strict types, a typed return
 * of its own) must never receive a value the function cannot return.
 */
#ifndef QORV_BLOCK_RESULT_H
#define QORV_BLOCK_RESULT_H

#include "php.h"

enum qorv_block_result {
    QORV_BLOCK_RETURNS_FALSE, /* false is allowed (or no type is declared) */
    QORV_BLOCK_RETURNS_NULL,  /* null is allowed (void included), false is not */
    QORV_BLOCK_THROWS,        /* neither: the block exception */
};

/* The result of a blocked call of `fn`; null `fn` (an include): false. */
enum qorv_block_result qorv_block_result_of(const zend_function *fn);

#endif
