#!/usr/bin/env bash
# pkgconfig_consumer.sh PREFIX CONSUMER_C OUT_DIR RULES_DIR PD_DIR shared|static LIBDIR
# Builds the C consumer against the installed copy in PREFIX through
# pkg-config alone (C99, pedantic, warnings as errors) and runs it. Static
# links libqorv.a with what `pkg-config --static` adds, and nothing else.
set -euo pipefail
prefix=$1 src=$2 out=$3 rules=$4 pd=$5 mode=$6 lib=$7

export PKG_CONFIG_PATH="$prefix/$lib/pkgconfig"
# The paths as the prefix's own, not through the file's folder.
[ "$(pkg-config --variable=includedir qorv)" = "$prefix/include" ] ||
  { echo "pkg-config's includedir: $(pkg-config --variable=includedir qorv)" >&2; exit 1; }
mkdir -p "$out"
exe="$out/consumer_$mode"
cflags=$(pkg-config --cflags qorv)
case $mode in
  shared) libs=$(pkg-config --libs qorv) ;;
  static) libs=$(pkg-config --static --libs qorv | sed 's/-lqorv\b/-l:libqorv.a/') ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
# shellcheck disable=SC2086
cc -std=c99 -pedantic -Wall -Wextra -Werror $cflags -o "$exe" "$src" $libs

needed=$(readelf -d "$exe" | grep NEEDED || true)
if [ "$mode" = static ] && grep -q libqorv <<<"$needed"; then
  echo "the static consumer still needs the shared library" >&2
  exit 1
fi
if [ "$mode" = shared ]; then
  grep -q 'libqorv.so.0' <<<"$needed" || { echo "the consumer does not need libqorv.so.0" >&2; exit 1; }
  export LD_LIBRARY_PATH="$prefix/$lib"
fi
"$exe" "$rules" "$pd"
