#!/usr/bin/env bash
# Metering benchmark: seven workloads, each built four ways from one source
# in one run -- unmetered; metered (zor); clang's inline 8-bit coverage
# counters; clang's instrumentation profiling -- and compared as ratios to
# the unmetered build:
#   - instructions executed in run_workload (callgrind, smaller sizes), and
#     conditional branches mispredicted by callgrind's branch simulator;
#   - wall time of run_workload (full sizes), the median over paired runs
#     (each run times all four builds one after another);
#   - code size (the .text sections of the workload's object, and beside
#     them the read-only data the metered build adds) and compile
#     time (user + system CPU time of compiling the workload's source,
#     best of several);
#   - the geometric mean of each column over the workloads.
# The metered fuel and signature of every workload are taken at -O1, -O2
# and -O3 and compared with each other and with the figures recorded in
# figures.txt; the script fails if any differs. Output: markdown tables.
#
# Usage: bench/metering/run.sh [BUILD_DIR]
#   BUILD_DIR holds lib/libzor_metering_pass.so and
#   lib/libzor_metering_runtime.a (default: build/ of this checkout).
# Environment:
#   CXX, CC          compilers (clang++-14, clang-14)
#   ZOR_BENCH_RUNS   paired wall-time runs (5)
#   ZOR_BENCH_COMPILES  compiles timed per build (3)
#   ZOR_BENCH_ONLY   space-separated workloads to run (all)
#   ZOR_BENCH_JOBS   callgrind runs and builds at a time (4)
#   ZOR_BENCH_CPU    the processor every timed run is pinned to (the last
#                    one), so that both runs of a pair share a core: on a
#                    shared machine unpinned runs land on idle and busy
#                    cores at random and their ratios scatter
#   ZOR_BENCH_MPASS  extra options for the metered builds, e.g.
#                    "-mllvm -zor-metering-select-charges=false"
#   ZOR_BENCH_RECORD=1  rewrite figures.txt from this run's fuel and
#                    signatures instead of comparing (after a change that
#                    moves them on purpose)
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
runs=${ZOR_BENCH_RUNS:-5}
compiles=${ZOR_BENCH_COMPILES:-3}
parallel=${ZOR_BENCH_JOBS:-4}
read -r -a extra_meter <<<"${ZOR_BENCH_MPASS:-}"

# workload: callgrind size, wall-time size
declare -A small=([sort]=400000 [unordered_map]=40000 [fib]=27 [tree]=30000
                  [kmeans]=20000 [strings]=100000 [nearest_neighbour]=12)
declare -A full=([sort]=10000000 [unordered_map]=700000 [fib]=40 [tree]=400000
                 [kmeans]=500000 [strings]=2000000 [nearest_neighbour]=120)
declare -A title=([sort]="std::sort of ${full[sort]} ints"
                  [unordered_map]="unordered_map insert + lookup"
                  [fib]="naive recursive fib"
                  [tree]="binary search tree: new, walk, delete"
                  [kmeans]="k-means, 8 dimensions, 16 centres"
                  [strings]="string split / lowercase / count"
                  [nearest_neighbour]="nearest neighbour (one counted loop)")
all_workloads=(sort unordered_map fib tree kmeans strings nearest_neighbour)
read -r -a workloads <<<"${ZOR_BENCH_ONLY:-${all_workloads[*]}}"
variants=(unmetered metered sancov profile)
figures=$here/figures.txt

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

common=(-std=c++20 -g0 -I "$here")
declare -A flags=(
  [unmetered]=""
  [metered]="-Xclang -load -Xclang $pass -fpass-plugin=$pass -fsized-deallocation ${extra_meter[*]}"
  [sancov]="-fsanitize-coverage=inline-8bit-counters"
  [profile]="-fprofile-instr-generate")
"$CC" -O2 -c "$here/sancov_runtime.c" -o "$work/sancov_runtime.o"
declare -A link_extra=([unmetered]="" [metered]="$runtime" [sancov]="$work/sancov_runtime.o"
                       [profile]="-fprofile-instr-generate")

