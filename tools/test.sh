#!/bin/sh
# Runs the C++ tests (CTest) beside the Python tests (pytest, one worker per
# available core, each with its share of the cores) inside the environment,
# once ./dev has compiled the Vulkan programs into the shader cache. Each
# phase's wall time goes to BUILD_DIR/.orvik-test-times for ./dev's summary.
# usage: test.sh SOURCE_DIR BUILD_DIR [PYTEST_ARGS...]
set -u
src=$1 build=$2
shift 2

status=0
python_preload=""
if grep -q "ORVIK_SANITIZE=ON" "$build/.orvik-options" 2>/dev/null; then
  export LSAN_OPTIONS="suppressions=$src/tools/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="suppressions=$src/tools/ubsan.supp:print_stacktrace=1:halt_on_error=1"
  # Python itself is not instrumented: the runtimes must be loaded first, and
  # its own objects alive at exit are not leaks.
  python_preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
elif grep -q "ORVIK_SANITIZE=thread" "$build/.orvik-options" 2>/dev/null; then
  # Every race report fails the run: its process exits with 66 at its end,
  # and the report goes to a file of that process, which this script
  # reads: pytest's workers' exit codes are not the run's.
  tsan_reports="$build/tsan-reports"
  rm -rf "$tsan_reports"
  mkdir -p "$tsan_reports"
  # A child forked while the modules' threads run must be able to start its
  # own (the fork tests check exactly that); the sanitizer would end it.
  export TSAN_OPTIONS="suppressions=$src/tools/tsan.supp:exitcode=66:second_deadlock_stack=1:die_after_fork=0:log_path=$tsan_reports/report"
  python_preload="$(g++ -print-file-name=libtsan.so)"
fi
times="$build/.orvik-test-times"
: >"$times"
# nproc would answer OMP_NUM_THREADS when it is set.
cores=$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)

# The C++ tests run beside the Python tests: alone they kept most cores idle
# for the tail of their longest shards, while the Python tests' work fills
# every core. Their output follows the Python tests'.
# ORVIK_CTEST_REGEX runs only the C++ tests whose names match it.
cpp_log="$build/.orvik-ctest.log" cpp_status="$build/.orvik-ctest.status"
rm -f "$cpp_status"
(
  start=$(date +%s)
  ctest --test-dir "$build" --output-on-failure --parallel "$cores" ${ORVIK_CTEST_REGEX:+-R "$ORVIK_CTEST_REGEX"} \
    >"$cpp_log" 2>&1
  echo $? >"$cpp_status"
  echo "C++ tests (beside the Python ones)=$(($(date +%s) - start))" >>"$times"
) &
cpp_pid=$!

export PYTHONPATH="$build/python:$build/test_modules:$src/tests/support:$src/examples"
cd "$src"
# A module's tests run on one worker: a test process makes each lavapipe
# pipeline it runs, seconds for a large program even from the shader cache,
# and a module spread over every worker would make its programs on each.
# Tests that share something beyond their own process therefore share a
# module; -n 0 among the arguments runs everything in this process.
# A worker killed from outside (the OOM killer) is not replaced: under
# --dist loadfile, pytest-xdist's replacement can wait for work that never
# comes, and the run would hang with every worker idle rather than fail.
workers="-n $cores --dist loadfile --max-worker-restart 0"
# The slowest tests close the run's output, where a test grown past its size
# shows before it slows the suite.
slowest="--durations=15 --durations-min=5"
# Each worker gets its share of the cores in the modules' thread team
# (OMP_NUM_THREADS) and in lavapipe (LP_NUM_THREADS), unless the caller set
# them: a worker's kernels on every core, beside the other workers', would
# only wait for one another. pytest takes the last -n among the arguments
# (auto and logical are every core); -n 0 keeps every core in the one process.
count=$cores previous=""
for arg in "$@"; do
  case "$previous" in -n | --numprocesses) count=$arg ;; esac
  case "$arg" in
    -n?*) count=${arg#-n} ;;
    --numprocesses=*) count=${arg#--numprocesses=} ;;
  esac
  previous=$arg
done
case "$count" in '' | *[!0-9]*) count=$cores ;; esac
if [ "$count" -gt 0 ]; then
  share=$((cores / count))
  [ "$share" -ge 1 ] || share=1
  export OMP_NUM_THREADS="${OMP_NUM_THREADS:-$share}" LP_NUM_THREADS="${LP_NUM_THREADS:-$share}"
  echo "== Python tests ($count workers; threads each: $OMP_NUM_THREADS, lavapipe $LP_NUM_THREADS)"
else
  echo "== Python tests (one process)"
fi
# Each test file's seconds, by which the next run hands the files out
# (tests/support/file_seconds.py).
export ORVIK_FILE_SECONDS="$build/.orvik-test-file-seconds.json"
# tests/conftest.py ends a test that hangs and writes its stacks here.
export ORVIK_TEST_STACKS="$build/test-stacks"
rm -rf "$ORVIK_TEST_STACKS"
mkdir -p "$ORVIK_TEST_STACKS"
start=$(date +%s)
if [ -n "$python_preload" ]; then
  # shellcheck disable=SC2086
  LD_PRELOAD="$python_preload" ASAN_OPTIONS="detect_leaks=0" python3.13 -m pytest -q $workers $slowest "$@"
else
  # shellcheck disable=SC2086
  python3.13 -m pytest -q $workers $slowest "$@"
fi
rc=$?
echo "Python tests=$(($(date +%s) - start))" >>"$times"
wait "$cpp_pid"
echo "== C++ tests"
cat "$cpp_log"
[ "$(cat "$cpp_status" 2>/dev/null)" = 0 ] || status=1
for stacks in "$ORVIK_TEST_STACKS"/*.txt; do
  [ -s "$stacks" ] || continue
  echo "== Python stacks of a test that hung ($(basename "$stacks" .txt))"
  cat "$stacks"
  status=1
done
for report in "${tsan_reports:-/nonexistent}"/report.*; do
  [ -s "$report" ] || continue
  echo "== thread sanitizer report ($report)"
  cat "$report"
  status=1
done
# Exit 5 means pytest collected nothing, which is a failure here too.
[ $rc -eq 0 ] || status=1
exit $status
