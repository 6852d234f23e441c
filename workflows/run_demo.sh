#!/usr/bin/env bash
# Runs the workflow locally on three small demo scenes (two share a
# geometry bin) and checks that every reflectance cube was written.
#
#   workflows/run_demo.sh [BUILD_DIR] [WORK_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:-$here/../build}" && pwd)
WORK=${2:-$(mktemp -d "${TMPDIR:-/tmp}/korvex-workflow-XXXXXX")}
mkdir -p "$WORK"
cd "$WORK"
grid="aod=0.05,0.2 h2o=1,3 wl_step=20"
for s in a b c; do
    sza=30; [[ $s == c ]] && sza=45
    rm -f "scene_$s.tif" "scene_$s.tif.mervane.json"
    "$BUILD/korvex-demo" operation=create output="scene_$s.tif" rows=16 cols=16 wl_step=20 sza=$sza $grid >/dev/null
done
printf 'scene\tinput\tsza\tvza\traa\taltitude\tdoy\n' > scenes.tsv
printf 'a\tscene_a.tif\t30.4\t5.2\t120\t1000\t180\n' >> scenes.tsv
printf 'b\tscene_b.tif\t29.8\t5.5\t118\t1000\t180\n' >> scenes.tsv
printf 'c\tscene_c.tif\t45\t0\t90\t1000\t180\n' >> scenes.tsv
snakemake -s "$here/Snakefile" --cores 2 --quiet --config scenes=scenes.tsv outdir=out \
    korvex="$BUILD/korvex" lut_options="$grid" threads_per_scene=1
for s in a b c; do
    gdalinfo "out/$s.tif" >/dev/null || { echo "missing out/$s.tif" >&2; exit 1; }
done
# Scenes a and b share one bin, so two LUTs serve three scenes.
nluts=$(ls out/luts/*.lut | wc -l)
[ "$nluts" = 2 ] || { echo "expected 2 LUTs for 3 scenes, found $nluts" >&2; exit 1; }
echo "workflow demo: 3 scenes corrected in $WORK/out"
