#!/bin/sh
# Formats the C++ and CUDA sources with clang-format, or with --check lists
# the ones it would change and fails; runs inside the environment.
# usage: format.sh SOURCE_DIR [--check]
set -eu
src=$1
mode=${2:-}
case "$mode" in
  ''|--check) ;;
  *) echo "usage: ./dev format [--check]" >&2; exit 2 ;;
esac
cd "$src"
# Build trees and hidden folders hold no sources of ours. CUDA is C++ to
# clang-format; GLSL shaders are left alone, having no language mode there.
files=$(find . \( -name 'build*' -o -name '.?*' \) -prune -o -type f \
  \( -name '*.cpp' -o -name '*.h' -o -name '*.cu' -o -name '*.cuh' \) -print | sort)
[ -n "$files" ] || exit 0
# One clang-format per core, each over a share of the files.
jobs=$(nproc)
if [ "$mode" = --check ]; then
  # Each misplaced line is reported as "FILE:LINE:COLUMN: error: ...".
  # shellcheck disable=SC2086
  if ! report=$(printf '%s\n' $files | xargs -P "$jobs" -n 32 clang-format --dry-run --Werror 2>&1); then
    echo "dev: these C++ sources are not formatted (run ./dev format):" >&2
    names=$(printf '%s\n' "$report" | sed -n 's|^\./\([^:]*\):[0-9]*:[0-9]*: error:.*|  \1|p' | sort -u)
    # Anything else (clang-format itself failing) is shown as it is.
    printf '%s\n' "${names:-$report}" >&2
    exit 1
  fi
else
  # shellcheck disable=SC2086
  printf '%s\n' $files | xargs -P "$jobs" -n 32 clang-format -i
fi
