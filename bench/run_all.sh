#!/usr/bin/env bash
# Every whole-process speed and memory figure of korvex in one run, side by
# side with its reference, each a ratio of two processes timed in the same go:
#
#   1. correction vs the I/O floor, for each interleave: ENVI BSQ, BIL, BIP,
#      a tiled pixel-interleaved GeoTIFF (both uncompressed) and a
#      band-interleaved DEFLATE GeoTIFF (both with korvex's default creation
#      options).  The references, timed in the same rounds: a gdal_translate
#      copy of the same cube to the same format, that copy made durable
#      (sync of its files: korvex syncs its outputs), and cat of the input's
#      bytes to a new file, alone and with a sync of that file.  The
#      correction reads its LUT (lut_in=) from a file written once before,
#      so it does the I/O of the copy and its arithmetic on top.
#   2. each optional stage vs the plain correction (the same cube, the same
#      LUT file where the stage keeps the LUT request; -z and -p change it,
#      so they and their reference compute the LUT in the run).
#   3. the LUT per AOD point on one thread, scalar and -P (one AOD value and
#      the default six, over the default 6 x 211 water-vapour x wavelength
#      grid).
#   4. peak resident memory of the plain correction and of -m at 50 and at
#      400 bands: flat in the band count when the stages stream.
#   5. process start of the three programs against gdalinfo's.
#
# Usage: bench/run_all.sh [build-dir]
# Environment:
#   BENCH_SIZE  small (default; about 3 minutes on 2 cores), medium
#               (512 x 512 x 211) or large (1000 x 1000 x 211 and 512 x 512
#               memory cubes)
#   REPEAT      alternating pairs per timing, the median counts (default 3)
#   BENCH_SECTIONS  the sections to run (default "1 2 3 4 5")
#   BENCH_LAYOUTS   the inputs of section 1 (default
#               "BSQ BIL BIP GTiff-pixel GTiff-band-deflate")
#   OMP_NUM_THREADS is passed through to sections 1, 2 and 4.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin_dir=$(cd "${1:-${KORVEX_BIN_DIR:-$here/build}}" && pwd)
korvex=$bin_dir/korvex
demo=$bin_dir/korvex-demo
repeat=${REPEAT:-3}
size=${BENCH_SIZE:-small}
sections=" ${BENCH_SECTIONS:-1 2 3 4 5} "
sections=${sections//,/ }
layouts=${BENCH_LAYOUTS:-BSQ BIL BIP GTiff-pixel GTiff-band-deflate}
want() { [[ $sections == *" $1 "* ]]; }
for t in "$korvex" "$demo" "$bin_dir/mervane"; do
    [[ -x $t ]] || { echo "$t not found (build korvex, korvex-demo and mervane first)" >&2; exit 1; }
done
command -v gdal_translate >/dev/null || { echo "gdal_translate not found" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time not found (apt-get install time)" >&2; exit 1; }
export PATH="$bin_dir:$PATH"

case $size in
    small) rows=200; cols=200; mem_rows=256; mem_cols=256 ;;
    medium) rows=512; cols=512; mem_rows=256; mem_cols=256 ;;
    large) rows=1000; cols=1000; mem_rows=512; mem_cols=512 ;;
    *) echo "BENCH_SIZE is small, medium or large" >&2; exit 1 ;;
