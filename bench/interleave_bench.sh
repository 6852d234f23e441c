#!/usr/bin/env bash
# Read-path benchmark: the correction of one cube stored in every cell
# layout (ENVI BSQ, BIL, BIP and a pixel-interleaved tiled GeoTIFF) against
# a gdal_translate copy of the same file to the same output format, all in
# one go.
#
#   bench/interleave_bench.sh [BUILD_DIR] [WORK_DIR] [ROWS] [COLS]
#
# Each figure is the median of REPEAT (default 3) whole-process runs; the
# correction time excludes the LUT, timed on its own with a LUT-only run of
# the same settings.  The copy writes what korvex writes by default (a tiled,
# band-interleaved float32 GeoTIFF, DEFLATE with the floating-point
# predictor), so the ratio shows the cost of korvex over reading the layout
# and writing the product.
set -euo pipefail

BUILD=${1:-$(cd "$(dirname "$0")/.." && pwd)/build}
WORK=${2:-$(mktemp -d "${TMPDIR:-/tmp}/korvex-bench-XXXXXX")}
ROWS=${3:-512}
COLS=${4:-512}
REPEAT=${REPEAT:-3}
mkdir -p "$WORK"
KORVEX="$BUILD/korvex"
DEMO="$BUILD/korvex-demo"
for exe in "$KORVEX" "$DEMO" "$BUILD/mervane"; do
    [[ -x $exe ]] || { echo "missing $exe (build korvex, mervane and korvex-demo first)" >&2; exit 1; }
done
command -v gdal_translate >/dev/null || { echo "gdal_translate not found" >&2; exit 1; }

LUT_OPTS="aod=0.05,0.1,0.2"
# What korvex writes by default.
COPY_CO=(-ot Float32 -co TILED=YES -co INTERLEAVE=BAND -co COMPRESS=DEFLATE -co PREDICTOR=3 -co BIGTIFF=IF_SAFER
         -co BLOCKXSIZE=256 -co BLOCKYSIZE=256)

# Median wall time of REPEAT runs of a command.
median() {
    python3 - "$REPEAT" "$@" <<'EOF'
import statistics, subprocess, sys, time
n = int(sys.argv[1]); cmd = sys.argv[2:]
ts = []
for _ in range(n):
    t0 = time.monotonic()
    p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    ts.append(time.monotonic() - t0)
    if p.returncode != 0:
        sys.stderr.write(p.stderr.decode(errors="replace"))
        sys.exit("command failed: " + " ".join(cmd))
print(f"{statistics.median(ts):.3f}")
EOF
}

echo "== Read path: ${ROWS} x ${COLS} x 211 float32 cube in every layout (median of $REPEAT) =="
"$DEMO" operation=create output="$WORK/src.tif" rows="$ROWS" cols="$COLS" type=float32 $LUT_OPTS >/dev/null 2>&1
# Each ENVI file has its own stem: "<stem>.hdr" is the header of every
# "<stem>.<ext>", so cube.bsq and cube.bil would share (and overwrite) one.
declare -A FILES=([BSQ]=bsq.bsq [BIL]=bil.bil [BIP]=bip.bip [GTiff-PIXEL]=cube_pix.tif)
gdal_translate -q -of ENVI -co INTERLEAVE=BSQ "$WORK/src.tif" "$WORK/bsq.bsq"
gdal_translate -q -of ENVI -co INTERLEAVE=BIL "$WORK/src.tif" "$WORK/bil.bil"
gdal_translate -q -of ENVI -co INTERLEAVE=BIP "$WORK/src.tif" "$WORK/bip.bip"
gdal_translate -q -of GTiff -co TILED=YES -co INTERLEAVE=PIXEL "$WORK/src.tif" "$WORK/cube_pix.tif"
for f in "${FILES[@]}"; do cp "$WORK/src.tif.mervane.json" "$WORK/$f.mervane.json"; done

t_lut=$(median "$KORVEX" --overwrite --quiet lut="$WORK/t.lut" $LUT_OPTS sza=35 vza=5 raa=120 altitude=1000 doy=180)
printf '  %-12s %9s %9s %7s\n' layout korvex copy ratio
for layout in BSQ BIL BIP GTiff-PIXEL; do
    f=${FILES[$layout]}
    t_k=$(median "$KORVEX" --overwrite --quiet input="$WORK/$f" output="$WORK/out.tif" $LUT_OPTS)
    t_c=$(median gdal_translate -q -of GTiff "${COPY_CO[@]}" "$WORK/$f" "$WORK/copy.tif")
    python3 - "$layout" "$t_k" "$t_lut" "$t_c" <<'EOF'
import sys
name, full, lut, copy = sys.argv[1], *(float(x) for x in sys.argv[2:])
corr = full - lut
r = corr / copy
print(f"  {name:12s} {corr:8.2f}s {copy:8.2f}s {r:7.2f}  ({'PASS' if r <= 1.5 else 'FAIL'}, limit 1.5; whole run {full:.2f} s)")
EOF
    rm -f "$WORK"/out.tif* "$WORK"/copy.tif*
done
echo "  LUT-only run: ${t_lut} s (subtracted)"
rm -rf "$WORK"
