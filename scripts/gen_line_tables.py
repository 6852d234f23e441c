#!/usr/bin/env python3
"""Writes the built-in line tables (molecules, isotopologues, partition sums,
lines) as C++ from HITRAN files.

Usage: gen_line_tables.py OUT.cpp ISOTOPOLOGUES.txt TIPS.txt LINES.par...

Every .par file given is read (160-character HITRAN records); its molecule
must be one of HITRAN 1..7, whose mixing ratio is set below.  Adding a
molecule is adding its file to data/hitran.  The output is a pure function
of the inputs, so rebuilds are reproducible.
"""
import os
import sys

from codegen import rows, write_if_changed

# HITRAN molecule: name, volume mixing ratio in the model (None: from the
# profile's density), nominal mixing ratio used only for the strength cut.
# O2 0.2095 (dry air); CO 0.1 ppmv, which over the 2.15e25 cm-2 air column
# gives 2.2e18 cm-2, the typical background total CO column (1.5-2.5e18);
# CO2, N2O and CH4 as the band model takes them.
MOLECULES = {
    1: ("H2O", None, 1e-2),
    2: ("CO2", 3.3e-4, 3.3e-4),
    3: ("O3", None, 1e-6),
    4: ("N2O", 3.1e-7, 3.1e-7),
    5: ("CO", 1e-7, 1e-7),
    6: ("CH4", 1.72e-6, 1.72e-6),
    7: ("O2", 0.2095, 0.2095),
}

# Vertical air column at 1013.25 hPa (molecules cm-2).
AIR_COLUMN = 2.15e25
# A line is kept when its vertical-column integrated optical depth
# S(296 K) * vmr * AIR_COLUMN reaches TAU_CUT (cm-1).  A dropped line
# changes the mean optical depth of a 1 cm-1 wide band by less than 1e-5;
# the sum of all dropped lines is written in the output.
TAU_CUT = 1e-5
# Temperatures kept from the partition-sum tables (K).
T_MIN, T_MAX = 60.0, 500.0


def fail(msg):
    sys.exit("gen_line_tables.py: " + msg)


def read_isotopologues(path):
    iso = {}
    with open(path, encoding="ascii") as f:
        for n, line in enumerate(f, 1):
            if line.startswith("#") or not line.strip():
                continue
            s = line.split()
            try:
                mol, local, mass = int(s[0]), int(s[1]), float(s[4])
            except (IndexError, ValueError):
                fail(f"{path}:{n}: unreadable isotopologue row")
            iso[(mol, local)] = mass
    return iso


def read_tips(path):
    tables = {}
    key = None
    with open(path, encoding="ascii") as f:
        for n, line in enumerate(f, 1):
            s = line.split()
            if not s:
                continue
            if line.startswith("#"):
                if len(s) == 4:
                    try:
                        key = (int(s[1]), int(s[2]))
                        tables[key] = []
                    except ValueError:
                        key = None
                continue
            if key is None:
                fail(f"{path}:{n}: values before the first block header")
            try:
                tables[key].append((float(s[0]), float(s[1])))
            except (IndexError, ValueError):
                fail(f"{path}:{n}: unreadable row")
    return tables


def lagrange4(tq, t):
    """Four-point Lagrange interpolation in a (T, Q) table."""
    i = 0
    while i + 1 < len(tq) and tq[i + 1][0] < t:
        i += 1
    i0 = min(max(i - 1, 0), len(tq) - 4)
    pts = tq[i0:i0 + 4]
    q = 0.0
    for j, (tj, qj) in enumerate(pts):
        w = 1.0
        for k, (tk, _) in enumerate(pts):
            if k != j:
                w *= (t - tk) / (tj - tk)
        q += w * qj
    return q


def iso_number(c):
    if c.isdigit():
        return 10 if c == "0" else int(c)
    if c == "A":
        return 11
    if c == "B":
        return 12
    return None


