#!/usr/bin/env bash
# manual_examples_test.sh MANUAL BIN_DIR SOURCE WORK_DIR
# Builds the example rules SOURCE with qorv_rules_build into WORK_DIR/example-install (the
# directory that scripts/try-sample writes to build/example-install), then runs every
# example of the manual's Examples section against it: each line
# "$ QORV_PHP_OPTS_DIR=build/example-install qorv_flow_check ARGS..." and the output lines
# below it, up to a blank line, must be what the tool prints.
set -euo pipefail
manual=$1 bin=$2 source=$3 work=$4

rm -rf "$work"
mkdir -p "$work"
"$bin/qorv_rules_build" "$source" -o "$work/example-install" >/dev/null

status=0 count=0
command="" expected=""
run_example() {
  [ -n "$command" ] || return 0
  count=$((count + 1))
  local args actual
  eval "args=($command)"
  actual=$(QORV_PHP_OPTS_DIR="$work/example-install" "$bin/qorv_flow_check" "${args[@]}") || true
  if [ "$actual" != "$expected" ]; then
    printf 'example "qorv_flow_check %s" prints:\n%s\nthe manual says:\n%s\n' "$command" "$actual" "$expected" >&2
    status=1
  fi
  command="" expected=""
}

in_examples=0
while IFS= read -r line; do
  case "$line" in
    "## Examples"*) in_examples=1; continue ;;
    "## "*) [ $in_examples -eq 1 ] && break ;;
  esac
  [ $in_examples -eq 1 ] || continue
  case "$line" in
    "    \$ QORV_PHP_OPTS_DIR=build/example-install qorv_flow_check "*)
      run_example
      command=${line#"    \$ QORV_PHP_OPTS_DIR=build/example-install qorv_flow_check "} ;;
    "    "*)
      [ -n "$command" ] && expected+="${expected:+$'\n'}${line#    }" ;;
    *) run_example ;;
  esac
done < "$manual"
run_example

[ $count -gt 0 ] || { echo "no examples found in $manual" >&2; exit 1; }
exit $status