esac
work=$(mktemp -d "${TMPDIR:-/tmp}/korvex-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The request of every run: three AOD values, two water-vapour values.
lut_opts=(aod=0.05,0.1,0.2 h2o=1,3)

# Runs a command once: "wall_seconds peak_rss_kib"; fails loudly.
run_once() {
    local log=$work/time.log
    if ! /usr/bin/time -f '%e %M' -o "$log" "$@" >/dev/null 2>"$work/err"; then
        echo "failed: $*" >&2
        cat "$work/err" >&2
        exit 1
    fi
    tail -n 1 "$log"
}

# Median over REPEAT alternating pairs of two commands given as the names of
# two arrays: "median_a median_b median_ratio".
pair() {
    local -n cmd_a=$1 cmd_b=$2
    local ta=() tb=() a b
    for ((r = 0; r < repeat; r++)); do
        read -r a _ < <(run_once "${cmd_a[@]}")
        read -r b _ < <(run_once "${cmd_b[@]}")
        ta+=("$a")
        tb+=("$b")
    done
    python3 - "${ta[*]}" "${tb[*]}" <<'EOF'
import statistics, sys
a = [float(x) for x in sys.argv[1].split()]
b = [float(x) for x in sys.argv[2].split()]
ratios = [x / y if y > 0 else float("inf") for x, y in zip(a, b)]
print(f"{statistics.median(a):.3f} {statistics.median(b):.3f} {statistics.median(ratios):.2f}")
EOF
}

# Medians over REPEAT rounds of several commands given as the names of
# arrays, run in turn within each round (the first is the one measured, the
# others its references); the files named out_* and ref_* in $work are
# removed after every run, outside its timing.  Prints "median_1 .. median_n
# ratio_2 .. ratio_n", each ratio the median of the first command's time
# over that reference's in the same round.
rounds() {
    local names=("$@") all=() t name
    for ((r = 0; r < repeat; r++)); do
        for name in "${names[@]}"; do
            local -n cmd=$name
            read -r t _ < <(run_once "${cmd[@]}")
            all+=("$t")
            rm -f "$work"/out_* "$work"/ref_*
        done
    done
    python3 - "${#names[@]}" "${all[*]}" <<'EOF'
import statistics, sys
n = int(sys.argv[1])
t = [float(x) for x in sys.argv[2].split()]
runs = [t[i::n] for i in range(n)]
med = [f"{statistics.median(r):.3f}" for r in runs]
ratios = [f"{statistics.median([a / b if b > 0 else float('inf') for a, b in zip(runs[0], r)]):.2f}"
          for r in runs[1:]]
print(" ".join(med + ratios))
EOF
}

row() { printf "  %-34s %9s %9s %7s\n" "$@"; }

echo "korvex: $korvex"
echo "size: $size ($rows x $cols x 211 float32), threads: ${OMP_NUM_THREADS:-all} of $(nproc) cores,"
echo "median of $repeat alternating pairs"

if want 1 || want 2; then
# The scene: the demo generator's cube with its metadata, its state maps and
# its terrain, and the LUT file the runs share.
"$demo" operation=create output="$work/cube.tif" rows=$rows cols=$cols type=float32 \
    "${lut_opts[@]}" aod_map="$work/aod.tif" h2o_map="$work/h2o.tif" aod_range=0.05,0.2 \
    h2o_range=1,3 >/dev/null 2>&1
"$demo" operation=create output="$work/terrain.tif" rows=$rows cols=$cols type=float32 \
    "${lut_opts[@]}" slope_map="$work/slope.tif" aspect_map="$work/aspect.tif" >/dev/null 2>&1
rm -f "$work"/terrain.tif*
"$korvex" input="$work/cube.tif" output="$work/first.tif" lut="$work/scene.lut" "${lut_opts[@]}" \
    --quiet >/dev/null 2>&1
fi

if want 1; then
echo
echo "== 1. Correction vs the I/O floor, by interleave =="
# Each copy writes what the correction writes: the ENVI layouts and the
# uncompressed pixel-interleaved GeoTIFF with korvex told COMPRESS=NONE, and
# the band-interleaved DEFLATE GeoTIFF (korvex's default output) copied
# with korvex's default creation options.  "durable" is the copy with a
# sync of the files it wrote, "cat" copies the input's bytes as they are.
printf "  %-20s %8s %8s %8s %8s %8s %8s %8s %9s\n" "input [s; ratios]" "korvex" "copy" \
    "durable" "cat" "cat+sync" "/copy" "/durable" "/cat+sync"
threads=${OMP_NUM_THREADS:-$(nproc)}
declare -A ext=([BSQ]=bsq [BIL]=bil [BIP]=bip [GTiff-pixel]=tif [GTiff-band-deflate]=tif)
for kind in $layouts; do
    in=$work/in_$kind.${ext[$kind]}
    extra=()
    case $kind in
        GTiff-pixel)
            fmt=(-of GTiff -co TILED=YES -co INTERLEAVE=PIXEL)
            extra=(creation_options=COMPRESS=NONE) ;;
        GTiff-band-deflate)
            fmt=(-of GTiff -co TILED=YES -co INTERLEAVE=BAND -co COMPRESS=DEFLATE -co PREDICTOR=3
                 -co NUM_THREADS=$threads) ;;
        *) fmt=(-of ENVI -co INTERLEAVE=$kind) ;;
    esac
    gdal_translate -q "${fmt[@]}" "$work/cube.tif" "$in"
    cp "$work/cube.tif.mervane.json" "$in.mervane.json"
    e=${ext[$kind]}
    # shellcheck disable=SC2034
    cmd_k=("$korvex" --overwrite --quiet input="$in" output="$work/out_$kind.$e"
           lut_in="$work/scene.lut" "${lut_opts[@]}" "${extra[@]}")
    # shellcheck disable=SC2034
    cmd_c=(gdal_translate -q "${fmt[@]}" "$in" "$work/ref_$kind.$e")
    # shellcheck disable=SC2016,SC2034
    cmd_d=(bash -c 'gdal_translate -q "${@:3}" "$1" "$2" && sync "${2%.*}".*' _ "$in"
           "$work/ref_$kind.$e" "${fmt[@]}")
    # shellcheck disable=SC2016,SC2034
    cmd_cat=(bash -c 'cat "$1" > "$2"' _ "$in" "$work/ref_cat.$e")
    # shellcheck disable=SC2016,SC2034
    cmd_cs=(bash -c 'cat "$1" > "$2" && sync "$2"' _ "$in" "$work/ref_cat.$e")
    read -r tk tc td tcat tcs rc rd _ rcs < <(rounds cmd_k cmd_c cmd_d cmd_cat cmd_cs)
    printf "  %-20s %8s %8s %8s %8s %8s %8s %8s %9s\n" "$kind" "$tk" "$tc" "$td" "$tcat" "$tcs" \
        "$rc" "$rd" "$rcs"
    [[ $kind == BSQ ]] || rm -f "$in" "${in%.*}.hdr" "$in".*
