#!/usr/bin/env bash
# install_test.sh BUILD_DIR PREFIX VERSION RULES_DIR LIBDIR
# Installs the build into PREFIX (emptied first), checks the layout (libraries
# in LIBDIR below it), and runs the installed tool on an installation directory.
set -euo pipefail
build=$1 prefix=$2 version=$3 rules=$4 lib=$5
major=${version%%.*}

rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

status=0
need() {
  for p in "$@"; do
    if [ ! -e "$prefix/$p" ]; then
      echo "not installed: $p" >&2
      status=1
    fi
  done
}
need bin/qorv_flow_check bin/qorv_rules_build \
  $lib/libqorv.so $lib/libqorv.so.$major $lib/libqorv.so.$version $lib/libqorv.a \
  include/qorv/qorv.h $lib/pkgconfig/qorv.pc \
  $lib/cmake/qorv/qorvConfig.cmake $lib/cmake/qorv/qorvConfigVersion.cmake \
  $lib/cmake/qorv/qorvTargets.cmake $lib/cmake/qorv/qorvStaticTargets.cmake \
  share/man/man1/qorv_flow_check.1.gz share/man/man1/qorv_rules_build.1.gz \
  share/man/man5/qorv-rules.5.gz share/qorv-php-opts \
  share/doc/qorv-tools/rules-format.md share/doc/qorv-tools/rules-format.schema.json \
  share/doc/qorv-tools/examples/php-app.rules.yaml share/bash-completion/completions/qorv_rules_build

# pkg-config's paths are the prefix's own, written as pkg-config expects.
pc=$prefix/$lib/pkgconfig/qorv.pc
grep -qx "prefix=$prefix" "$pc" || { echo "qorv.pc does not name the prefix $prefix:" >&2; cat "$pc" >&2; status=1; }
grep -qx 'includedir=${prefix}/include' "$pc" || { echo "qorv.pc: includedir is not \${prefix}/include" >&2; status=1; }
grep -qx 'License: Apache-2.0' "$pc" || { echo "qorv.pc names no licence" >&2; status=1; }

# Every public header, the generated ones with this build's settings, and
# nothing private beside them.
diff <(cd "$(dirname "$0")/../../include/qorv" && for f in *.h *.h.in; do echo "${f%.in}"; done | sort) \
  <(ls "$prefix/include/qorv") >&2 ||
  { echo "installed headers differ from include/qorv" >&2; status=1; }
cmp "$build/include/qorv/build_config.h" "$prefix/include/qorv/build_config.h" >&2 || status=1

soname=$(readelf -d "$prefix/$lib/libqorv.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$soname" != "libqorv.so.$major" ]; then
  echo "SONAME is '$soname', not libqorv.so.$major" >&2
  status=1
fi
for link in libqorv.so libqorv.so.$major; do
  [ -L "$prefix/$lib/$link" ] || { echo "$lib/$link is not a symbolic link" >&2; status=1; }
done

# The installed tool runs on its own (its library is inside it).
out=$(QORV_PHP_OPTS_DIR="$rules" "$prefix/bin/qorv_flow_check" eval 'e|b|')
want=$'RECOGNIZER: 4\nCHAIN_ID: 1001\nRESULT: 1'
if [ "$out" != "$want" ]; then
  echo "installed qorv_flow_check printed:" >&2
  echo "$out" >&2
  status=1
fi
exit $status
