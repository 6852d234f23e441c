#!/usr/bin/env bash
# Runs the same set of korvex, korvex-rt, korvex-demo and mervane calls
# with the programs of two build directories and compares every file they
# write, and their messages and exit codes, byte for byte.  Used to show
# that a change keeps outputs, messages and LUT bytes as they were.
#
#   scripts/compare_outputs.sh REFERENCE_BUILD NEW_BUILD [WORK_DIR]
#
# Text files (and netCDF files, through ncdump when it is there) are
# compared with what differs between any two runs masked: times of day
# ("2026-01-02T03:04:05Z") and the part names of outputs being written
# (".part-<host>-<pid>-XXXXXX").  Exit code 0 when everything is
# identical, 1 otherwise (the differing files are listed).
set -uo pipefail
ref=$(realpath "$1")
new=$(realpath "$2")
work=${3:-$(mktemp -d /tmp/korvex-compare-XXXXXX)}
mkdir -p "$work"
work=$(realpath "$work")

# One call per line: a name for its messages, then the program and its
# arguments ($B is the build directory).  Paths are relative to the
# directory each build's calls run in.
calls() {
    cat <<'CALLS'
help korvex --help
help_rt korvex-rt --help
help_mervane mervane --help
version korvex --version
demo korvex-demo operation=create output=rad.tif truth=truth.tif
demo_fwhm korvex-demo operation=create output=rad_fwhm.tif rows=24 cols=20 fwhm=10 aod_val=0.13 h2o_val=1.7
demo_nm korvex-demo operation=create output=rad_nm.img rows=16 cols=16 units=nm type=float32
demo_nowl korvex-demo operation=create output=rad_nowl.tif rows=8 cols=8 metadata=nowl
demo_maps korvex-demo operation=create output=rad_maps.tif rows=12 cols=10 aod_map=aodm.tif h2o_map=h2om.tif truth=truth_maps.tif
demo_terrain korvex-demo operation=create output=rad_terr.tif rows=12 cols=10 slope_map=slope.tif aspect_map=aspect.tif fwhm=10
demo_bright korvex-demo operation=create output=rad_bright.tif rows=9 cols=9 layout=bright_patch fwhm=8
correct korvex input=rad.tif output=rfl.tif lut=demo.lut
report korvex-demo operation=report input=rfl.tif
correct_lut_in korvex input=rad.tif output=rfl_in.tif lut_in=demo.lut
correct_stages korvex input=rad_fwhm.tif output=rfl_st.tif lut=st.lut -e -u uncertainty=unc.tif -m quality=qa.tif -D dasf=dasf.tif -r
correct_adj korvex input=rad_fwhm.tif output=rfl_adj.tif lut=adj.lut adj_psf=1.5 pixel_size=30 aod_val=0.2
correct_aw korvex input=rad_fwhm.tif output=rfl_aw.img lut=aw.lut -a -w -z -p format=ENVI type=int16
correct_nc korvex input=rad_nm.img output=rfl_nc.nc format=netCDF type=float32
correct_cog korvex input=rad_nm.img output=rfl_cog.tif format=COG quicklook=ql.png spectra=sp.png pixels=3,4
correct_nowl korvex input=rad_nowl.tif output=rfl_nowl.tif
correct_maps korvex input=rad_maps.tif output=rfl_maps.tif aod_map=aodm.tif h2o_map=h2om.tif
correct_terrain korvex input=rad_terr.tif output=rfl_terr.tif slope=slope.tif aspect=aspect.tif
report_bright korvex-demo operation=report input=rad_bright.tif layout=bright_patch
correct_mie_abs korvex input=rad.tif output=rfl_mie.tif aerosol=custom mie_r=0.2 mie_sigma=2 absorption=lines
correct_flex korvex input=rad_fwhm.tif output=rfl_flex.tif mcd43_fiso=0.05,0.08,0.1,0.3,0.3,0.25,0.2 mcd43_fvol=0.02,0.03,0.05,0.15,0.15,0.1,0.08 mcd43_fgeo=0.01,0.01,0.01,0.02,0.02,0.02,0.01
bad_absorption korvex input=rad.tif output=x.tif aerosol=custom mie_r=0.2 mie_sigma=2 absorption=foo
bad_solar korvex input=rad_fwhm.tif output=x.tif solar=sun -w
bad_continuum korvex input=rad_fwhm.tif output=x.tif continuum=ckd
bad_input korvex input=missing.tif output=x.tif
bad_option korvex input=rad.tif output=x.tif aod=0.1,abc
bad_exists korvex input=rad.tif output=rfl.tif
lut_a korvex lut=a.lut sza=30 vza=5 raa=90 wl_min=400 wl_max=1000 wl_step=20
lut_b korvex lut=b.lut sza=55 altitude=3 atmosphere=tropical aerosol=maritime aod=0,0.3 h2o=1,4 ozone=250
lut_c korvex lut=c.lut sza=20 aerosol=custom mie_r=0.2 mie_sigma=2 mie_mr=1.45 mie_mi=0.01 lut_record=no wl_min=500 wl_max=700
lut_p korvex lut=p.lut sza=40 -P wl_min=400 wl_max=600 wl_step=50 aod=0,0.2 h2o=1,2
lut_solar korvex lut=s.lut sza=30 solar=6s absorption=bands wl_min=900 wl_max=1000 wl_step=5
rt_discrete korvex-rt sza=30 vza=10 raa=45
rt_lut korvex-rt sza=45 table=lut wl=450,550,865,1600 aod=0.1,0.3 h2o=1,3
rt_bands korvex-rt sza=35 table=bands wl=760,940,1380 fwhm=10,12,15 absorption=lines
rt_bands_b korvex-rt sza=35 table=bands wl=0.76,0.94 fwhm=0.01,0.012 absorption=bands solar=6s
rt_p korvex-rt sza=50 -P table=lut wl=400,500
rt_bad korvex-rt sza=95
rt_bad_ppm korvex-rt sza=30 table=bands wl=760 fwhm=5 co2=0
rt_bad_ppm2 korvex-rt sza=30 table=bands wl=760 n2o=11
bad_ppm korvex lut=bad.lut sza=30 ch4=1000
show mervane map=rfl.tif operation=show
show_st mervane map=rfl_st.tif operation=show
CALLS
}

