#!/usr/bin/env bash
# Prints one digest line per run of both programs on the test kit's fixtures,
# the remesh benchmark's cases and a folder of 3MF packages: the output
# file's SHA-256 and that of its console text, seconds masked. velmor runs on
# 1, 2, 3 and 8 threads and the line says "threads differ" when any two
# disagree. Diff the lines of two builds to show a change kept every byte.
# usage: tools/output_digests.sh BUILD_DIR [3MF_FOLDER]   (build with
# -DMESHTOOLS_BENCH=ON so bench_remesh exists). The benchmark's 10k-triangle
# and flat 0.95 mm cases run always; BIG=1 adds the 100k, 400k and flat
# 0.302 mm ones (ten minutes more).
# PLAIN=PLAIN_BUILD (configured with -DVELMOR_PLAIN=ON) runs that build's
# velmor beside the other on every thread count, a line saying "plain
# differs" where the two disagree, and the status is 1 if any run disagreed;
# the 3MF packages are left out. CAPS=N adds N seeded random caps (remeshed
# with seeded options); SMALL=1 keeps only the 10k-triangle benchmark case.
set -euo pipefail
build=$(realpath "$1")
corpus=${2:-$(dirname "$0")/../ombrane/tests/data/3mf}
velmor=$build/velmor/velmor
plain=${PLAIN:+$(realpath "$PLAIN")/velmor/velmor}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

mask() { sed -E 's/[0-9]+\.[0-9]+ s\b/T s/g'; }

# name, input, mode, options...: one line, the digests of every thread count
# when they agree.
run_velmor() {
  local name=$1 in=$2 mode=$3
  shift 3
  local first="" line exe
  for t in 1 2 3 8; do
    for exe in "$velmor" $plain; do
      rm -f "$work/out.bin"
      local status=0
      OMP_NUM_THREADS=$t "$exe" "$mode" "$in" "$work/out.bin" "$@" 2>"$work/err" || status=$?
      line="status $status out $( [ -f "$work/out.bin" ] && sha256sum <"$work/out.bin" | cut -c1-16 || echo none) err $(mask <"$work/err" | sha256sum | cut -c1-16)"
      if [ -z "$first" ]; then first=$line; elif [ "$line" != "$first" ]; then
        if [ "$exe" = "$velmor" ]; then
          echo "$name $mode: threads differ ($t: $line; 1: $first)"
        else
          echo "$name $mode $*: plain differs ($t: $line; fast 1: $first)"
        fi
        failed=1
        return
      fi
    done
  done
  echo "$name $mode $*: $first"
}

for shape in cylinder disc square; do
  "$build/tests/support/velmor_example" "$work/$shape.bin" "$shape"
  for mode in --remesh --smooth --drape; do
    run_velmor "$shape" "$work/$shape.bin" $mode
    run_velmor "$shape" "$work/$shape.bin" $mode --rim 1 --radius 5 --clear 0.3
    run_velmor "$shape" "$work/$shape.bin" $mode --rim 0.3 --grad 0.2 --collapse 0.7
  done
done

# Seeded options from short lists: targets from a fifth of a millimetre, with
# and without growth, and collapse factors up to near 1.
rims=(0.2 0.3 0.5) grads=(0 0.15 0.5) collapses=(0.5 0.7 0.9)
for ((seed = 1; seed <= ${CAPS:-0}; seed++)); do
  "$build/tests/support/velmor_example" "$work/random.bin" random "$seed"
  run_velmor "random$seed" "$work/random.bin" --remesh --rim "${rims[seed % 3]}" \
    --grad "${grads[seed / 3 % 3]}" --collapse "${collapses[seed / 9 % 3]}"
done

bench_remesh=$build/bench/bench_remesh
[ -x "$bench_remesh" ] || bench_remesh=${PLAIN:+$(realpath "$PLAIN")/bench/bench_remesh}
if [ -x "$bench_remesh" ]; then
  mkdir -p "$work/bench"
  "$bench_remesh" --write-inputs "$work/bench"
  for opts in "$work"/bench/*.opts; do
    case=$(basename "$opts" .opts)
    case $case in 0) ;; 3) [ "${SMALL:-0}" = 1 ] && continue ;; *) [ "${BIG:-0}" = 1 ] || continue ;; esac
    for mode in --remesh --smooth --drape; do
      # shellcheck disable=SC2046
      run_velmor "bench$case" "${opts%.opts}.bin" $mode $(cat "$opts")
    done
  done
  for mode in --remesh --smooth --drape; do
    run_velmor bench-small "$work/bench/small.bin" $mode
  done
else
  echo "no bench_remesh in $build: benchmark cases left out" >&2
fi

if [ -n "$plain" ]; then
  exit $failed
fi

for pkg in "$corpus"/*.3mf; do
  rm -f "$work/out.3mf"
  status=0
  "$build/ombrane/Ombrane" "$pkg" "$work/out.3mf" >"$work/con" 2>&1 || status=$?
  sed -i "s|$work|W|g; s|$(realpath "$corpus")|C|g; s|$corpus|C|g" "$work/con"
  echo "$(basename "$pkg"): status $status out $( [ -f "$work/out.3mf" ] && sha256sum <"$work/out.3mf" | cut -c1-16 || echo none) con $(sha256sum <"$work/con" | cut -c1-16)"
done
