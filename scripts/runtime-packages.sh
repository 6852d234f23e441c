#!/usr/bin/env bash
# Prints the Debian packages that hold the shared libraries korvex's
# installed programs and its raster module load directly, one a line: the
# run-time packages of a container image (apt brings their own
# dependencies).  Stops with an error when a library is not found or no
# package holds it, or when a development package would be needed.
#
#   scripts/runtime-packages.sh PREFIX     (PREFIX/bin and PREFIX/lib/korvex)
set -euo pipefail
prefix=${1:?usage: runtime-packages.sh PREFIX}
files=()
for f in "$prefix"/bin/* "$prefix"/lib/korvex/*.so; do
    [ -f "$f" ] && head -c 4 "$f" | grep -q $'\x7fELF' && files+=("$f")
done
[ ${#files[@]} -gt 0 ] || { echo "runtime-packages.sh: no programs under <$prefix>" >&2; exit 1; }
declare -A packages=()
for f in "${files[@]}"; do
    resolved=$(ldd "$f")
    for lib in $(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        # "libz.so.1 => /lib/.../libz.so.1 (0x...)", or the loader by its path alone
        path=$(awk -v l="$lib" '($1 == l && $2 == "=>") { print $3 }
                                 ($1 ~ "/" l "$") { print $1 }' <<< "$resolved" | head -n 1)
        [ -n "$path" ] && [ "$path" != "not" ] ||
            { echo "runtime-packages.sh: <$f> needs $lib, which is not found" >&2; exit 1; }
        pkg=""
        # dpkg knows a library by the path it shipped it at, /usr/lib or /lib.
        for p in "$path" "$(readlink -f "$path")" "/usr${path#/usr}" "${path#/usr}"; do
            pkg=$(dpkg -S "$p" 2>/dev/null | head -n 1 | cut -d: -f1) && [ -n "$pkg" ] && break
        done
        [ -n "$pkg" ] || { echo "runtime-packages.sh: no Debian package holds <$path> ($lib of <$f>)" >&2; exit 1; }
        case $pkg in *-dev) echo "runtime-packages.sh: $lib of <$f> comes from the development package $pkg" >&2; exit 1 ;; esac
        packages[$pkg]=1
    done
done
printf '%s\n' "${!packages[@]}" | sort