run_all() {
    local B=$1 dir=$2
    rm -rf "$dir"
    mkdir -p "$dir/msg"
    cd "$dir" || exit 2
    calls | while read -r name prog args; do
        # shellcheck disable=SC2086
        OMP_NUM_THREADS=4 "$B/$prog" $args >"msg/$name.out" 2>"msg/$name.err" </dev/null
        echo $? >"msg/$name.rc"
    done
}

run_all "$ref" "$work/ref" &
run_all "$new" "$work/new" &
wait

mask() {
    sed -E -e 's/[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z/<time>/g' \
        -e 's/\.part-[A-Za-z0-9-]+-[0-9]+-[A-Za-z0-9]{6}/.part-<name>/g'
}

status=0
cd "$work/ref" || exit 2
count=0
masked=0
while IFS= read -r -d '' f; do
    count=$((count + 1))
    if [ ! -e "$work/new/$f" ]; then
        echo "missing in new: $f"
        status=1
    elif ! cmp -s "$f" "$work/new/$f"; then
        if grep -Iq . "$f" && cmp -s <(mask <"$f") <(mask <"$work/new/$f"); then
            masked=$((masked + 1))
        elif [[ $f == *.nc ]] && command -v ncdump >/dev/null &&
            cmp -s <(ncdump "$f" | mask) <(ncdump "$work/new/$f" | mask); then
            # A netCDF file's history attribute holds the time of the run.
            masked=$((masked + 1))
        else
            echo "differs: $f"
            status=1
        fi
    fi
done < <(find . -type f -print0 | sort -z)
cd "$work/new" || exit 2
while IFS= read -r -d '' f; do
    [ -e "$work/ref/$f" ] || { echo "only in new: $f"; status=1; }
done < <(find . -type f -print0)
echo "$count files compared in $work ($masked equal once times and part names are masked):" \
    "$([ $status = 0 ] && echo identical || echo DIFFERENT)"
exit $status
