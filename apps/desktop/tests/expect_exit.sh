#!/usr/bin/env bash
# expect_exit.sh <code> <stdout-regex> <stderr-regex> <program> [args...]
# Runs the program and passes when it exits with <code> and its standard output
# and standard error match the (extended) regular expressions; an empty regex
# matches anything.
set -uo pipefail
code=$1 out_re=$2 err_re=$3
shift 3
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
"$@" >"$out" 2>"$err"
rc=$?
cat "$out"
echo "--- stderr:"; grep -v -E "^(\*\*|$)|Gtk-WARNING|dbind-WARNING" "$err" | head -20
status=0
if [[ $rc -ne $code ]]; then echo "FAIL exit code $rc, expected $code"; status=1; fi
if [[ -n "$out_re" ]] && ! grep -q -E "$out_re" "$out"; then echo "FAIL standard output does not match: $out_re"; status=1; fi
if [[ -n "$err_re" ]] && ! grep -q -E "$err_re" "$err"; then echo "FAIL standard error does not match: $err_re"; status=1; fi
if grep -q "^FAIL" "$out"; then status=1; fi
[[ $status -eq 0 ]] && echo "passed: exit code $rc"
exit $status
