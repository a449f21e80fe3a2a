#!/bin/sh
# Runs the C++ tests (CTest) and the Python tests (pytest, one worker per
# available core) inside the environment, once ./dev has compiled the Vulkan
# programs into the shader cache. Each phase's wall time goes to
# BUILD_DIR/.orvik-test-times for ./dev's summary.
# usage: test.sh SOURCE_DIR BUILD_DIR [PYTEST_ARGS...]
set -u
src=$1 build=$2
shift 2

status=0
python_preload=""
if grep -q "ORVIK_SANITIZE=ON" "$build/.orvik-options" 2>/dev/null; then
  export LSAN_OPTIONS="suppressions=$src/tools/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  # Python itself is not instrumented: the runtimes must be loaded first, and
  # its own objects alive at exit are not leaks.
  python_preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
fi
times="$build/.orvik-test-times"
: >"$times"
cores=$(nproc)

echo "== C++ tests"
start=$(date +%s)
ctest --test-dir "$build" --output-on-failure --parallel "$cores" || status=1
echo "C++ tests=$(($(date +%s) - start))" >>"$times"

echo "== Python tests ($cores workers)"
export PYTHONPATH="$build/python:$build/test_modules:$src/tests/support"
cd "$src"
# A module's tests run on one worker: a test process makes each lavapipe
# pipeline it runs, seconds for a large program even from the shader cache,
# and a module spread over every worker would make its programs on each.
# Tests that share something beyond their own process therefore share a
# module; -n 0 among the arguments runs everything in this process.
workers="-n $cores --dist loadfile"
# tests/conftest.py ends a test that hangs and writes its stacks here.
export ORVIK_TEST_STACKS="$build/test-stacks"
rm -rf "$ORVIK_TEST_STACKS"
mkdir -p "$ORVIK_TEST_STACKS"
start=$(date +%s)
if [ -n "$python_preload" ]; then
  # shellcheck disable=SC2086
  LD_PRELOAD="$python_preload" ASAN_OPTIONS="detect_leaks=0" python3.13 -m pytest -q $workers "$@"
else
  # shellcheck disable=SC2086
  python3.13 -m pytest -q $workers "$@"
fi
rc=$?
echo "Python tests=$(($(date +%s) - start))" >>"$times"
for stacks in "$ORVIK_TEST_STACKS"/*.txt; do
  [ -s "$stacks" ] || continue
  echo "== Python stacks of a test that hung ($(basename "$stacks" .txt))"
  cat "$stacks"
  status=1
done
# Exit 5 means pytest collected nothing, which is a failure here too.
[ $rc -eq 0 ] || status=1
exit $status
