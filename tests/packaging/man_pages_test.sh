#!/usr/bin/env bash
# man_pages_test.sh PREFIX PAGE...
# Every installed manual page renders with `man -l` without a warning, and
# the named pages are among them.
set -euo pipefail
prefix=$1; shift
status=0
for page in "$@"; do
  ls "$prefix"/share/man/man*/"$page".* >/dev/null 2>&1 || { echo "not installed: $page" >&2; status=1; }
done
for f in "$prefix"/share/man/man*/*; do
  warnings=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$f" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "$f:" >&2
    echo "$warnings" >&2
    status=1
  fi
  name=$(lexgrog "$f" 2>/dev/null || true)
  [[ $name == *" - "* ]] || { echo "$f: no whatis line in its NAME section" >&2; status=1; }
done
exit $status
