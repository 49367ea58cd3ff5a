/*
 * The whole C interface of the detection core in one include.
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

#endif
