#!/usr/bin/env bash
# clang-tidy (.clang-tidy) over the product's C++ sources, one file per core.
# Tests, fuzz targets and benchmarks are left to the sanitizer runs.
# Usage: tools/lint/clang_tidy.sh BUILD_DIR (the one with compile_commands.json)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
cd "$root"
git ls-files -z 'src/*.cpp' 'krvlib/*.cpp' |
  grep -zv -e '/tests/' -e '/testing/' -e '/fuzz/' -e '/bench/' |
  xargs -0 -n 1 -P "$(nproc)" clang-tidy -p "$build" --quiet --extra-arg=-w
