#!/usr/bin/env bash
# Correction benchmark: streaming memory and throughput of korvex.
#
#   bench/correction_bench.sh [BUILD_DIR] [WORK_DIR]
#
# Memory: 512 x 512 cubes with 50 and with 400 bands are corrected with the
# same LUT; the peak resident memory of the two runs must differ by less
# than 5 % once the LUT arrays (the same in both runs) are set aside.
# Throughput: a 512 x 512 x 211 double-precision GeoTIFF cube is corrected
# (plain kernel, scene AOD and H2O) and compared with gdal_translate copying
# the same cube to the same format; the correction time excludes the LUT,
# which is timed on its own with a LUT-only run of the same settings.
set -euo pipefail

BUILD=${1:-$(cd "$(dirname "$0")/.." && pwd)/build}
WORK=${2:-$(mktemp -d "${TMPDIR:-/tmp}/korvex-bench-XXXXXX")}
mkdir -p "$WORK"
KORVEX="$BUILD/korvex"
DEMO="$BUILD/korvex-demo"
for exe in "$KORVEX" "$DEMO" "$BUILD/mervane"; do
    [[ -x $exe ]] || { echo "missing $exe (build korvex, mervane and korvex-demo first)" >&2; exit 1; }
done
command -v gdal_translate >/dev/null || { echo "gdal_translate not found" >&2; exit 1; }

# The LUT of every run: three AOD values, the default water-vapour grid and
# the default 211 wavelengths.
LUT_OPTS="aod=0.05,0.1,0.2"

# Runs a command; prints "<seconds> <peak RSS in KiB>".
measure() {
    python3 - "$@" <<'EOF'
import resource, subprocess, sys, time
t0 = time.monotonic()
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
_, err = p.communicate()
dt = time.monotonic() - t0
if p.returncode != 0:
    sys.stderr.write(err.decode(errors="replace"))
    sys.exit("command failed: " + " ".join(sys.argv[1:]))
print(f"{dt:.3f} {resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss}")
EOF
}

echo "== Streaming memory (512 x 512, float32 cubes) =="
"$DEMO" operation=create output="$WORK/m50.tif" rows=512 cols=512 type=float32 \
    wl_min=400 wl_max=890 wl_step=10 $LUT_OPTS >/dev/null 2>&1
"$DEMO" operation=create output="$WORK/m400.tif" rows=512 cols=512 type=float32 \
    wl_min=400 wl_max=2395 wl_step=5 $LUT_OPTS >/dev/null 2>&1
read -r t50 rss50 < <(measure "$KORVEX" --overwrite input="$WORK/m50.tif" output="$WORK/r50.tif" $LUT_OPTS)
read -r t400 rss400 < <(measure "$KORVEX" --overwrite input="$WORK/m400.tif" output="$WORK/r400.tif" $LUT_OPTS)
# LUT arrays: 4 arrays of n_aod x n_h2o x n_wl float32 values.
lut_kib=$(( 4 * 3 * 6 * 211 * 4 / 1024 ))
python3 - "$rss50" "$rss400" "$lut_kib" "$t50" "$t400" <<'EOF'
import sys
rss50, rss400, lut, t50, t400 = (float(x) for x in sys.argv[1:])
a, b = rss50 - lut, rss400 - lut
diff = (b - a) / a * 100.0
print(f"  50 bands:  peak RSS {rss50/1024:8.1f} MiB  ({t50:.1f} s)")
print(f"  400 bands: peak RSS {rss400/1024:8.1f} MiB  ({t400:.1f} s)")
print(f"  LUT arrays {lut/1024:.2f} MiB; difference without them: {diff:+.2f} %  "
      f"({'PASS' if abs(diff) < 5.0 else 'FAIL'}, limit 5 %)")
EOF
rm -f "$WORK"/m50.tif* "$WORK"/m400.tif* "$WORK"/r50.tif* "$WORK"/r400.tif*

echo "== Throughput (512 x 512 x 211, float64 GeoTIFF) =="
"$DEMO" operation=create output="$WORK/t211.tif" rows=512 cols=512 type=float64 $LUT_OPTS >/dev/null 2>&1
read -r t_lut _ < <(measure "$KORVEX" --overwrite lut="$WORK/t.lut" $LUT_OPTS sza=35 vza=5 raa=120 altitude=1000 doy=180)
read -r t_full _ < <(measure "$KORVEX" --overwrite input="$WORK/t211.tif" output="$WORK/r211.tif" $LUT_OPTS)
read -r t_copy _ < <(measure gdal_translate -q -of GTiff -co TILED=YES -co INTERLEAVE=BAND \
    "$WORK/t211.tif" "$WORK/copy211.tif")
python3 - "$t_lut" "$t_full" "$t_copy" <<'EOF'
import sys
lut, full, copy = (float(x) for x in sys.argv[1:])
corr = full - lut
ratio = corr / copy
print(f"  LUT computation:            {lut:7.2f} s")
print(f"  correction (LUT excluded):  {corr:7.2f} s   (whole run {full:.2f} s)")
print(f"  gdal_translate copy:        {copy:7.2f} s")
print(f"  ratio: {ratio:.2f}  ({'PASS' if ratio <= 1.5 else 'FAIL'}, limit 1.5)")
EOF
rm -f "$WORK"/t211.tif* "$WORK"/r211.tif* "$WORK"/copy211.tif* "$WORK"/t.lut
rmdir "$WORK" 2>/dev/null || true
