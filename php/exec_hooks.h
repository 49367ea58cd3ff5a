/*
 * Checks at execution: the include forms and the start of a request are
 * checked each time the engine asks for their code, whether it compiles it
 * in this request or a cache (opcache) hands it over compiled, and watched
 * functions are kept out of the compile-time evaluation and the compiled
 * special forms that would make their calls disappear.
 */
#ifndef QORV_EXEC_HOOKS_H
#define QORV_EXEC_HOOKS_H

#include "php.h"

typedef zend_op_array *(*qorv_compile_file_fn)(zend_file_handle *, int);

/* Makes `hook` the outermost compile-file hook of the process and answers
 * the hook it wraps (the one to chain). Called at the first request of a
 * process, once every extension (opcache included) has set up its own. */
qorv_compile_file_fn qorv_exec_hooks_wrap_compile_file(qorv_compile_file_fn hook);

/* Module shutdown: puts back `orig` if `hook` is still the outermost. */
void qorv_exec_hooks_unwrap_compile_file(qorv_compile_file_fn hook, qorv_compile_file_fn orig);

/* A watched internal function: its calls must be real calls. */
void qorv_exec_hooks_watch_function(zend_function *fn);

/* Every request, before the main script is compiled: the compiler options
 * that keep the calls of watched functions real calls. */
void qorv_exec_hooks_request_start(void);

#endif
