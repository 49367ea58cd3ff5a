/* The extension's phpinfo section. */
#ifndef QORV_INFORMATION_H
#define QORV_INFORMATION_H

#include "php.h"

PHP_MINFO_FUNCTION(qorv);

#endif
