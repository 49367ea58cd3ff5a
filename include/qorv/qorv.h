/*
 * The whole C interface of the detection core in one include.
 *
 * Call sequence of an embedding module (qorv/embed.h wraps steps 1, 3 and 4
 * so that every embedder, and the rules tool's test runner, prepares a check
 * the same way, exclude list, malware directory and parameter check
 * included):
 * 1. Once per process: qorv_set_install_dir() when the databases are not in
 *    the default installation directory (qorv/install_dir.h), then
 *    qorv_make_global_copy(NULL) to load them (qorv/loader.h); a status other
 *    than QORV_LOAD_OK means no database is in use.
 * 2. At the start of each request: qorv_set_cur_php_fname() with the script
 *    (qorv/current_script.h), then qorv_check_chain_rinit() (qorv/check.h).
 * 3. For each watched call: add its code to the flow (qorv/queue_buffer.h),
 *    empty the parameter slots and add the call's parameters in order
 *    (qorv/func_params.h), clear a qorv_check_result and call
 *    qorv_check_chain() with the flow. When the compiled pattern database is
 *    loaded (qorv_func_foreach() returned 1 and handed out the function's
 *    entry), call qorv_pd_database_check() on that entry instead
 *    (qorv/pd_scan.h). Act on the verdict through qorv_result_action()
 *    (qorv/verdict.h).
 * 4. Between requests, qorv_reload_if_changed() puts databases replaced on
 *    disk in use (qorv/loader.h).
 * 5. At the end: qorv_free_queue(), then qorv_free_global_copy(); everything
 *    read out of the databases is invalid afterwards.
 *
 * Caveats that hold for the whole library:
 * - The databases, the request state and the script-rule cache are
 *   process-wide and unguarded: one check at a time per process, and load or
 *   release only while no check runs. The only per-thread state is the RCE
 *   logger mode (qorv/rce_logger.h).
 * - Everything read out of a loaded database is valid until
 *   qorv_free_global_copy (qorv/loader.h); script rules until
 *   qorv_reset_script_rules (qorv/script_rules.h).
 * - Fixed paths derive from the installation directory (qorv/install_dir.h);
 *   the library never reads the environment for it.
 * - Trust boundary: the database files are trusted as code. Their compiled
 *   expressions (rule records and script rule files in both dump forms, the
 *   exclude list, the compiled pattern database's confirmations) are run by
 *   the expression library as they lie, and that library cannot check
 *   compiled code: a damaged or hostile expression may crash the process that
 *   runs it. Only the administrator and the rules build tool may write these
 *   files and their folders, never the user the embedding process runs as.
 *   What the loaders check before anything is used: each file's header,
 *   sizes, offsets and pointers against the file; the plain dumps' CRC; the
 *   compiled pattern database's scanning images and their checksums; of each
 *   compiled expression its header (magic, recorded size, name table, the
 *   code's bounds, character tables inside the file or none) and its study
 *   block. Not checked: the code of an expression in files that carry no
 *   checksum of it (mapped dumps, the exclude list, the compiled pattern
 *   database's confirmations), nor its option bits (a changed UTF-8 or
 *   Unicode-property bit changes how the code is read), which are trusted
 *   with the code. A cut or partly written file is refused; damage inside an
 *   expression's code or options is not noticed.
 */
#ifndef QORV_QORV_H
#define QORV_QORV_H

#include "qorv/install_dir.h"
#include "qorv/region.h"
#include "qorv/dump.h"
#include "qorv/string_map.h"
#include "qorv/rev_ordered_set.h"
#include "qorv/queue_buffer.h"
#include "qorv/str_helpers.h"
#include "qorv/config.h"
#include "qorv/paths.h"
#include "qorv/danger_marks.h"
#include "qorv/current_script.h"
#include "qorv/server_env.h"
#include "qorv/func_params.h"
#include "qorv/log_file.h"
#include "qorv/debug_log.h"
#include "qorv/counters.h"
#include "qorv/rules_layout.h"
#include "qorv/whitelist.h"
#include "qorv/exclude_list.h"
#include "qorv/db_location.h"
#include "qorv/pd_database.h"
#include "qorv/loader.h"
#include "qorv/rce_logger.h"
#include "qorv/verdict.h"
#include "qorv/check.h"
#include "qorv/rule_match.h"
#include "qorv/target_checks.h"
#include "qorv/script_rules.h"
#include "qorv/pd_scan.h"
#include "qorv/embed.h"
#include "qorv/expression_limit.h"
#include "qorv/request_input.h"

#endif
