#!/usr/bin/env bash
# Whole-process cost of line lists read at run time (line_data=) for a
# 425-band imaging spectrometer (377-2497 nm every 5 nm, 5.5 nm FWHM), as
# ratios against the default LUT computed alone in the same run, on two
# threads (OMP_NUM_THREADS, default 2):
#
#   reference      korvex lut=... (6 AOD x 6 H2O x 214 wavelengths), no cube
#   bands          a 3 x 3 cube with widths, the band model alone
#   lines          the built-in O2/CO lines
#   line_data      the same with a synthetic list of N water-vapour lines
#                  across 0.37-2.5 um (bench/synthetic_lines.py, written
#                  into a temporary folder, never committed)
#
# The N lines cost (line_data - lines); the budget is the reference.
# Timings are the fastest of REPEAT runs, wall and CPU (user + system).
#
# Usage: bench/line_data_bench.sh [build-dir]
# Environment: REPEAT (default 3), LINES (default 100000)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin_dir=${1:-${KORVEX_BIN_DIR:-$here/build}}
korvex=$bin_dir/korvex
demo=$bin_dir/korvex-demo
repeat=${REPEAT:-3}
n_lines=${LINES:-100000}
export OMP_NUM_THREADS=${OMP_NUM_THREADS:-2}
for t in "$korvex" "$demo"; do
    [[ -x $t ]] || { echo "$t not found (build first)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PATH="$bin_dir:$PATH"

scene="sza=35 vza=5 raa=120"
range="wl_min=370 wl_max=2500"
"$demo" operation=create output="$work/wide.tif" fwhm=5.5 rows=3 cols=3 wl_min=377 \
    wl_max=2497 wl_step=5 absorption=bands solar=6s $scene >/dev/null 2>&1
mkdir "$work/lines"
python3 "$here/bench/synthetic_lines.py" "$work/lines/01_synthetic.par" "$n_lines"

# Fastest of `repeat` runs: "wall cpu".
time_case() {
    local best="" bestcpu="" line wall cpu
    local TIMEFORMAT='%R %U %S'
    for ((r = 0; r < repeat; r++)); do
        line=$( { time "$korvex" --overwrite --quiet "$@" >/dev/null 2>"$work/err"; } 2>&1 ) || {
            echo "korvex $* failed:" >&2
            cat "$work/err" >&2
            exit 1
        }
        wall=$(awk '{ print $1 }' <<<"$line")
        cpu=$(awk '{ printf "%.3f", $2 + $3 }' <<<"$line")
        if [[ -z $bestcpu ]] || awk -v x="$cpu" -v y="$bestcpu" 'BEGIN { exit !(x < y) }'; then
            best=$wall
            bestcpu=$cpu
        fi
    done
    echo "$best $bestcpu"
}

echo "korvex: $korvex"
echo "threads: $OMP_NUM_THREADS ($(nproc) cores), fastest (by CPU) of $repeat runs, $n_lines lines"
# shellcheck disable=SC2086
read -r ref_wall ref_cpu < <(time_case lut="$work/ref.lut" $scene $range)
# shellcheck disable=SC2086
read -r b_wall b_cpu < <(time_case input="$work/wide.tif" output="$work/b.tif" $range absorption=bands)
# shellcheck disable=SC2086
read -r l_wall l_cpu < <(time_case input="$work/wide.tif" output="$work/l.tif" $range absorption=lines)
# shellcheck disable=SC2086
read -r d_wall d_cpu < <(time_case input="$work/wide.tif" output="$work/d.tif" $range \
    absorption=lines line_data="$work/lines")
printf "%-10s %9s %9s %11s %10s\n" "case" "wall [s]" "cpu [s]" "wall ratio" "cpu ratio"
row() {
    awk -v n="$1" -v w="$2" -v c="$3" -v rw="$ref_wall" -v rc="$ref_cpu" \
        'BEGIN { printf "%-10s %9.3f %9.3f %11.2f %10.2f\n", n, w, c, w / rw, c / rc }'
}
row reference "$ref_wall" "$ref_cpu"
row bands "$b_wall" "$b_cpu"
row lines "$l_wall" "$l_cpu"
row line_data "$d_wall" "$d_cpu"
awk -v dw="$d_wall" -v lw="$l_wall" -v dc="$d_cpu" -v lc="$l_cpu" -v rw="$ref_wall" \
    -v rc="$ref_cpu" -v n="$n_lines" 'BEGIN {
    w = dw - lw; c = dc - lc;
    printf "%d lines: %.3f s wall = %.2f x reference, %.3f s CPU = %.2f x reference (%s)\n",
           n, w, w / rw, c, c / rc, w <= rw ? "within budget" : "over budget" }'
