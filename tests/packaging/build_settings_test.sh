#!/usr/bin/env bash
# build_settings_test.sh SOURCE_DIR OUT_DIR CONSUMER_C LIBDIR
# Configures the project with a dump key and a default installation directory
# that are not the defaults, builds and installs it with no further flag,
# writes that directory with the installed rules build tool, then builds
# CONSUMER_C against the installed include/ alone (through pkg-config) and
# runs it with the configured values.
set -euo pipefail
source=$1 out=$2 src=$3 lib=$4
jobs=${QORV_JOBS:-2}
key=0xC3
# A space and a double quote: the header must carry the directory as written.
opts="$out/opts \"dir\""

rm -rf "$out"
mkdir -p "$out"
cmake -S "$source" -B "$out/build" -DQORV_BRP_DUMP_KEY=$key -DQORV_INSTALL_DIR="$opts" \
  -DQORV_BUILD_TESTS=OFF -DQORV_BUILD_BENCH=OFF -DQORV_BUILD_PHP=OFF >/dev/null
cmake --build "$out/build" -j "$jobs" >/dev/null
cmake --install "$out/build" --prefix "$out/prefix" >/dev/null

"$out/prefix/bin/qorv_rules_build" "$source/examples/php-app.rules.yaml" -o "$opts" >/dev/null

export PKG_CONFIG_PATH="$out/prefix/$lib/pkgconfig"
# shellcheck disable=SC2046
cc -std=c99 -pedantic -Wall -Wextra -Werror $(pkg-config --cflags qorv) \
  -o "$out/consumer" "$src" $(pkg-config --libs qorv)
LD_LIBRARY_PATH="$out/prefix/$lib" "$out/consumer" $key "$opts" "$(pkg-config --modversion qorv)"
