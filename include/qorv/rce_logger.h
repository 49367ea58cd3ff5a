/*
 * RCE logger mode: the one per-thread flag of the core.
 *
 * Caveat: it is thread-local; every other piece of request state is
 * process-wide.
 */
#ifndef QORV_RCE_LOGGER_H
#define QORV_RCE_LOGGER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * RCE logger mode of the calling thread: 1 makes every detection of the
 * thread a verdict of the internal recognizer. 0 when a thread starts; the
 * debug-log operations and the parameter check set it, the checks only read it.
 */
extern __thread int32_t qorv_rce_logger_mode;

#ifdef __cplusplus
}
#endif

#endif
