#!/usr/bin/env bash
# Runs the test suites again under sanitizers: both programs' whole suites
# under AddressSanitizer + UndefinedBehaviorSanitizer, Ombrane's async,
# stream, storage and pipeline tests under ThreadSanitizer, and velmor's
# suite under ThreadSanitizer with LLVM's OpenMP runtime and its Archer tool.
# BUILD_DIR is the stem of the build folders (default build: build-asan,
# build-tsan, build-archer).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
stem=${BUILD_DIR:-build}
jobs=$(nproc)

# Every report stops the test that caused it: no finding passes unseen.
# GCC warns of uninitialised reads in std::regex once ASan instruments it.
asan_flags="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer -g -Wno-maybe-uninitialized"
cmake -S . -B "$stem-asan" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="$asan_flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$stem-asan" -j"$jobs"
# velmor ends every failure with exit() and leaves its blocks to the process
# end by design, and its tests leave the stores they fill: leak checking is
# off for those two programs (tools/sanitizer_options/<program> is read by
# program name). A refused allocation returns null, as the tests that inject
# one expect; ASan's warning about it would land in the very stderr those
# tests compare, so every report goes to a log file instead, and a report
# other than that warning fails the run even when no test noticed it.
logs=$(realpath -m "$stem-asan")/sanitizer-logs
rm -rf "$logs" && mkdir -p "$logs"
status=0
(cd "$stem-asan" &&
  ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=1:log_path=$logs/asan:include_if_exists=$root/tools/sanitizer_options/%b" \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j"$jobs") || status=$?
reports=$(grep -lE 'ERROR: |runtime error' "$logs"/* 2>/dev/null || true)
if [ -n "$reports" ]; then
  for f in $reports; do echo "== $f"; cat "$f"; done
  status=1
fi
[ "$status" = 0 ] || { echo "sanitize: ASan/UBSan run failed" >&2; exit "$status"; }

tsan_flags="-fsanitize=thread -fno-omit-frame-pointer -g"
cmake -S . -B "$stem-tsan" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="$tsan_flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build "$stem-tsan" -j"$jobs" --target ombrane_tests
# Through ctest, so that each test has its time limit and a hang is named.
(cd "$stem-tsan" && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --output-on-failure -j"$jobs" -R '^(Async|Storage|Load|Save|Pipeline|FrontEnd)|Stream')

# velmor's team loops and hand-written atomics (the collapse walker and its
# judges, the counters of the team builds) under ThreadSanitizer. libgomp is
# not instrumented, so its barriers would look like races: velmor is built
# with clang on LLVM's OpenMP runtime instead, whose Archer tool tells
# ThreadSanitizer what the runtime's barriers and locks order.
archer=$(ls /usr/lib/llvm-14/lib/libarcher.so)
cmake -S . -B "$stem-archer" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang-14 \
  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_CXX_FLAGS="$tsan_flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build "$stem-archer" -j"$jobs" --target velmor velmor_tests
# Left out: a test of libgomp's own spin setting, which LLVM's runtime does
# not read, and one whose file-size limit also cuts ThreadSanitizer's own
# writes. A refused allocation must return null, as under ASan; the
# runtime itself is not instrumented.
(cd "$stem-archer" && OMP_TOOL_LIBRARIES=$archer \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:allocator_may_return_null=1:ignore_noninstrumented_modules=1 \
  ctest -L velmor --output-on-failure -j"$jobs" \
  -E '^(RunRoad.IdleWorkersSleepUnlessTheUserChoseOtherwise|OutputFile.FailureAfterTheWorkLeavesNoTraceAndNoFinalLine)$')
