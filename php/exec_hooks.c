/*
 * Checks at execution (exec_hooks.h).
 *
 * Every include, require and their _once forms, and the request's main
 * script with its prepended and appended files, reach the engine's
 * compile-file hook each time they execute: a cached script too, since the
 * cache (opcache) answers from inside that hook. A hook set up at module
 * start-up is below opcache's (opcache sets its own after every module has
 * started), so a cached file never reaches it; the extension's hook is
 * therefore put on top of the chain at the first request of each process,
 * when every hook of the process is in place. It is called from the C code
 * of the include instruction, under the interpreter and the JIT alike
 * (unlike a user opcode handler or a replaced zend_execute_ex, which the JIT
 * refuses to run beside), and a blocked file is never compiled, so not even
 * its declarations take effect.
 *
 * Calls of watched functions are kept real calls: opcache's optimizer
 * evaluates a function marked for compile-time evaluation while it compiles
 * a call with constant arguments (base64_decode('...') becomes its result,
 * and the call never happens), and the compiler turns calls of a few
 * functions into opcodes of their own (strlen, call_user_func with a
 * constant name becomes a direct call of the function it names, and so on).
 * A watched function loses its compile-time-evaluation mark, and when a
 * watched function is one of the compiled special forms, the compiler's
 * option that turns those forms off is set for every request.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php.h"

#include "exec_hooks.h"

static bool no_builtins; /* a watched function is one the compiler turns into opcodes */

/* Functions that PHP's compiler turns into opcodes of their own when a call
 * names them directly (no call of the function is made), unless the
 * compiler option ZEND_COMPILE_NO_BUILTINS is set. */
static const char *const compiled_away[] = {"strlen",
                                            "is_null",
                                            "is_bool",
                                            "is_long",
                                            "is_int",
                                            "is_integer",
                                            "is_float",
                                            "is_double",
                                            "is_string",
                                            "is_array",
                                            "is_object",
                                            "is_resource",
                                            "is_scalar",
                                            "boolval",
                                            "intval",
                                            "floatval",
                                            "doubleval",
                                            "strval",
                                            "defined",
                                            "chr",
                                            "ord",
                                            "call_user_func_array",
                                            "call_user_func",
                                            "in_array",
                                            "count",
                                            "sizeof",
                                            "get_class",
                                            "get_called_class",
                                            "gettype",
                                            "func_num_args",
                                            "func_get_args",
                                            "array_slice",
                                            "array_key_exists"};

qorv_compile_file_fn qorv_exec_hooks_wrap_compile_file(qorv_compile_file_fn hook)
{
    qorv_compile_file_fn below = zend_compile_file;
    zend_compile_file = hook;
    return below;
}

void qorv_exec_hooks_unwrap_compile_file(qorv_compile_file_fn hook, qorv_compile_file_fn orig)
{
    if (orig != NULL && zend_compile_file == hook)
        zend_compile_file = orig;
}

void qorv_exec_hooks_watch_function(zend_function *fn)
{
    fn->common.fn_flags &= ~ZEND_ACC_COMPILE_TIME_EVAL;
    for (size_t i = 0; i < sizeof compiled_away / sizeof compiled_away[0]; i++)
        if (strcasecmp(ZSTR_VAL(fn->common.function_name), compiled_away[i]) == 0)
            no_builtins = true;
}

void qorv_exec_hooks_request_start(void)
{
    if (no_builtins)
        CG(compiler_options) |= ZEND_COMPILE_NO_BUILTINS;
}
