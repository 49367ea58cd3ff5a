#!/bin/sh
# build-ext.sh PHPIZE PHP_CONFIG PREFIX [INCLUDE_DIR [CPPFLAGS CFLAGS LDFLAGS]]:
# runs phpize and configure in the current directory (a copy of the
# extension's sources), then make. INCLUDE_DIR (the build's generated headers,
# qorv/build_config.h) is searched besides PREFIX/include; the flags (the
# build's hardening flags) are added to the extension's own. configure runs
# again, and the objects are rebuilt, whenever its arguments or config.m4
# differ from the last run's.
set -e
phpize=$1 php_config=$2 prefix=$3 include_dir=${4:-}
cppflags=${5:-}
if [ -n "$include_dir" ]; then cppflags="-I$include_dir $cppflags"; fi
cflags="-O2 -g -Wall -Wextra -Wno-unused-parameter -Werror ${6:-}"
ldflags=${7:-}
# config.m4 lists the source files: a changed one needs phpize and configure again.
m4sum=$(cksum <config.m4)
args="--with-qorv=$prefix --with-php-config=$php_config CPPFLAGS=$cppflags CFLAGS=$cflags LDFLAGS=$ldflags m4:$m4sum"
if [ ! -x configure ] || [ "$(cat .qorv-configure-args 2>/dev/null)" != "$args" ]; then
  "$phpize" >/dev/null
fi
if [ ! -f Makefile ] || [ "$(cat .qorv-configure-args 2>/dev/null)" != "$args" ]; then
  # The objects of the extension alone: `make clean` would also delete the
  # prefix's link to libqorv.a.
  rm -rf ./*.lo ./*.dep .libs
  ./configure --with-qorv="$prefix" --with-php-config="$php_config" \
    CPPFLAGS="$cppflags" CFLAGS="$cflags" LDFLAGS="$ldflags" >/dev/null
  printf '%s\n' "$args" >.qorv-configure-args
fi
# The core comes in from PREFIX/lib/libqorv.a, which the Makefile does not
# list: relink whenever it is newer than the extension.
if [ -f qorv.la ] && [ "$prefix/lib/libqorv.a" -nt qorv.la ]; then rm -f qorv.la; fi
exec make -s -j4
