#!/usr/bin/env bash
# The gallery and its script answer --help and refuse an unknown option: no pictures, no folder, no build.
# Usage: arguments.sh <harrowmet-gallery> <scripts/gallery>
set -u
gallery=$1
script=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
fail() { echo "FAIL: $*"; exit 1; }
empty() { [ -z "$(ls -A "$work")" ]; }

for program in "$gallery" "$script"; do
  text=$("$program" --help) || fail "$program --help exits with $?"
  printf '%s' "$text" | grep -q '^usage:' || fail "$program --help shows no usage"
  empty || fail "$program --help wrote $(ls -A "$work")"
  "$program" -h >/dev/null || fail "$program -h exits with $?"
  "$program" --no-such-option >/dev/null 2>"$work.err"; code=$?
  [ "$code" -eq 2 ] || fail "$program with an unknown option exits with $code"
  grep -q 'unknown option --no-such-option' "$work.err" || fail "$program names no unknown option"
  "$program" >/dev/null 2>&1; code=$?
  [ "$code" -eq 2 ] || fail "$program without a folder exits with $code"
  "$program" one two >/dev/null 2>&1; code=$?
  [ "$code" -eq 2 ] || fail "$program with two folders exits with $code"
  empty || fail "$program wrote $(ls -A "$work")"
done
rm -f "$work.err"
# A build folder that was never configured is refused before anything is built.
"$script" --build-dir "$work/none" "$work/out" >/dev/null 2>&1; code=$?
[ "$code" -eq 2 ] || fail "an unconfigured build folder gives $code"
empty || fail "an unconfigured build folder wrote $(ls -A "$work")"
echo "gallery arguments: ok"
