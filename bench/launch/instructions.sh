#!/usr/bin/env bash
# Instructions per launch, layer beside direct replay, counted by callgrind
# inside bench_launch's count_launches() (first uses are left out).
#   bench/launch/instructions.sh [BUILD_DIR] [LAUNCHES]
# Needs valgrind; prints a Markdown table.
set -euo pipefail
build=${1:-build}
n=${2:-2000}
if ! command -v valgrind >/dev/null; then
  echo "valgrind is not installed: no instruction counts" >&2
  exit 1
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# Valgrind cannot read clang's DWARF 5: count on copies without debug
# information (the symbol tables, which name the functions, stay).
mkdir "$out/simdevice"
objcopy --strip-debug "$build/bin/bench_launch" "$out/bench_launch"
objcopy --strip-debug "$build/lib/simdevice/libcuda.so" "$out/simdevice/libcuda.so"
ln -s libcuda.so "$out/simdevice/libcuda.so.1"
bin=$out/bench_launch
export LD_LIBRARY_PATH=$out/simdevice${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}

# Instructions per launch of one kind.
count() {
  valgrind --tool=callgrind --callgrind-out-file="$out/$1.out" --collect-atstart=no \
    --toggle-collect='*count_launches*' "$bin" --count "$1" "$n" >/dev/null 2>"$out/$1.log" ||
    { cat "$out/$1.log" >&2; exit 1; }
  local total
  total=$(awk '/^totals:/ {print $2}' "$out/$1.out")
  echo $((total / n))
}

echo "| launch | layer instructions | direct replay instructions | layer × replay |"
echo "|---|---:|---:|---:|"
for pair in "plain stream:plain:plain-replay" "fuel-check stream (metered):metered:replay"; do
  IFS=: read -r name layer replay <<<"$pair"
  a=$(count "$layer")
  b=$(count "$replay")
  echo "| $name | $a | $b | $(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.2f", a / b}') |"
done
