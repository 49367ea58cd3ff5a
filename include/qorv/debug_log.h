/*
 * Debug log and dictionary printing: the parameter lines written into the
 * per-process debug log file (qorv/log_file.h), the thread's RCE logger
 * switches, and printing of the loaded rules database's function dictionary,
 * call codes and recognizer groups to standard output.
 *
 * Caveats:
 * - The log file itself (naming, refusals, the line forms): qorv/log_file.h.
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
#include "qorv/log_file.h"
#include "qorv/rules_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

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