# Runs at most $jobs of the queued background commands at once.
throttle() { while (($(jobs -rp | wc -l) >= parallel)); do wait -n; done; }
wait_all() { local pid; for pid in $(jobs -rp); do wait "$pid"; done; }

# build VARIANT WORKLOAD LEVEL OUT: compile the workload the variant's way
# and the driver plainly (the same driver in every build: it sets and reads
# the meters, which metered code may not name), link.
build_one() {
  local variant=$1 workload=$2 level=$3 out=$4
  read -r -a f <<<"${flags[$variant]}"
  read -r -a l <<<"${link_extra[$variant]}"
  "$CXX" "${common[@]}" "-$level" "${f[@]}" -c "$here/$workload.cpp" -o "$out.workload.o"
  "$CXX" "${common[@]}" "-$level" -c "$here/harness.cpp" -o "$out.harness.o"
  # Without debug sections: valgrind cannot read every archive's (it needs
  # only the symbol table to find run_workload).
  "$CXX" "$out.workload.o" "$out.harness.o" "${l[@]}" -Wl,--strip-debug -o "$out"
}

echo "building in $work ..." >&2
for w in "${workloads[@]}"; do
  for v in "${variants[@]}"; do
    throttle
    build_one "$v" "$w" O2 "$work/$w.$v" &
  done
  for level in O1 O3; do
    throttle
    build_one metered "$w" "$level" "$work/$w.metered_$level" &
  done
done
wait_all

# Compile time: one compile at a time, CPU time of the compiler.
echo "timing compiles ..." >&2
declare -A compile_time
TIMEFORMAT='%3U %3S'
for w in "${workloads[@]}"; do
  for v in "${variants[@]}"; do
    read -r -a f <<<"${flags[$v]}"
    best=""
    for ((c = 0; c < compiles; c++)); do
      t=$({ time "$CXX" "${common[@]}" -O2 "${f[@]}" -c "$here/$w.cpp" -o "$work/timed.o" \
              2>/dev/null; } 2>&1)
      t=$(awk '{ printf "%.3f", $1 + $2 }' <<<"$t")
      [[ -z $best ]] || (( $(awk -v a="$t" -v b="$best" 'BEGIN { print (a < b) }') )) || continue
      best=$t
    done
    compile_time[$w.$v]=$best
  done
done

# Code size: every .text section of the workload's object (the driver is
# the same plain object in every build).
text_size() {
  size -A "$1.workload.o" | awk '$1 ~ /^\.text/ { s += $2 } END { print s + 0 }'
}
# Read-only data (every .rodata section), where the metered build keeps its
# signature constants: shown beside .text, so that bytes moved out of the
# code are still counted.
rodata_size() {
  size -A "$1.workload.o" | awk '$1 ~ /^\.rodata/ { s += $2 } END { print s + 0 }'
}

echo "running callgrind ..." >&2
export LLVM_PROFILE_FILE=$work/profile-%p.profraw
for w in "${workloads[@]}"; do
  for v in "${variants[@]}"; do
    throttle
    valgrind --tool=callgrind --branch-sim=yes --toggle-collect=run_workload \
      --callgrind-out-file="$work/$w.$v.callgrind" "$work/$w.$v" "${small[$w]}" \
      >"$work/$w.$v.small" 2>"$work/$w.$v.valgrind" &
  done
done
wait_all

