#!/bin/sh
# Runs the C++ tests (CTest) and the Python tests (pytest); inside the environment.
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

echo "== C++ tests"
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" || status=1

echo "== Python tests"
export PYTHONPATH="$build/python:$build/test_modules:$src/tests/support"
cd "$src"
if [ -n "$python_preload" ]; then
  LD_PRELOAD="$python_preload" ASAN_OPTIONS="detect_leaks=0" python3.13 -m pytest -q "$@"
else
  python3.13 -m pytest -q "$@"
fi
rc=$?
# Exit 5 means pytest collected nothing, which is a failure here too.
[ $rc -eq 0 ] || status=1
exit $status
