/*
 * Where the calls come in: the watched internal functions and methods,
 * wrapped by replacing the handler in their function entry (the original is
 * kept and called), so that a blocked call does not run at all, however it
 * is reached (directly, through a variable name, call_user_func, array_map,
 * reflection or a closure); eval in the engine's compile-string hook; the
 * include and require forms, and the start of a blocked request, in its
 * compile-file hook, put on top of opcache's so that a cached file is
 * checked too (exec_hooks.c).
 */
#ifndef QORV_HOOKS_H
#define QORV_HOOKS_H

/* Module start: the table of wrapped entries and the compile-hook kinds. */
void qorv_hooks_startup(void);

/* Module start, once the installation directory is accepted: the
 * compile-string hook, and the watched set made at the end of start-up,
 * when every module's functions are registered. */
void qorv_hooks_install(void);

/* Module end: every hook and original handler put back. */
void qorv_hooks_shutdown(void);

/* Makes the watched set that of the loaded database (start-up and each
 * reload), with the watched count, the rule count and the form in
 * qorv_php. */
void qorv_hooks_watch_database(void);

/* Every request, before its main script is compiled: the compile-file hook
 * on top (at the first request of the process) and the compiler options
 * that keep watched calls real calls. */
void qorv_hooks_request_start(void);

/* Every request's end: forgets the include targets resolved in it. */
void qorv_hooks_request_end(void);

#endif
