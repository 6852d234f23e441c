#!/usr/bin/env bash
# Style and static checks of the tracked sources:
#  - clang-format: every tracked C++ file as .clang-format has it;
#  - clang-tidy: the C++ files a change touches, against the merge base
#    with BASE (default main), on the build's compile_commands.json; any
#    finding fails.  A file the change only formatted does not count.
#
#   scripts/check_style.sh [BUILD_DIR]      (BASE=<commit> to compare with another)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-${BUILD_DIR:-build}}
base=${BASE:-main}

git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror

if [ ! -f "$build/compile_commands.json" ]; then
    echo "check_style: no $build/compile_commands.json; build first" >&2
    exit 1
fi
if ! from=$(git merge-base HEAD "$base" 2>/dev/null); then
    echo "check_style: no merge base with $base; clang-tidy skipped" >&2
    exit 0
fi
# Headers are checked through the sources that include them (.clang-tidy's
# HeaderFilterRegex); generated and test sources are left to the compiler.
mapfile -t touched < <(git diff --name-only --diff-filter=AMR "$from" -- '*.cpp' |
                       grep -v -E '^(tests|fuzz|bench)/' || true)
# A file the change only formatted is not counted as touched.
changed=()
for f in "${touched[@]}"; do
    if git cat-file -e "$from:$f" 2>/dev/null &&
        git show "$from:$f" | clang-format --assume-filename="$f" | cmp -s - "$f"; then
        continue
    fi
    changed+=("$f")
done
[ ${#changed[@]} -eq 0 ] && exit 0
printf '%s\n' "${changed[@]}" |
    xargs -P "${TIDY_JOBS:-8}" -n 1 clang-tidy -p "$build" --quiet --warnings-as-errors='*'
