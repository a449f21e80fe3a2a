#!/bin/sh
# Runs the C++ tests (CTest) and the Python tests (pytest); inside the environment.
# usage: test.sh SOURCE_DIR BUILD_DIR [PYTEST_ARGS...]
set -u
src=$1 build=$2
shift 2

status=0
echo "== C++ tests"
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" || status=1

echo "== Python tests"
export PYTHONPATH="$build/python:$build/test_modules:$src/tests/support"
cd "$src"
python3.13 -m pytest -q "$@"
rc=$?
# Exit 5 means pytest collected nothing, which is a failure here too.
[ $rc -eq 0 ] || status=1
exit $status
