// The thread's RCE logger mode flag.
#include "qorv/rce_logger.h"

__thread int32_t qorv_rce_logger_mode = 0;
