/*
 * What a blocked call gives back (block_result.h).
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php.h"

#include "block_result.h"

enum qorv_block_result qorv_block_result_of(const zend_function *fn)
{
    uint32_t mask;
    if (fn == NULL || !(fn->common.fn_flags & ZEND_ACC_HAS_RETURN_TYPE) ||
        fn->common.arg_info == NULL)
        return QORV_BLOCK_RETURNS_FALSE;
    /* The return type is the entry before the first argument's. */
    zend_type type = fn->common.arg_info[-1].type;
    /* The bits of the built-in types, class types aside. */
    mask = ZEND_TYPE_PURE_MASK(type);
    if (mask & MAY_BE_FALSE)
        return QORV_BLOCK_RETURNS_FALSE;
    if (mask & (MAY_BE_NULL | MAY_BE_VOID))
        return QORV_BLOCK_RETURNS_NULL;
    return QORV_BLOCK_THROWS;
}
