/*
 * The check of one watched call (call_check.h).
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php.h"
#include "zend_exceptions.h"

#include "qorv/qorv.h"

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

bool qorv_check_call(const watched *w, zend_string *const *params, int count,
                     const zend_class_entry *object_class)
{
    qorv_check_result res;
    qorv_embed_call call;
    const char *texts[QORV_FUNC_PARAM_SLOTS];
    size_t lens[QORV_FUNC_PARAM_SLOTS];
    bool block;

    qorv_php.in_check = true;
    if (count > QORV_FUNC_PARAM_SLOTS)
        count = QORV_FUNC_PARAM_SLOTS;
    for (int i = 0; i < count; i++) {
        texts[i] = params[i] != NULL ? ZSTR_VAL(params[i]) : "";
        lens[i] = params[i] != NULL ? ZSTR_LEN(params[i]) : 0;
    }
    qorv_embed_call_init(&call);
    call.script = zend_get_executed_filename();
    call.params = texts;
    call.param_lens = lens;
    call.param_count = count;
    call.code = (unsigned char)w->fn_info.code;
    call.param_flags = w->fn_info.param_flags;
    qorv_embed_prepare(&call);
    if (call.code != 0 && qorv_php_request_input_held(params, count))
        qorv_queue_buffer_uppercase_last(); /* the call holds request input */
    qorv_embed_check(&res, w->name, &w->fn_info, QORV_G(log_all), (int32_t)QORV_G(level), 0);
    qorv_php.in_check = false;
    qorv_alert_stopped_runs();
    const char *flow = qorv_queue_buffer_string();

    if (QORV_G(debug_log) != NULL && *QORV_G(debug_log) != '\0')
        qorv_print_params_new(w->name, QORV_G(debug_log));
    if (res.result == 0)
        return false;

    block = QORV_G(mode) == QORV_PHP_MODE_BLOCK && res.recognizer == QORV_RECOGNIZER_COMMON &&
            qorv_result_action(&res, 1) != 0;
    qorv_alert alert = {
        .chain_id = res.chain_id,
        .recognizer = res.message,
        .result = res.result,
        .info = res.rule_info,
        .function = w->name,
        .object_class = object_class != NULL ? ZSTR_VAL(object_class->name) : NULL,
        .script = qorv_get_cur_php_fname(),
        .file = zend_get_executed_filename(),
        .line = (int)zend_get_executed_lineno(),
        .flow = flow,
        .params = params,
        .param_count = count,
        .action = block ? "blocked" : "logged",
    };
    qorv_alert_emit(&alert);
    if (block)
        qorv_block_call(w->name, w->fn, res.chain_id);
    return block;
}