def read_par(path):
    lines = []
    with open(path, encoding="ascii", errors="replace") as f:
        for n, rec in enumerate(f, 1):
            rec = rec.rstrip("\r\n")
            if not rec.strip():
                continue
            if len(rec) < 67:
                fail(f"{path}:{n}: record of {len(rec)} characters, expected 160")
            try:
                mol = int(rec[0:2])
                iso = iso_number(rec[2])
                nu = float(rec[3:15])
                s = float(rec[15:25])
                g_air = float(rec[35:40])
                g_self = float(rec[40:45])
                el = float(rec[45:55])
                n_air = float(rec[55:59])
                d_air = float(rec[59:67])
            except ValueError:
                fail(f"{path}:{n}: unreadable field in {rec[:67]!r}")
            if iso is None:
                fail(f"{path}:{n}: unknown isotopologue code {rec[2]!r}")
            lines.append((nu, mol, iso, s, g_air, g_self, el, n_air, d_air))
    return lines


def g(v):
    """Shortest round-trip literal of a float32 field (all HITRAN fields
    have at most 5 significant digits; 9 keep any value)."""
    t = f"{v:.9g}"
    if "." not in t and "e" not in t and "inf" not in t and "nan" not in t:
        t += ".0"
    return t + "f"


def main():
    if len(sys.argv) < 4:
        fail("usage: gen_line_tables.py OUT.cpp ISOTOPOLOGUES.txt TIPS.txt LINES.par...")
    out, iso_path, tips_path, pars = sys.argv[1], sys.argv[2], sys.argv[3], sorted(sys.argv[4:])
    masses = read_isotopologues(iso_path)
    tips = read_tips(tips_path)

    all_lines, file_of = [], {}
    for p in pars:
        got = read_par(p)
        for ln in got:
            file_of.setdefault(ln[1], os.path.basename(p))
        all_lines.extend(got)
    kept, dropped_tau, dropped_n = [], {}, {}
    for ln in all_lines:
        mol = ln[1]
        if mol not in MOLECULES:
            fail(f"molecule {mol} has no mixing ratio in gen_line_tables.py")
        tau = ln[3] * MOLECULES[mol][2] * AIR_COLUMN
        if tau >= TAU_CUT:
            kept.append(ln)
        else:
            dropped_tau[mol] = dropped_tau.get(mol, 0.0) + tau
            dropped_n[mol] = dropped_n.get(mol, 0) + 1
    kept.sort(key=lambda ln: (ln[0], ln[1], ln[2]))

    isos = sorted({(ln[1], ln[2]) for ln in kept})
    mols = sorted({m for m, _ in isos})
    iso_index = {k: i for i, k in enumerate(isos)}
    q_t, q_v, iso_rows = [], [], []
    for (mol, local) in isos:
        if (mol, local) not in masses:
            fail(f"isotopologue {mol} {local} missing from {os.path.basename(iso_path)}")
        if (mol, local) not in tips:
            fail(f"isotopologue {mol} {local} missing from {os.path.basename(tips_path)}")
        table = [r for r in tips[(mol, local)] if T_MIN - 30.0 <= r[0] <= T_MAX + 30.0]
        if len(table) < 4 or table[0][0] > T_MIN or table[-1][0] < T_MAX:
            fail(f"partition sums of {mol} {local} do not cover {T_MIN}-{T_MAX} K")
        first = len(q_t)
        q_t.extend(r[0] for r in table)
        q_v.extend(r[1] for r in table)
        iso_rows.append((mol, local, masses[(mol, local)], lagrange4(table, 296.0), first, len(table)))

    o = []
    o.append("// HITRAN line tables.  Generated at build time by scripts/gen_line_tables.py")
    o.append("// from " + ", ".join(os.path.basename(p) for p in pars) + "; do not edit.")
    o.append(f"// Lines kept: S(296 K) * vmr * {AIR_COLUMN:g} cm-2 >= {TAU_CUT:g} cm-1 ({len(kept)} of {len(all_lines)}).")
    for mol in sorted(dropped_n):
        o.append(f"// Dropped for molecule {mol}: {dropped_n[mol]} lines, summed vertical depth "
                 f"{dropped_tau[mol]:.3g} cm-1.")
    o.append('#include "rt/line_tables.h"')
    o.append("")
    names = ", ".join(MOLECULES[m][0] for m in mols)
    o.append(f'extern const char* const line_data_description = "HITRAN 2012 lines of {names} '
             f'({len(kept)} lines, S*column >= {TAU_CUT:g} cm-1), TIPS-2021 partition sums";')
    o.append(f"extern const int32_t line_molecule_count = {len(mols)};")
    o.append(f"extern const LineMolecule line_molecules[{len(mols)}] = {{")
    for m in mols:
        name, vmr, _ = MOLECULES[m]
        o.append(f'    {{{m}, "{name}", {repr(vmr) if vmr is not None else "-1.0"}}},')
    o.append("};")
    o.append(f"extern const LineBuiltinFile line_builtin_files[{len(mols)}] = {{")
    for m in mols:
        o.append(f'    {{{m}, "{file_of[m]}", {dropped_n.get(m, 0)}}},')
    o.append("};")
    o.append(f"extern const int32_t line_isotopologue_count = {len(isos)};")
    o.append(f"extern const LineIsotopologue line_isotopologues[{len(isos)}] = {{")
    for r in iso_rows:
        o.append(f"    {{{r[0]}, {r[1]}, {r[2]!r}, {r[3]!r}, {r[4]}, {r[5]}}},")
    o.append("};")
    o.append(f"extern const double line_q_temperature[{len(q_t)}] = {{")
    o += rows([repr(v) for v in q_t], 8)
    o.append("};")
    o.append(f"extern const double line_q_value[{len(q_v)}] = {{")
    o += rows([repr(v) for v in q_v], 6)
    o.append("};")
    o.append(f"extern const int32_t line_count = {len(kept)};")
    o.append(f"extern const LineRecord line_records[{len(kept)}] = {{")
    for ln in kept:
        nu, mol, iso, s, ga, gs, el, na, da = ln
        o.append(f"    {{{nu!r}, {g(s)}, {g(ga)}, {g(gs)}, {g(el)}, {g(na)}, {g(da)}, {iso_index[(mol, iso)]}}},")
    o.append("};")

    # Every isotopologue with a partition-sum table, for line lists read at
    # run time (any molecule 1..7, whatever the built-in files hold).
    t_t, t_v, t_rows = [], [], []
    for (mol, local) in sorted(tips):
        if (mol, local) not in masses:
            continue
        table = [r for r in tips[(mol, local)] if T_MIN - 30.0 <= r[0] <= T_MAX + 30.0]
        if len(table) < 4 or table[0][0] > T_MIN or table[-1][0] < T_MAX:
            continue
        first = len(t_t)
        t_t.extend(r[0] for r in table)
        t_v.extend(r[1] for r in table)
        t_rows.append((mol, local, masses[(mol, local)], lagrange4(table, 296.0), first, len(table)))
    o.append(f"extern const int32_t line_tips_count = {len(t_rows)};")
    o.append(f"extern const LineIsotopologue line_tips_isotopologues[{len(t_rows)}] = {{")
    for r in t_rows:
        o.append(f"    {{{r[0]}, {r[1]}, {r[2]!r}, {r[3]!r}, {r[4]}, {r[5]}}},")
    o.append("};")
    o.append(f"extern const double line_tips_q_temperature[{len(t_t)}] = {{")
    o += rows([repr(v) for v in t_t], 8)
    o.append("};")
    o.append(f"extern const double line_tips_q_value[{len(t_v)}] = {{")
    o += rows([repr(v) for v in t_v], 6)
    o.append("};")
    write_if_changed(out, "\n".join(o) + "\n")


if __name__ == "__main__":
    main()
