/*
 * The check of one watched call (call_check.h).
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php.h"
#include "zend_exceptions.h"

#include <stdint.h>

#include "qorv/debug_log.h"
#include "qorv/embed.h"

#include "php_qorv.h"
#include "block_result.h"
#include "call_check.h"
#include "extension.h"
#include "qorv_alert.h"
#include "request_input.h"

void qorv_block_call(const char *name, const zend_function *fn, int rule_id)
{
    if (QORV_G(block_action) == QORV_PHP_BLOCK_EXCEPTION ||
        qorv_block_result_of(fn) == QORV_BLOCK_THROWS)
        zend_throw_exception_ex(qorv_php.blocked_ce, rule_id, "%s() blocked by rule %d", name,
                                rule_id);
    else
        php_error_docref(NULL, E_WARNING, "blocked by qorv rule %d", rule_id);
}

/* An empty call and verdict of the interface's version, copied for each
 * check (cheaper than filling them anew on every call). */
static qorv_embed_call blank_call;
static qorv_embed_verdict blank_verdict;

void qorv_call_check_startup(void)
{
    qorv_embed_call_init(&blank_call);
    qorv_embed_verdict_init(&blank_verdict);
}

bool qorv_alert_verdict(const qorv_embed_verdict *v, qorv_alert *alert)
{
    bool block = QORV_G(mode) == QORV_PHP_MODE_BLOCK && v->actionable;
    alert->chain_id = v->rule_id;
    alert->recognizer = v->message;
    alert->result = v->detected;
    alert->info = v->rule_info;
    alert->action = block ? "blocked" : "logged";
    qorv_alert_emit(alert);
    return block;
}

/* Alerts the detection `v` of a call of `w` and tells whether to block it;
 * apart from the check so that the check's frame stays small. */
static zend_never_inline bool report_call(const watched *w, const qorv_embed_verdict *v,
                                          zend_string *const *params, int count,
                                          const zend_class_entry *object_class)
{
    char flow[QORV_PHP_FLOW_MAX];
    qorv_embed_flow(flow, sizeof flow);
    qorv_alert alert = {
        .function = w->name,
        .object_class = object_class != NULL ? ZSTR_VAL(object_class->name) : NULL,
        .script = qorv_engine_script(qorv_php.engine),
        .file = zend_get_executed_filename(),
        .line = (int)zend_get_executed_lineno(),
        .flow = flow,
        .params = params,
        .param_count = count,
    };
    return qorv_alert_verdict(v, &alert);
}

bool qorv_check_call(const watched *w, zend_string *const *params, int count,
                     const zend_class_entry *object_class)
{
    qorv_embed_call call = blank_call;
    qorv_embed_verdict v = blank_verdict;
    const char *texts[QORV_EMBED_PARAMS_MAX];
    size_t lens[QORV_EMBED_PARAMS_MAX];
    bool block;

    qorv_php.in_check = true;
    if (count > QORV_EMBED_PARAMS_MAX)
        count = QORV_EMBED_PARAMS_MAX;
    for (int i = 0; i < count; i++) {
        texts[i] = params[i] != NULL ? ZSTR_VAL(params[i]) : "";
        lens[i] = params[i] != NULL ? ZSTR_LEN(params[i]) : 0;
    }
    {
        /* Null without a running file: the current script stays. */
        zend_string *file = zend_get_executed_filename_ex();
        call.script = file != NULL ? ZSTR_VAL(file) : NULL;
    }
    call.params = texts;
    call.param_lens = lens;
    call.param_count = count;
    call.code = (unsigned char)w->fn_info.code;
    call.param_flags = w->fn_info.param_flags;
    /* Only a call with a code in the flow carries the mark. */
    call.request_input = call.code != 0 && qorv_php_request_input_held(params, count);
    qorv_engine_check_call(qorv_php.engine, w->name, &w->fn_info, &call, &v);
    qorv_php.in_check = false;
    qorv_alert_stopped_runs();

    if (QORV_G(debug_log) != NULL && *QORV_G(debug_log) != '\0')
        qorv_print_params_new(w->name, QORV_G(debug_log));
    if (!v.detected)
        return false;
    block = report_call(w, &v, params, count, object_class);
    if (block)
        qorv_block_call(w->name, w->fn, v.rule_id);
    return block;
}
