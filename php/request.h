/*
 * The request: at its start the database files are looked at (and loaded
 * again when they changed), the core gets a new flow, the request's server
 * variables, input values and script, and the request-start rules run; at
 * its end the request's state is forgotten.
 */
#ifndef QORV_REQUEST_H
#define QORV_REQUEST_H

#include "php.h"

PHP_RINIT_FUNCTION(qorv);
PHP_RSHUTDOWN_FUNCTION(qorv);

/* Module end: releases what the requests of the process shared. */
void qorv_request_shutdown(void);

/* The database files were looked at now (at start-up): qorv.reload_interval
 * counts from here. */
void qorv_request_files_seen(void);

/* Whether the request-start check blocked this request; its rule then goes
 * to `*rule_id`. */
bool qorv_request_start_blocked(int *rule_id);

#endif
