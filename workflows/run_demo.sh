#!/usr/bin/env bash
# Runs the many-scenes workflow on small demo scenes of known reflectance,
# as CI does, and checks what it gives:
#   - locally (snakemake --cores 4 --keep-going), and
#   - through the Slurm profile with the stand-in sbatch/squeue/sacct/scancel
#     of workflows/tests/fake-slurm, which kills the job of scene <d e> as a
#     scheduler would.
# Each scene is made at its own geometry, none on a 2-degree or 10-degree
# grid, one with a blank and shell characters in its file name, one taking
# its geometry from the cube's metadata; three more cannot be corrected (a
# corrupt cube, a missing one, a mistyped geometry).  Every corrected scene
# must match its truth within 1e-4 (korvex-demo's report), the others (and,
# on the stand-in, the killed one) must fail alone, and the summary table
# must say so.
#
#   workflows/run_demo.sh [BUILD_DIR] [WORK_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:-$here/../build}" && pwd)
WORK=${2:-$(mktemp -d "${TMPDIR:-/tmp}/korvex-workflow-XXXXXX")}
mkdir -p "$WORK"
cd "$WORK"
export PATH="$BUILD:$PATH"
grid="aod=0.05,0.2 h2o=1,3 wl_step=20"
tol=1e-4

# scene  file  sza vza raa (as made, and as listed unless "meta")
scenes=(
    "a|scene_a.tif|35|5|120"
    "b|scene_b.tif|30.4|5.2|118"
    "c|scene_c.tif|45|0|90"
    "d e|scene d \$(touch pwned).tif|52.7|12.5|33"
    "meta|scene_meta.tif|38.2|7.5|161"
)
printf 'scene\tinput\tsza\tvza\traa\taltitude\tdoy\n' > scenes.tsv
for entry in "${scenes[@]}"; do
    IFS='|' read -r name file sza vza raa <<< "$entry"
    rm -f "$file" "$file.mervane.json"
    korvex-demo operation=create output="$file" rows=16 cols=16 \
        sza="$sza" vza="$vza" raa="$raa" altitude=1000 doy=180 $grid > /dev/null
    if [ "$name" = meta ]; then  # korvex-demo records the geometry in the metadata
        printf '%s\t%s\t\t\t\t1000\t180\n' "$name" "$file" >> scenes.tsv
    else
        printf '%s\t%s\t%s\t%s\t%s\t1000\t180\n' "$name" "$file" "$sza" "$vza" "$raa" >> scenes.tsv
    fi
done
# Scenes that must fail alone: a cube cut short in transfer, a cube that
# is not there, a geometry that is not a number.
head -c 30000 scene_a.tif > corrupt.tif
cp scene_a.tif.mervane.json corrupt.tif.mervane.json
printf 'bad\tcorrupt.tif\t35\t5\t120\t1000\t180\n' >> scenes.tsv
printf 'gone\tno such cube.tif\t35\t5\t120\t1000\t180\n' >> scenes.tsv
printf 'typo\tscene_a.tif\t3O\t5\t120\t1000\t180\n' >> scenes.tsv
failing=(bad gone typo)

fail() { echo "workflow demo: $*" >&2; exit 1; }

# Faults of the table itself stop the workflow before anything runs, with
# the table's name and line.
header='scene\tinput\tsza\tvza\traa\taltitude\tdoy\n'
while IFS='|' read -r table expected; do
    printf "$table" > cases.tsv
    if msg=$(snakemake -s "$here/Snakefile" -n --cores 1 --config scenes=cases.tsv 2>&1); then
        fail "table <$table> was accepted"
    fi
    [[ $msg == *"$expected"* ]] || fail "table <$table>: no message <$expected> in: $msg"
done <<TABLES
name\tinput\na\tscene_a.tif\n|<cases.tsv> lacks the column(s) scene
${header}a\tscene_a.tif\nb\tscene_b.tif\na\tscene_c.tif\n|<cases.tsv> line 4: the scene name <a> is used twice (first on line 2)
${header}../up\tscene_a.tif\n|<cases.tsv> line 2: the scene name <../up> cannot name a file
${header}|The scene table <cases.tsv> lists no scene
TABLES

# check OUTDIR FAILED...: every scene not named FAILED is done and matches
# its truth, every scene named is failed in the summary.
check() {
    local out=$1; shift
    local failed=" $* " entry name file status
    [ -f "$out/summary.tsv" ] || fail "no summary table $out/summary.tsv"
    for entry in "${scenes[@]}" "${failing[@]}"; do
        IFS='|' read -r name file _ <<< "$entry"
        status=$(awk -F'\t' -v s="$name" '$1 == s { print $2 }' "$out/summary.tsv")
        if [[ $failed == *" $name "* ]]; then
            [ "$status" = failed ] || fail "scene <$name> is '$status' in $out/summary.tsv, not failed"
            [ ! -e "$out/$name.tif" ] || fail "failed scene <$name> left $out/$name.tif"
            continue
        fi
        [ "$status" = done ] || fail "scene <$name> is '$status' in $out/summary.tsv, not done"
        err=$(korvex-demo operation=report input="$out/$name.tif" |
              awk '/^Largest absolute error/ { print $NF }')
        awk -v e="$err" -v t="$tol" 'BEGIN { exit !(e != "" && e + 0 <= t + 0) }' ||
            fail "scene <$name>: largest error ${err:-?} against its truth, above $tol"
        echo "  $name: largest error $err against its truth"
    done
    [ ! -e pwned ] || fail "a file name reached a shell"
}

