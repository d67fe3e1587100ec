#!/bin/sh
# Compiles one case of fixtures/refused_routes.cpp metered and checks that
# the build fails with the pass's error, at the line marked
# "refused: <case>" (LINE "+"; or "-": errors about globals and about
# library code name the object, not a line of the case), with every
# expected fragment in the message.
#   refusal_test.sh CXX PASS FIXTURE CASE LINE FRAGMENT...
set -u
cxx=$1 pass=$2 fixture=$3 case=$4 line=$5
shift 5
output=$("$cxx" -std=c++20 -O2 -fPIC -c -Xclang -load -Xclang "$pass" -fpass-plugin="$pass" \
  -fsized-deallocation -Rpass=zor-escape-routes -DZOR_CASE_"$case" "$fixture" -o /dev/null 2>&1)
status=$?
fail() { printf 'FAIL (%s): %s\n--- compiler output ---\n%s\n' "$case" "$1" "$output"; exit 1; }
[ "$status" -ne 0 ] || fail "the build succeeded"
printf '%s\n' "$output" | grep -q "error: zor-metering: " || fail "no error of the metering pass"
if [ "$line" != "-" ]; then
  at=$(grep -n "refused: $case\$" "$fixture" | cut -d: -f1)
  [ -n "$at" ] || fail "no line marked 'refused: $case' in the fixture"
  printf '%s\n' "$output" | grep -q "$(basename "$fixture"):$at:[0-9]*: error: zor-metering: " ||
    fail "the error does not name line $at"
fi
for fragment in "$@"; do
  printf '%s\n' "$output" | grep -qF -- "$fragment" || fail "the message lacks '$fragment'"
done
echo "refused as expected: $case"
