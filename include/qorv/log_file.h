/*
 * The per-process debug log file: formatted lines appended to it, and the
 * base path of the log that the library's own lines go to.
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
 * - Nothing here runs on the check path: every write touches the disk.
 */
#ifndef QORV_LOG_FILE_H
#define QORV_LOG_FILE_H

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

#ifdef __cplusplus
}
#endif

#endif