declare -A instructions mispredicts checksum
for w in "${workloads[@]}"; do
  for v in "${variants[@]}"; do
    # The events line names the counters; the totals line gives them.
    read -r ir bcm bim < <(awk '
      /^events:/ { for (i = 2; i <= NF; i++) col[$i] = i - 1 }
      /^totals:/ { print $(col["Ir"] + 1), $(col["Bcm"] + 1), $(col["Bim"] + 1) }' \
      "$work/$w.$v.callgrind")
    instructions[$w.$v]=$ir
    mispredicts[$w.$v]=$((bcm + bim))
    checksum[$w.$v]=$(awk '/^checksum/ { print $2 }' "$work/$w.$v.small")
    if [[ ${checksum[$w.$v]} != "${checksum[$w.unmetered]}" ]]; then
      echo "run.sh: $w, $v: checksum ${checksum[$w.$v]}, unmetered ${checksum[$w.unmetered]}" >&2
      exit 1
    fi
  done
done

# Fuel and signature at each level; equal at all three and to the record.
declare -A fuel signature
status=0
for w in "${workloads[@]}"; do
  cp "$work/$w.metered" "$work/$w.metered_O2"
  for level in O1 O2 O3; do
    out=$("$work/$w.metered_$level" "${small[$w]}")
    fuel[$w.$level]=$(awk '/^fuel/ { print $2 }' <<<"$out")
    signature[$w.$level]=$(awk '/^signature/ { print $2 }' <<<"$out")
  done
  if [[ ${fuel[$w.O1]} != "${fuel[$w.O2]}" || ${fuel[$w.O2]} != "${fuel[$w.O3]}" ||
        ${signature[$w.O1]} != "${signature[$w.O2]}" ||
        ${signature[$w.O2]} != "${signature[$w.O3]}" ]]; then
    echo "run.sh: $w: fuel or signature differs between -O1, -O2 and -O3:" \
         "${fuel[$w.O1]}/${signature[$w.O1]}, ${fuel[$w.O2]}/${signature[$w.O2]}," \
         "${fuel[$w.O3]}/${signature[$w.O3]}" >&2
    status=1
  fi
done
if [[ ${ZOR_BENCH_RECORD:-0} == 1 ]]; then
  {
    echo "# Fuel and signature of each metering-benchmark workload at its callgrind"
    echo "# size (the same at -O1, -O2, -O3). Rewrite with ZOR_BENCH_RECORD=1 run.sh"
    echo "# only after a change that moves them on purpose."
    echo "# workload size fuel signature"
    for w in "${all_workloads[@]}"; do
      if [[ -n ${fuel[$w.O2]:-} ]]; then
        echo "$w ${small[$w]} ${fuel[$w.O2]} ${signature[$w.O2]}"
      else
        grep "^$w " "$figures" || true
      fi
    done
  } >"$figures.new"
  mv "$figures.new" "$figures"
  echo "run.sh: wrote $figures" >&2
else
  for w in "${workloads[@]}"; do
    recorded=$(awk -v w="$w" '$1 == w { print $2, $3, $4 }' "$figures" 2>/dev/null || true)
    if [[ "$recorded" != "${small[$w]} ${fuel[$w.O2]} ${signature[$w.O2]}" ]]; then
      echo "run.sh: $w: fuel/signature ${fuel[$w.O2]}/${signature[$w.O2]} at size ${small[$w]}," \
           "recorded: ${recorded:-nothing}" >&2
      status=1
    fi
  done
fi

cpu=${ZOR_BENCH_CPU:-$(($(nproc) - 1))}
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$cpu")
echo "timing $runs paired runs${pin:+ on processor $cpu} ..." >&2
declare -A wall_ratios
for ((r = 0; r < runs; r++)); do
  for w in "${workloads[@]}"; do
    declare -A seconds=()
    for v in "${variants[@]}"; do
      seconds[$v]=$("${pin[@]}" "$work/$w.$v" "${full[$w]}" | awk '/^seconds/ { print $2 }')
    done
    for v in "${variants[@]}"; do
      wall_ratios[$w.$v]+="$(awk -v a="${seconds[$v]}" -v b="${seconds[unmetered]}" \
                             'BEGIN { printf "%.4f", a / b }') "
    done
    wall_ratios[$w.seconds]+="${seconds[unmetered]} "
  done
done

median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 }
  END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
geomean() { tr ' ' '\n' <<<"$1" | grep . | awk '{ s += log($1); n++ } END { printf "%.2f", exp(s / n) }'; }

