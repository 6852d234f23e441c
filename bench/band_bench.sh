#!/usr/bin/env bash
# Whole-process cost of the band-effective terms of a 425-band imaging
# spectrometer (377-2497 nm every 5 nm, 5.5 nm FWHM), as ratios against the
# default LUT computed alone in the same run.
#
#   reference      korvex lut=... (6 AOD x 6 H2O x 214 wavelengths), no cube
#   centre         a 3 x 3 cube whose bands have no width: the LUT sampled at
#                  the band centres (the correction's own cost on top)
#   bands, 6s      the same cube with widths: band model, 6S solar spectrum
#   lines, tsis    the defaults: O2/CO line by line, TSIS-1 spectrum
# each without the added absorption (continuum=none cia=no and the band
# model's own trace-gas amounts) and with it (the default: MT_CKD continuum,
# collision-induced absorption, the trace gases of the demo's date).
#
# The band terms cost (case - centre); the LUT stage costs (case - centre +
# reference).  Targets: band terms below the reference, LUT stage below 2x.
# CPU time is the process's user + system time; run with OMP_NUM_THREADS=1
# on a shared machine (idle threads of a loaded machine spin and count).
#
# Usage: bench/band_bench.sh [build-dir]     Environment: REPEAT (default 3)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin_dir=${1:-${KORVEX_BIN_DIR:-$here/build}}
korvex=$bin_dir/korvex
demo=$bin_dir/korvex-demo
repeat=${REPEAT:-3}
for t in "$korvex" "$demo"; do
    [[ -x $t ]] || { echo "$t not found (build first)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PATH="$bin_dir:$PATH"

scene="sza=35 vza=5 raa=120"
range="wl_min=370 wl_max=2500"
cube="rows=3 cols=3 wl_min=377 wl_max=2497 wl_step=5 absorption=bands solar=6s $scene"
"$demo" operation=create output="$work/wide.tif" fwhm=5.5 $cube >/dev/null 2>&1
"$demo" operation=create output="$work/bare.tif" $cube >/dev/null 2>&1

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
echo "threads: ${OMP_NUM_THREADS:-all} ($(nproc) cores), fastest (by CPU) of $repeat runs"
# shellcheck disable=SC2086
read -r ref_wall ref_cpu < <(time_case lut="$work/ref.lut" $scene $range)
# shellcheck disable=SC2086
read -r c_wall c_cpu < <(time_case input="$work/bare.tif" output="$work/c.tif" $range)
printf "%-14s %9s %9s %9s\n" "case" "wall [s]" "cpu [s]" "cpu ratio"
printf "%-14s %9s %9s %9s\n" "reference" "$ref_wall" "$ref_cpu" "1.00"
printf "%-14s %9s %9s %9s\n" "centre" "$c_wall" "$c_cpu" \
    "$(awk -v a="$c_cpu" -v b="$ref_cpu" 'BEGIN { printf "%.2f", a / b }')"
plain="continuum=none cia=no co2=330 ch4=1.72 n2o=0.31"
for opts in "absorption=bands solar=6s $plain" "absorption=bands solar=6s" \
    "absorption=lines solar=tsis $plain" "absorption=lines solar=tsis"; do
    # shellcheck disable=SC2086
    read -r w c < <(time_case input="$work/wide.tif" output="$work/w.tif" $range $opts)
    awk -v name="$opts" -v w="$w" -v c="$c" -v cc="$c_cpu" -v r="$ref_cpu" 'BEGIN {
        terms = c - cc; stage = terms + r;
        label = substr(name, 12, 5) (index(name, "continuum=none") ? "" : " +cia/cont");
        printf "%-24s %9s %9s %9.2f   band terms %.3f s = %.2f x reference (%s), LUT stage %.2f x (%s)\n",
               label, w, c, c / r, terms, terms / r, terms < r ? "< 1 ok" : "> 1 SLOW",
               stage / r, stage / r < 2 ? "< 2 ok" : "> 2 SLOW" }'
done
