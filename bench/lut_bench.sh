#!/usr/bin/env bash
# Whole-process timings of the LUT computation, with ratios against the
# default run (6 AOD x 6 H2O x 211 wavelengths, scalar).
#
# Usage: bench/lut_bench.sh [build-dir]      (default: $KORVEX_BIN_DIR or build)
# Environment: REPEAT (runs per case, the fastest counts; default 3),
#              OMP_NUM_THREADS (passed through).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin_dir=${1:-${KORVEX_BIN_DIR:-$here/build}}
korvex=$bin_dir/korvex
repeat=${REPEAT:-3}
if [[ ! -x $korvex ]]; then
    echo "korvex not found in $bin_dir (build it first)" >&2
    exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Fastest of `repeat` runs of korvex with the given arguments: "wall cpu"
# (cpu = user + system time of the process).
time_case() {
    local best="" bestcpu="" line wall cpu
    local TIMEFORMAT='%R %U %S'
    for ((r = 0; r < repeat; r++)); do
        line=$( { time "$korvex" "lut=$work/bench.lut" --overwrite --quiet "$@" \
                      >/dev/null 2>"$work/err"; } 2>&1 ) || {
            echo "korvex $* failed:" >&2
            cat "$work/err" >&2
            exit 1
        }
        wall=$(awk '{ print $1 }' <<<"$line")
        cpu=$(awk '{ printf "%.3f", $2 + $3 }' <<<"$line")
        if [[ -z $best ]] || awk -v x="$wall" -v y="$best" 'BEGIN { exit !(x < y) }'; then
            best=$wall
            bestcpu=$cpu
        fi
    done
    echo "$best $bestcpu"
}

names=("default (scalar, 6 AOD)" "-P (polarised, 6 AOD)" "aerosol=custom (6 AOD)" "aod=0.1 (one AOD)")
args=("sza=30" "sza=30 -P" "sza=30 aerosol=custom mie_r=0.10 mie_sigma=1.50 mie_mr=1.45 mie_mi=0.005"
      "sza=30 aod=0.1")
n_aod=(6 6 6 1)
targets=("1.0" "3.0" "10.0" "")

echo "korvex: $korvex"
echo "threads: ${OMP_NUM_THREADS:-all} ($(nproc) cores), fastest of $repeat runs"
printf "%-26s %9s %8s %9s %13s %15s\n" "case" "wall [s]" "ratio" "cpu [s]" "wall per AOD" "target (wall)"
base=""
for i in "${!names[@]}"; do
    # shellcheck disable=SC2086
    read -r t cpu < <(time_case ${args[$i]})
    [[ -z $base ]] && base=$t
    ratio=$(awk -v a="$t" -v b="$base" 'BEGIN { printf "%.2f", a / b }')
    per=$(awk -v a="$t" -v n="${n_aod[$i]}" 'BEGIN { printf "%.3f", a / n }')
    tgt=${targets[$i]}
    if [[ -n $tgt ]]; then
        ok=$(awk -v a="$t" -v b="$tgt" 'BEGIN { print (a < b) ? "< " b " ok" : "> " b " SLOW" }')
    else
        ok="-"
    fi
    printf "%-26s %9s %8s %9s %13s %15s\n" "${names[$i]}" "$t" "$ratio" "$cpu" "$per" "$ok"
done
echo "One AOD grid point on one thread: OMP_NUM_THREADS=1 $0 (the last row)."
