#!/usr/bin/env bash
# scripts/check-module-graph on small graphs of header-only parts (no
# archives needed): a folder cycle fails even when the parts have none, and
# the report names the part edges that make it; a graph without one passes.
set -euo pipefail
check=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/modules"

printf '%s\n' 'a@x headers: b' 'b@y headers: c' 'c@x headers:' >"$work/modules/deps.txt"
if out=$("$check" "$work" 2>&1); then
  echo "a folder cycle passed: $out"; exit 1
fi
grep -q 'folder cycle: x/ -> y/ (a -> b); y/ -> x/ (b -> c)' <<<"$out" || { echo "$out"; exit 1; }
if grep -q '^module graph: cycle:' <<<"$out"; then echo "parts reported as a cycle: $out"; exit 1; fi

printf '%s\n' 'a@x headers: b' 'b@y headers: c' 'c@z headers:' >"$work/modules/deps.txt"
out=$("$check" "$work" 2>&1) || { echo "$out"; exit 1; }
grep -q '3 parts in 3 folders, no cycle of parts or folders' <<<"$out" || { echo "$out"; exit 1; }
