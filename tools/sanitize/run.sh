#!/usr/bin/env bash
# Builds the unit, model and engine tests in a configuration of their own with
# a sanitizer and runs them: `address` (AddressSanitizer with
# UndefinedBehaviorSanitizer) or `thread` (ThreadSanitizer). Each run takes the
# tests whose code it can judge, so both fit in the test command's budget.
# Usage: tools/sanitize/run.sh address|thread BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
kind=$1
out=$2

# target:gtest-filter ('*' for the whole program)
case "$kind" in
  address)
    tests=(krv_spectral_test:'*' krv_model_archive_test:'*' krv_model_test:'*' onnx_engine_test:'*'
           denoiser_tests:'*' builtin_denoiser_tests:'*' audio_unit_tests:'*' backend_tests:'*' shell_unit:'*')
    ;;
  thread)
    # The rings, the meter and the engine loop; the command workers and the
    # bridge; the network cache and concurrent model builds.
    tests=(audio_unit_tests:'*' backend_tests:'*' shell_unit:'*'
           krv_model_test:'DfModel.ModelsBuiltConcurrently'
           onnx_engine_test:'Load.PreparingIsSafeFromSeveralThreadsAndDuringALoad')
    ;;
  *)
    echo "usage: $0 address|thread BUILD_DIR" >&2
    exit 2
    ;;
esac

mapfile -t targets < <(for t in "${tests[@]}"; do echo "${t%%:*}"; done | sort -u)

if [ ! -f "$out/CMakeCache.txt" ]; then
  # Warnings are the main build's concern: under the sanitizers' instrumentation
  # the compiler's flow analysis reports false ones of its own.
  cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCALVANE_SANITIZE="$kind" -DCALVANE_WERROR=OFF -DCMAKE_CXX_FLAGS=-w > "$out.configure.log"
fi
nice cmake --build "$out" -j"$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
status=0
for t in "${tests[@]}"; do
  name=${t%%:*}
  filter=${t#*:}
  echo "== $name ($filter)"
  if ! "$out/tests/$name" --gtest_filter="$filter" --gtest_brief=1; then
    echo "== $name failed under the $kind sanitizer"
    status=1
  fi
done
exit $status
