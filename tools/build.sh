#!/bin/sh
# Configures (once) and builds the project; runs inside the environment.
# usage: build.sh SOURCE_DIR BUILD_DIR BUILD_TYPE SANITIZE [TARGET...]
# Without targets it builds everything (modules, tests, benchmarks).
set -eu
src=$1 build=$2 type=$3 sanitize=$4
shift 4

cuda_args=""
if [ -n "${ORVIK_CUDA_HOME:-}" ] && [ -x "$ORVIK_CUDA_HOME/bin/nvcc" ]; then
  cuda_args="-DORVIK_WITH_CUDA=ON -DCMAKE_CUDA_COMPILER=$ORVIK_CUDA_HOME/bin/nvcc -DCMAKE_CUDA_HOST_COMPILER=g++"
else
  echo "dev: no CUDA toolkit (nvcc on PATH or CUDA_HOME): _trace_nv is not built" >&2
  cuda_args="-DORVIK_WITH_CUDA=OFF"
fi
sanitize_flag=OFF
werror=ON
# The sanitizers make GCC see false array-bounds faults in pybind11 headers.
case "$sanitize" in
  1) sanitize_flag=ON werror=OFF ;;
  thread) sanitize_flag=thread werror=OFF ;;
esac

# Reconfigure only when the options change, so unchanged builds stay no-ops.
options="-DCMAKE_BUILD_TYPE=$type -DORVIK_SANITIZE=$sanitize_flag -DORVIK_WERROR=$werror $cuda_args"
stamp="$build/.orvik-options"
mkdir -p "$build"
if [ ! -f "$build/build.ninja" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$options" ]; then
  # shellcheck disable=SC2086
  cmake -S "$src" -B "$build" -G Ninja \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DCMAKE_CUDA_COMPILER_LAUNCHER=ccache $options >"$build/configure.log" 2>&1 || {
      cat "$build/configure.log" >&2; exit 1; }
  echo "$options" >"$stamp"
fi
[ $# -eq 0 ] || set -- --target "$@"
cmake --build "$build" --parallel "${ORVIK_BUILD_JOBS:-$(nproc)}" "$@"
