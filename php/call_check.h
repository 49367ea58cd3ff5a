/*
 * The check of one watched call: its parameters to the core, the verdict,
 * the alert, and the block of a call that the verdict stops.
 */
#ifndef QORV_CALL_CHECK_H
#define QORV_CALL_CHECK_H

#include "php.h"

#include "qorv/embed.h"

#include "qorv_alert.h"
#include "watched.h"

/* Room for the flow text of an alert (the core's flow queue holds fewer
 * bytes; a longer text would be cut). */
#define QORV_PHP_FLOW_MAX 4096

/* Module start, before any check. */
void qorv_call_check_startup(void);

/*
 * Reports one call of `w` with its parameters (null: skipped, kept as an
 * empty text so that positions stay those of the call; at most the core's
 * slots are used) and tells whether it is to be blocked, which it then
 * raises (qorv_block_call). Alerts what the verdict reports.
 * `object_class`: a method's object class, else null.
 */
bool qorv_check_call(const watched *w, zend_string *const *params, int count,
                     const zend_class_entry *object_class);

/* Alerts the detection `v` (the rule, recognizer and action go into
 * `alert`, which holds the rest) and tells whether it is to be blocked: in
 * block mode, a verdict the embedder may act on. */
bool qorv_alert_verdict(const qorv_embed_verdict *v, qorv_alert *alert);

/* Raises the block of a call of `name` (`fn`: its function entry, null for
 * an include, eval or the request): the exception when it is the block
 * action or when the function's return type allows neither false nor null,
 * else the warning. */
void qorv_block_call(const char *name, const zend_function *fn, int rule_id);

#endif
