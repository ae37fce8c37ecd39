#!/usr/bin/env bash
# Sets up, builds everything and runs every test; then both suites again
# under sanitizers (tools/sanitize.sh) and a short run of each fuzz target
# (tools/fuzz.sh, FUZZ_SECONDS each, default 60), after the comparison of
# the plain remeshing build with the fast one and velmor's tests in the
# check build (-DVELMOR_CHECK=ON). BUILD_DIR picks the build
# folder (default build) and is the stem of the others; QUICK=1 runs the
# plain suites only.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
bash tools/setup.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)"
(cd "$build" && ctest --output-on-failure -j"$(nproc)") | tee "$build/ctest.log"
# ctest's own count, repeated last so it closes the run's output.
total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$build/ctest.log" | tail -n 1)
skipped=$(grep -c '(Skipped)' "$build/ctest.log" || true)
summary="tests: $(( ${total:-0} - skipped )) passed, 0 failed, $skipped skipped"
if [ "${QUICK:-0}" != 1 ]; then
  # The remesher's plain build must give the fast build's every byte and
  # line, on the kit's fixtures, the small benchmark case and random caps.
  cmake -S . -B "$build-plain" -DCMAKE_BUILD_TYPE=Release -DVELMOR_PLAIN=ON -DMESHTOOLS_BENCH=ON >/dev/null
  cmake --build "$build-plain" -j"$(nproc)" --target velmor velmor_example bench_remesh
  PLAIN=$build-plain CAPS=40 SMALL=1 bash tools/output_digests.sh "$build" >"$build-plain/digests.txt" ||
    { grep differ "$build-plain/digests.txt"; echo "plain and fast remeshing differ" >&2; exit 1; }
  # velmor's tests again with every fast flip sweep and collapse sub-pass
  # held against the plain one, and every patch of the flip records against
  # a fresh build.
  cmake -S . -B "$build-check" -DCMAKE_BUILD_TYPE=Release -DVELMOR_CHECK=ON >/dev/null
  cmake --build "$build-check" -j"$(nproc)" --target velmor velmor_tests
  (cd "$build-check" && ctest --output-on-failure -j"$(nproc)" -L velmor)
  BUILD_DIR=$build bash tools/sanitize.sh
  FUZZ_BUILD=$build-fz bash tools/fuzz.sh "${FUZZ_SECONDS:-60}"
fi
echo "$summary"
