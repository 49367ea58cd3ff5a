#!/usr/bin/env bash
# find_package_consumer.sh PREFIX PROJECT_DIR OUT_DIR RULES_DIR PD_DIR
# Configures and builds a C project that finds the installed copy in PREFIX
# with find_package(qorv) and links qorv::qorv and qorv::qorv_static, then
# runs both programs.
set -euo pipefail
prefix=$1 project=$2 out=$3 rules=$4 pd=$5

rm -rf "$out"
cmake -S "$project" -B "$out" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$out" >/dev/null
LD_LIBRARY_PATH="$(dirname "$(find "$prefix" -name "libqorv.so.*" -print -quit)")" "$out/consumer_shared" "$rules" "$pd"
"$out/consumer_static" "$rules" "$pd"
