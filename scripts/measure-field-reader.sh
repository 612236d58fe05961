#!/usr/bin/env bash
# Measures the focused-field reader and prints the figures (it never fails
# on them):
#
#   1. one read of the focused field (a GTK text view in another process,
#      its text included) from a warm reader (goal: median below 10 ms);
#   2. the answer when that application is stopped (SIGSTOP) (goal: within
#      500 ms).
#
#   scripts/measure-field-reader.sh [READER [TEST]]
#
# READER defaults to build/bench/quorvel-field-reader, TEST (the harness) to
# build/asan/x11_field_reader_test. QUORVEL_MEASURE_ROUNDS sets the number of
# warm reads (50). It runs in a private D-Bus session with its own virtual
# display and accessibility bus, like scripts/test.sh.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

if [[ "${1:-}" == "--in-session" ]]; then
  # shellcheck source=scripts/test-env.sh
  source "$root/scripts/test-env.sh"
  trap stop_test_env EXIT
  start_display || exit 1
  start_audio || exit 1
  start_accessibility || exit 1
  QUORVEL_FIELD_READER_PROGRAM=$2 QUORVEL_MEASURE_ROUNDS=${QUORVEL_MEASURE_ROUNDS:-50} \
    ASAN_OPTIONS=detect_leaks=0 "$3" --gtest_filter='*MeasureReadTimes' --gtest_brief=1 |
    grep -E '^   ' || { echo "measure-field-reader: the measurement did not run" >&2; exit 1; }
  exit 0
fi

reader=$(realpath -m "${1:-build/bench/quorvel-field-reader}")
harness=$(realpath -m "${2:-build/asan/x11_field_reader_test}")
for f in "$reader" "$harness"; do
  if [[ ! -x "$f" ]]; then
    echo "measure-field-reader: $f is missing (scripts/test.sh builds both)" >&2
    exit 2
  fi
done
echo "== focused-field reader measurement of $reader"
exec dbus-run-session -- "$root/scripts/measure-field-reader.sh" --in-session "$reader" "$harness"
