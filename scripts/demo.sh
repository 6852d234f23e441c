#!/usr/bin/env bash
# Sets up a fresh machine, builds korvex and corrects the bundled demo scene:
# a 64 x 64 x 211-band radiance cube with vegetation, soil and water patches
# of known reflectance, made by korvex-demo through the program's own LUT.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target korvex mervane korvex-demo
out="$build/demo"
rm -rf "$out"
mkdir -p "$out"
"$build/korvex-demo" operation=create output="$out/demo_radiance.tif"
"$build/korvex" input="$out/demo_radiance.tif" output="$out/demo_reflectance.tif" \
    lut="$out/demo.lut" --overwrite
"$build/korvex-demo" operation=report input="$out/demo_reflectance.tif"
echo
echo "Surface reflectance cube: $out/demo_reflectance.tif"
echo "Its metadata:             $build/mervane map=$out/demo_reflectance.tif operation=show"
