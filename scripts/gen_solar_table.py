#!/usr/bin/env python3
"""Writes the built-in TSIS-1 HSRS solar spectrum as a C++ table.

Usage: gen_solar_table.py SPECTRUM.txt OUT.cpp

The input has two columns, wavelength [nm] and irradiance [mW m-2 nm-1], on
a uniform 0.1 nm grid.  mW m-2 nm-1 equals W m-2 um-1, so the values are
kept as they are; wavelengths are written in um.  The output is a pure
function of the input (no dates, no paths), so rebuilds are reproducible.
"""
import sys

from codegen import rows, write_if_changed


def float_literal(v):
    """A float literal, always with a point or exponent before the suffix."""
    t = f"{v:.9g}"
    if "." not in t and "e" not in t:
        t += ".0"
    return t + "f"


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: gen_solar_table.py SPECTRUM.txt OUT.cpp")
    src, out = sys.argv[1], sys.argv[2]
    wl_nm, irr = [], []
    with open(src, encoding="ascii") as f:
        for n, line in enumerate(f, 1):
            s = line.split()
            if not s or s[0].startswith("#"):
                continue
            if len(s) != 2:
                sys.exit(f"{src}:{n}: expected two columns, found {len(s)}")
            try:
                w, e = float(s[0]), float(s[1])
            except ValueError:
                sys.exit(f"{src}:{n}: not a number: {line.strip()!r}")
            if not (e >= 0.0):
                sys.exit(f"{src}:{n}: negative or missing irradiance {e}")
            wl_nm.append(w)
            irr.append(e)
    if len(wl_nm) < 2:
        sys.exit(f"{src}: fewer than two samples")
    step = round((wl_nm[-1] - wl_nm[0]) / (len(wl_nm) - 1), 6)
    for i, w in enumerate(wl_nm):
        if abs(w - (wl_nm[0] + i * step)) > 1e-6:
            sys.exit(f"{src}: sample {i + 1} ({w} nm) is off the uniform {step} nm grid")

    per_um = round(1000.0 / step)
    first = round(wl_nm[0] / 1000.0 * per_um)
    if abs(per_um * step - 1000.0) > 1e-6 or abs(first / per_um * 1000.0 - wl_nm[0]) > 1e-6:
        sys.exit(f"{src}: the grid ({wl_nm[0]} nm + i * {step} nm) is not a whole fraction of 1 um")

    lines = [
        "// TSIS-1 Hybrid Solar Reference Spectrum v2 at 1 AU: irradiance in",
        "// W m-2 um-1 on a uniform wavelength grid.  Generated at build time by",
        "// scripts/gen_solar_table.py from data/solar; do not edit.",
        "#include <cstdint>",
        "",
        f"extern const int32_t tsis_table_count = {len(irr)};",
        "// Sample i lies at (first + i) / per_um um.",
        f"extern const int32_t tsis_table_per_um = {per_um};",
        f"extern const int32_t tsis_table_first = {first};",
        f"extern const float tsis_table_irradiance[{len(irr)}] = {{",
    ]
    lines += rows([float_literal(v) for v in irr])
    lines.append("};")
    write_if_changed(out, "\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
