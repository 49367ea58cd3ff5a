/*
 * Debug log and dictionary printing: the per-process debug log file, the
 * parameter lines written into it, the thread's RCE logger switches, and
 * printing of the loaded rules database's function dictionary, call codes
 * and recognizer groups to standard output.
 *
 * Caveats:
 * - The log file of a process is named by the caller's base path, ".", and
 *   the process id in decimal ("/tmp/dbg" in process 4242: "/tmp/dbg.4242").
 *   Every write opens it, appends one piece and closes it; nothing stays open
 *   between writes. The file is created with mode 0600 (it holds call
 *   parameters). An existing file at its name is written only when it is a
 *   regular file with one link that belongs to the process's effective user:
 *   a symbolic link, a hard link planted there, a FIFO or a device is never
 *   written through (the write is dropped), and the open never blocks.
 * - The pieces of one parameter line are separate writes, so other writes of
 *   the same process may come between them.
 * - The printing operations read the loaded rules database (qorv_loaded_root)
 *   and print nothing while no rule-record database is loaded.
 * - None of these operations runs on the check path: they touch the disk or
 *   standard output.
 */
#ifndef QORV_DEBUG_LOG_H
#define QORV_DEBUG_LOG_H

#include "qorv/func_params.h"
#include "qorv/rules_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the buffer that holds a log file name, NUL included; longer names are cut. */
#define QORV_DEBUG_LOG_NAME_SIZE 4096
/* Size of the buffer that holds one formatted message, NUL included; longer messages are cut. */
#define QORV_DEBUG_LOG_MESSAGE_SIZE 16000

/* Forms of a debug log write (any other value: the message and a newline). */
#define QORV_LOG_RAW 0        /* the message alone */
#define QORV_LOG_LINE 1       /* "[seconds.milliseconds] message\n" */
#define QORV_LOG_LINE_START 2 /* "[seconds.milliseconds] message" */

#if defined(__GNUC__)
#define QORV_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define QORV_PRINTF_FORMAT(f, a)
#endif

/*
 * Formats `fmt` with its values and appends it, in the form `type` selects,
 * to the log file of `log_path` and this process. The time stamp is the wall
 * clock's seconds and milliseconds, the milliseconds without leading zeros
 * ("[1700000000.5] " for 5 ms). A null `log_path` or `fmt`, or a file that
 * cannot be opened or is refused (missing directory, no permission, a file
 * refused as the caveats say), makes
 * the write a silent no-op. Always returns 0.
 */
int qorv_write_debug_log(const char *log_path, int type, const char *fmt, ...)
    QORV_PRINTF_FORMAT(3, 4);

/*
 * Sets the base path of the log that the library's own lines go to (which
 * form of each database a load used, and why a form was passed over). The
 * text is copied, cut to QORV_DEBUG_LOG_NAME_SIZE - 1 bytes; null or "" turns
 * those lines off (the state at start).
 */
void qorv_set_debug_log_path(const char *log_path);

/* The base path set by qorv_set_debug_log_path, or null when none is set. */
const char *qorv_get_debug_log_path(void);

/*
 * Writes the line "[stamp] FUNC PARAMS func_name:v1,v2,...," and a newline
 * with the values of `params` in order; for an empty list the header and the
 * newline alone. Writes nothing when `params` or `log_path` is null.
 */
void qorv_print_params(const qorv_func_params *params, const char *func_name, const char *log_path);

/*
 * Writes the same line with the values of the call-parameter slots in use.
 * Writes nothing when no slot is in use or `log_path` is null.
 */
void qorv_print_params_new(const char *func_name, const char *log_path);

/* Turns the calling thread's RCE logger mode on. */
void qorv_set_logger_rce(void);

/* Turns the calling thread's RCE logger mode off. */
void qorv_reset_logger_rce(void);

/* 1 when the calling thread's RCE logger mode is exactly 1, else 0. */
int qorv_is_rce_logger_log_mode(void);

/*
 * Prints "code\tname\n" for every function of the function dictionary (in
 * the map's iteration order), then for every call code whose function name
 * in the code dictionary is not itself in the function dictionary.
 */
void qorv_print_func_dict_letter(void);

/*
 * Prints "code\tname\n" once per distinct call code of the function
 * dictionary, in the order the codes are first met; the name is the code
 * dictionary's name for the code, or the first function met with it.
 */
void qorv_print_func_dict(void);

/* Prints "func_id\tname\n" for every group of the database that serves all calls. */
void qorv_print_groups_dict(void);

/* The root record of the loaded rules database, or null when none is loaded. */
qorv_global_data *qorv_get_global_data(void);

#ifdef __cplusplus
}
#endif

#endif