declare -A cell geo
for w in "${workloads[@]}"; do
  for v in metered sancov profile; do
    cell[$w.$v.ir]=$(ratio "${instructions[$w.$v]}" "${instructions[$w.unmetered]}")
    cell[$w.$v.wall]=$(awk -v m="$(median "${wall_ratios[$w.$v]}")" 'BEGIN { printf "%.2f", m }')
    cell[$w.$v.text]=$(ratio "$(text_size "$work/$w.$v")" "$(text_size "$work/$w.unmetered")")
    cell[$w.$v.rodata]=$(($(rodata_size "$work/$w.$v") - $(rodata_size "$work/$w.unmetered")))
    cell[$w.$v.code]=$(ratio "$(($(text_size "$work/$w.$v") + $(rodata_size "$work/$w.$v")))" \
                             "$(($(text_size "$work/$w.unmetered") + $(rodata_size "$work/$w.unmetered")))")
    cell[$w.$v.compile]=$(ratio "${compile_time[$w.$v]}" "${compile_time[$w.unmetered]}")
    for k in ir wall text code compile; do geo[$v.$k]+="${cell[$w.$v.$k]} "; done
  done
  cell[$w.metered.miss]=$(ratio "$((mispredicts[$w.metered] + 1))" "$((mispredicts[$w.unmetered] + 1))")
  geo[metered.miss]+="${cell[$w.metered.miss]} "
done
for v in metered sancov profile; do
  for k in ir wall text code compile miss; do
    [[ -n ${geo[$v.$k]:-} ]] && geo[$v.$k]=$(geomean "${geo[$v.$k]}")
  done
done

echo
echo "Each workload built four ways with $CXX -O2 in one run, as ratios to the unmetered"
echo "build: instructions and mispredicted branches from callgrind (smaller sizes), wall"
echo "time the median of $runs paired runs (full sizes${pin:+, one processor})."
echo
echo "| workload | instructions metered | inline-8bit-counters | profile-instr | mispredicts metered | wall metered | inline-8bit-counters | profile-instr |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|"
for w in "${workloads[@]}"; do
  echo "| ${title[$w]} | ${cell[$w.metered.ir]} | ${cell[$w.sancov.ir]} | ${cell[$w.profile.ir]}" \
       "| ${cell[$w.metered.miss]} | ${cell[$w.metered.wall]} | ${cell[$w.sancov.wall]}" \
       "| ${cell[$w.profile.wall]} |"
done
echo "| **geometric mean** | **${geo[metered.ir]}** | ${geo[sancov.ir]} | ${geo[profile.ir]}" \
     "| ${geo[metered.miss]} | **${geo[metered.wall]}** | ${geo[sancov.wall]} | ${geo[profile.wall]} |"
echo
echo "| workload | .text metered | inline-8bit-counters | profile-instr | read-only data metered, bytes added | .text + read-only data metered | compile metered | inline-8bit-counters | profile-instr |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
for w in "${workloads[@]}"; do
  echo "| ${title[$w]} | ${cell[$w.metered.text]} | ${cell[$w.sancov.text]} | ${cell[$w.profile.text]}" \
       "| ${cell[$w.metered.rodata]} | ${cell[$w.metered.code]}" \
       "| ${cell[$w.metered.compile]} | ${cell[$w.sancov.compile]} | ${cell[$w.profile.compile]} |"
done
echo "| **geometric mean** | **${geo[metered.text]}** | ${geo[sancov.text]} | ${geo[profile.text]}" \
     "| | ${geo[metered.code]}" \
     "| **${geo[metered.compile]}** | ${geo[sancov.compile]} | ${geo[profile.compile]} |"
echo
echo "| workload | callgrind size | unmetered instructions | wall size | unmetered seconds | fuel (-O1 = -O2 = -O3) | signature |"
echo "|---|---:|---:|---:|---:|---:|---:|"
for w in "${workloads[@]}"; do
  echo "| ${title[$w]} | ${small[$w]} | ${instructions[$w.unmetered]} | ${full[$w]}" \
       "| $(median "${wall_ratios[$w.seconds]}") | ${fuel[$w.O2]} | ${signature[$w.O2]} |"
done
exit "$status"
