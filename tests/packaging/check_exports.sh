#!/usr/bin/env bash
# check_exports.sh LIBRARY SYMBOL_LIST INCLUDE_DIR
# The shared library's exported symbols must be exactly those of the list, and
# every listed name must be declared in the public headers.
set -euo pipefail
lib=$1 list=$2 include=$3

exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
listed=$(grep -v '^#' "$list" | sed '/^$/d' | sort)
[ -n "$exported" ] || { echo "$lib exports nothing" >&2; exit 1; }

status=0
extra=$(comm -23 <(echo "$exported") <(echo "$listed"))
missing=$(comm -13 <(echo "$exported") <(echo "$listed"))
if [ -n "$extra" ]; then
  echo "exported but not in $list (add them there if they are meant to be public):" >&2
  echo "$extra" | sed 's/^/  /' >&2
  status=1
fi
if [ -n "$missing" ]; then
  echo "in $list but not exported:" >&2
  echo "$missing" | sed 's/^/  /' >&2
  status=1
fi
for name in $listed; do
  if ! grep -qrw -- "$name" "$include"; then
    echo "$name is listed but declared in no header under $include" >&2
    status=1
  fi
done
exit $status