run() {  # run LABEL SNAKEMAKE-ARGS...: the workflow must end with an error
    echo "workflow demo: $1"; shift
    if snakemake -s "$here/Snakefile" --quiet "$@"; then
        fail "snakemake reported success although a scene failed"
    fi
}

run "local run, 4 cores" --cores 4 --keep-going \
    --config scenes=scenes.tsv outdir=out lut_options="$grid" threads_per_scene=1
check out "${failing[@]}"
while IFS='|' read -r name expected; do
    grep -q -F "$expected" "out/status/$name.failed" || fail "scene <$name> failed without the reason <$expected>"
done <<REASONS
bad|<corrupt.tif>: ERROR: Cannot read band
gone|scenes.tsv line 8: the input cube <no such cube.tif> does not exist
typo|scenes.tsv line 9: sza <3O> is not a number
REASONS

# The Slurm profile as the README gives it, on the stand-in scheduler.
# The job names of scenes with a blank carry a hash of the name.
export FAKE_SLURM_DIR="$WORK/fake-slurm"
export FAKE_SLURM_DROP="korvex-correct-d_e-$(printf '%s' 'correct-d e' | sha1sum | cut -c1-8)"
rm -rf "$FAKE_SLURM_DIR"
PATH="$here/tests/fake-slurm:$PATH" run "Slurm profile on the stand-in scheduler, job of scene <d e> killed" \
    --profile "$here/profiles/slurm" \
    --config scenes=scenes.tsv outdir=out-slurm lut_options="$grid" threads_per_scene=3
check out-slurm "d e" "${failing[@]}"
grep -q -F "CANCELLED DUE TO TIME LIMIT" <(awk -F'\t' '$1 == "d e"' out-slurm/summary.tsv) ||
    fail "the summary does not give the scheduler's reason for the killed job"
grep -q -- "--cpus-per-task=3 " "$FAKE_SLURM_DIR/sbatch.calls" || fail "jobs did not get threads_per_scene"
grep -q -- "--output=out-slurm/logs/slurm/correct-a-%j.out" "$FAKE_SLURM_DIR/sbatch.calls" ||
    fail "Slurm logs are not under outdir"
grep -q -- "--mem=257M" "$FAKE_SLURM_DIR/sbatch.calls" || fail "jobs did not get the memory sized from the cube"

# Ctrl-C on the Slurm profile cancels the submitted jobs (scancel) and the
# summary says why their scenes failed.  korvex is slowed down so that the
# jobs are still running; SIGINT is restored for the background snakemake.
echo "workflow demo: Slurm profile on the stand-in scheduler, Ctrl-C while the jobs run"
export FAKE_SLURM_DIR="$WORK/fake-slurm-cancel" FAKE_SLURM_DROP=
rm -rf "$FAKE_SLURM_DIR"
printf '#!/bin/sh\nsleep 60\nexec korvex "$@"\n' > slow-korvex && chmod +x slow-korvex
PATH="$here/tests/fake-slurm:$PATH" python3 -c \
    'import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execvp(sys.argv[1], sys.argv[1:])' \
    snakemake -s "$here/Snakefile" --quiet --profile "$here/profiles/slurm" \
    --config scenes=scenes.tsv outdir=out-cancel korvex="$WORK/slow-korvex" > cancel.log 2>&1 &
pid=$!
for _ in $(seq 60); do
    [ "$(grep -l RUNNING "$FAKE_SLURM_DIR"/*.state 2> /dev/null | wc -l)" -ge 5 ] && break
    sleep 0.5
done
sleep 1
kill -INT $pid
for _ in $(seq 60); do kill -0 $pid 2> /dev/null || break; sleep 0.5; done
kill -0 $pid 2> /dev/null && fail "snakemake still runs 30 s after Ctrl-C"
wait $pid && fail "snakemake reported success after Ctrl-C"
grep -l -x -E 'PENDING|RUNNING' "$FAKE_SLURM_DIR"/*.state && fail "jobs left running after Ctrl-C"
# A job cancelled before korvex started has only the scheduler's word.
grep -q -E "korvex was stopped by SIGTERM|JOB [0-9]+ CANCELLED" <(awk -F'\t' '$1 == "a"' out-cancel/summary.tsv) ||
    fail "the summary does not say that scene a was stopped"
echo "workflow demo: passed in $WORK"
