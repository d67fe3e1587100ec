#!/usr/bin/env bash
# Metering benchmark: the brute-force nearest-neighbour workload built four
# ways from one source (unmetered; metered; clang's inline 8-bit coverage
# counters; clang's instrumentation profiling), compared on instructions
# executed (callgrind, smaller workload) and wall time (full workload), plus
# the metered fuel at -O1, -O2 and -O3, which must be identical.
#
# Usage: bench/metering/run.sh [BUILD_DIR]
#   BUILD_DIR holds lib/libzor_metering_pass.so and
#   lib/libzor_metering_runtime.a (default: build/ of this checkout).
# Environment: CXX (clang++-14), ZOR_BENCH_FULL ("200 20000 250"),
#   ZOR_BENCH_SMALL ("20 2000 250", the callgrind workload), ZOR_BENCH_RUNS (3).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
pass=$build/lib/libzor_metering_pass.so
runtime=$build/lib/libzor_metering_runtime.a
for f in "$pass" "$runtime"; do
  [[ -f $f ]] || { echo "run.sh: $f not found; build the project first" >&2; exit 2; }
done
command -v valgrind >/dev/null || { echo "run.sh: valgrind is needed" >&2; exit 2; }

CXX=${CXX:-clang++-14}
CC=${CC:-clang-14}
read -r -a full <<<"${ZOR_BENCH_FULL:-200 20000 250}"
read -r -a small <<<"${ZOR_BENCH_SMALL:-20 2000 250}"
runs=${ZOR_BENCH_RUNS:-3}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
src=$here/nearest_neighbour.cpp
common=(-std=c++20 -O2 -g0)
meter=(-Xclang -load -Xclang "$pass" "-fpass-plugin=$pass" -fsized-deallocation)

echo "building in $work ..." >&2
"$CXX" "${common[@]}" "$src" -o "$work/unmetered"
"$CXX" "${common[@]}" "${meter[@]}" "$src" "$runtime" -o "$work/metered"
"$CC" -O2 -c "$here/sancov_runtime.c" -o "$work/sancov_runtime.o"
"$CXX" "${common[@]}" -fsanitize-coverage=inline-8bit-counters "$src" "$work/sancov_runtime.o" \
  -o "$work/sancov"
"$CXX" "${common[@]}" -fprofile-instr-generate "$src" -o "$work/profile"
for level in O1 O3; do
  "$CXX" "${common[@]}" "-$level" "${meter[@]}" "$src" "$runtime" -o "$work/metered_$level"
done
cp "$work/metered" "$work/metered_O2"

export LLVM_PROFILE_FILE=$work/profile-%p.profraw
variants=(unmetered metered sancov profile)
declare -A label=([unmetered]="unmetered" [metered]="metered (zor)"
                  [sancov]="-fsanitize-coverage=inline-8bit-counters"
                  [profile]="-fprofile-instr-generate")
declare -A instructions wall checksum

for v in "${variants[@]}"; do
  out=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$work/$v" "${small[@]}" 2>&1)
  instructions[$v]=$(awk '/Collected :/ {print $NF}' <<<"$out")
  checksum[$v]=$(awk '/^checksum/ {print $2}' <<<"$out")
  best=""
  for ((r = 0; r < runs; r++)); do
    start=$(date +%s%N)
    "$work/$v" "${full[@]}" >/dev/null
    elapsed=$(( $(date +%s%N) - start ))
    [[ -z $best || $elapsed -lt $best ]] && best=$elapsed
  done
  wall[$v]=$best
done

for v in "${variants[@]}"; do
  if [[ ${checksum[$v]} != "${checksum[unmetered]}" ]]; then
    echo "run.sh: $v computed checksum ${checksum[$v]}, unmetered ${checksum[unmetered]}" >&2
    exit 1
  fi
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
seconds() { awk -v ns="$1" 'BEGIN { printf "%.3f", ns / 1e9 }'; }

echo
echo "Workload: brute-force nearest neighbour; instructions (callgrind) on ${small[*]}" \
     "(queries vectors dimensions), wall time best of $runs on ${full[*]}; clang++-14 -O2."
echo
echo "| build | instructions | × unmetered | wall time (s) | × unmetered |"
echo "|---|---:|---:|---:|---:|"
for v in "${variants[@]}"; do
  echo "| ${label[$v]} | ${instructions[$v]} | $(ratio "${instructions[$v]}" "${instructions[unmetered]}")" \
       "| $(seconds "${wall[$v]}") | $(ratio "${wall[$v]}" "${wall[unmetered]}") |"
done

echo
echo "| metered fuel | -O1 | -O2 | -O3 |"
echo "|---|---:|---:|---:|"
declare -A fuel signature
for level in O1 O2 O3; do
  out=$("$work/metered_$level" "${small[@]}")
  fuel[$level]=$(awk '/^fuel/ {print $2}' <<<"$out")
  signature[$level]=$(awk '/^signature/ {print $2}' <<<"$out")
done
echo "| fuel (${small[*]}) | ${fuel[O1]} | ${fuel[O2]} | ${fuel[O3]} |"
echo "| signature | ${signature[O1]} | ${signature[O2]} | ${signature[O3]} |"
if [[ ${fuel[O1]} != "${fuel[O2]}" || ${fuel[O2]} != "${fuel[O3]}" ||
      ${signature[O1]} != "${signature[O2]}" || ${signature[O2]} != "${signature[O3]}" ]]; then
  echo "run.sh: fuel or signature differs between optimisation levels" >&2
  exit 1
fi