done
fi

if want 2; then
echo
echo "== 2. Each optional stage vs the plain correction (BSQ input) =="
row "stage" "stage [s]" "plain [s]" "ratio"
in=$work/in_BSQ.bsq
if [[ ! -f $in ]]; then
    gdal_translate -q -of ENVI -co INTERLEAVE=BSQ "$work/cube.tif" "$in"
    cp "$work/cube.tif.mervane.json" "$in.mervane.json"
fi
base=(--overwrite --quiet input="$in" output="$work/stage.bsq" "${lut_opts[@]}")
# shellcheck disable=SC2034
plain_file=("$korvex" "${base[@]}" lut_in="$work/scene.lut")
# shellcheck disable=SC2034
plain_run=("$korvex" "${base[@]}")
stages=(
    "-a|-a"
    "-w|-w"
    "-a -w|-a -w"
    "-e|-e"
    "-m quality|-m quality=$work/q.tif"
    "-u uncertainty|-u uncertainty=$work/u.bsq"
    "-D dasf|-D dasf=$work/d.tif"
    "-r|-r"
    "adj_psf=0.2|adj_psf=0.2 pixel_size=30"
    "aod_map h2o_map smooth=2|aod_map=$work/aod.tif h2o_map=$work/h2o.tif smooth=2"
    "slope aspect|slope=$work/slope.tif aspect=$work/aspect.tif"
    "-z (LUT in the run)|-z"
    "-p (LUT in the run)|-p"
)
for s in "${stages[@]}"; do
    name=${s%%|*}
    read -r -a extra <<<"${s#*|}"
    if [[ $name == *"LUT in the run"* ]]; then
        # shellcheck disable=SC2034
        cmd_s=("$korvex" "${base[@]}" "${extra[@]}")
        read -r ts tp ratio < <(pair cmd_s plain_run)
    elif [[ $name == "slope aspect" ]]; then
        # Terrain reads the direct transmittance: its own LUT file.
        [[ -f $work/terrain.lut ]] || "$korvex" "${base[@]}" "${extra[@]}" lut="$work/terrain.lut" \
            >/dev/null 2>&1
        # shellcheck disable=SC2034
        cmd_s=("$korvex" "${base[@]}" "${extra[@]}" lut_in="$work/terrain.lut")
        read -r ts tp ratio < <(pair cmd_s plain_file)
    else
        # shellcheck disable=SC2034
        cmd_s=("$korvex" "${base[@]}" "${extra[@]}" lut_in="$work/scene.lut")
        read -r ts tp ratio < <(pair cmd_s plain_file)
    fi
    row "$name" "$ts" "$tp" "$ratio"
    rm -f "$work"/stage.* "$work"/q.tif* "$work"/u.* "$work"/d.tif*
