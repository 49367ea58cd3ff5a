#!/bin/sh
# build-ext.sh PHPIZE PHP_CONFIG PREFIX: runs phpize and configure once in the
# current directory (a copy of the extension's sources), then make.
set -e
phpize=$1 php_config=$2 prefix=$3
if [ ! -x configure ]; then "$phpize" >/dev/null; fi
if [ ! -f Makefile ]; then
  ./configure --with-qorv="$prefix" --with-php-config="$php_config" \
    CFLAGS='-O2 -g -Wall -Wextra -Wno-unused-parameter -Werror' >/dev/null
fi
exec make -s -j4
