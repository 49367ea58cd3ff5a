#!/usr/bin/env bash
# subproject_test.sh SOURCE_DIR OUT_DIR RULES_DIR PD_DIR
# Configures the parent project of subproject/ with the library added by
# add_subdirectory, builds its program and runs it.
set -euo pipefail
source=$1 out=$2 rules=$3 pd=$4
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$out"
cmake -S "$here/subproject" -B "$out" -DQORV_SOURCE_DIR="$source" >/dev/null
cmake --build "$out" --target parent_consumer -j 2 >/dev/null
# The library is a subproject: no tests, benchmarks or install rules of its own.
if grep -q 'qorv_flow_check_test\|fuzz_replay' "$out/qorv/CTestTestfile.cmake" 2>/dev/null; then
  echo "the subproject registered its own tests" >&2
  exit 1
fi
"$out/parent_consumer" "$rules" "$pd"