done

fi

if want 3; then
echo
echo "== 3. LUT per AOD point, one thread (6 H2O x 211 wavelengths) =="
row "case" "s / point" "scalar" "ratio"
for n in 1 6; do
    if [[ $n == 1 ]]; then grid=(aod=0.1); else grid=(); fi
    # shellcheck disable=SC2034
    lut_s=(env OMP_NUM_THREADS=1 "$korvex" --overwrite --quiet lut="$work/p.lut" sza=30 "${grid[@]}")
    # shellcheck disable=SC2034
    lut_p=("${lut_s[@]}" -P)
    read -r tp ts ratio < <(pair lut_p lut_s)
    per_s=$(awk -v t="$ts" -v n="$n" 'BEGIN { printf "%.3f", t / n }')
    per_p=$(awk -v t="$tp" -v n="$n" 'BEGIN { printf "%.3f", t / n }')
    row "scalar, $n AOD" "$per_s" "$per_s" "1.00"
    row "-P (polarised), $n AOD" "$per_p" "$per_s" "$ratio"
done
echo "  (whole process over the AOD count; no reference radiative-transfer program"
echo "   is kept under bench/ to compare with)"

fi

if want 4; then
echo
echo "== 4. Peak memory at 50 and 400 bands ($mem_rows x $mem_cols float32) =="
printf "  %-20s %14s %14s %9s\n" "run" "50 bands [MiB]" "400 bands [MiB]" "400 / 50"
"$demo" operation=create output="$work/m50.tif" rows=$mem_rows cols=$mem_cols type=float32 \
    wl_min=400 wl_max=890 wl_step=10 "${lut_opts[@]}" >/dev/null 2>&1
"$demo" operation=create output="$work/m400.tif" rows=$mem_rows cols=$mem_cols type=float32 \
    wl_min=400 wl_max=2395 wl_step=5 "${lut_opts[@]}" >/dev/null 2>&1
for run in "plain|" "-m quality|-m quality=$work/mq.tif" "-u uncertainty|-u uncertainty=$work/mu.tif"; do
    name=${run%%|*}
    read -r -a extra <<<"${run#*|}"
    mem=()
    for nb in 50 400; do
        read -r _ kib < <(run_once "$korvex" --overwrite --quiet input="$work/m$nb.tif" \
            output="$work/mr.tif" "${lut_opts[@]}" "${extra[@]}")
        mem+=("$kib")
        rm -f "$work"/mr.tif* "$work"/mq.tif* "$work"/mu.tif*
    done
    python3 - "$name" "${mem[@]}" <<'EOF'
import sys
name, a, b = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
print(f"  {name:<20s} {a / 1024:14.1f} {b / 1024:14.1f} {b / a:9.2f}")
EOF
done

fi

if want 5; then
echo
echo "== 5. Process start (--version), against a raster-library program's (gdalinfo --version) =="
row "program" "start [s]" "gdalinfo [s]" "ratio"
# shellcheck disable=SC2034
cmd_t=(gdalinfo --version)
for prog in korvex korvex-rt mervane; do
    # shellcheck disable=SC2034
    cmd_p=("$bin_dir/$prog" --version)
    read -r tp tt ratio < <(pair cmd_p cmd_t)
    row "$prog" "$tp" "$tt" "$ratio"
done
fi
