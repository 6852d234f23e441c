#!/usr/bin/env python3
"""Writes a synthetic HITRAN line list for the line benches.

Usage: synthetic_lines.py OUT.par [N] [SEED]

N lines (default 100000) of water vapour across 4000-27000 cm-1
(0.37-2.5 um), 160-character records.  Nine in ten lie in the water bands
(0.72, 0.82, 0.94, 1.13, 1.38, 1.87 and 2.7 um wings), one in ten anywhere;
intensities are log-uniform from just above the strength cut of the line
code to saturating lines, half widths, temperature exponents, shifts and
lower-state energies in the ranges of the real catalogue.  The list is a
pure function of N and SEED.
"""
import random
import sys

# (centre cm-1, standard deviation cm-1, share of the banded lines)
BANDS = [
    (13900.0, 350.0, 0.08),
    (12250.0, 350.0, 0.10),
    (10650.0, 450.0, 0.16),
    (8800.0, 450.0, 0.18),
    (7250.0, 500.0, 0.22),
    (5350.0, 450.0, 0.18),
    (4150.0, 250.0, 0.08),
]
NU_MIN, NU_MAX = 4000.0, 27000.0


def record(nu, s, g_air, g_self, el, n_air, delta, iso):
    # (I2,I1,F12.6,E10.3,E10.3,F5.4,F5.3,F10.4,F4.2,F8.6, quanta ...)
    ga = f"{g_air:5.4f}"[1:] if g_air < 1 else f"{g_air:5.3f}"
    d = f"{delta:8.6f}".replace("-0.", "-.")
    head = (f" 1{iso}{nu:12.6f}{s:10.3E} 1.000E+00{ga:>5}{g_self:5.3f}{el:10.4f}"
            f"{n_air:4.2f}{d:>8}")
    return head + " " * (160 - len(head))


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: synthetic_lines.py OUT.par [N] [SEED]")
    out = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 1)
    lines = []
    while len(lines) < n:
        if rng.random() < 0.9:
            r, acc = rng.random(), 0.0
            for c, sd, share in BANDS:
                acc += share
                if r <= acc:
                    break
            nu = rng.gauss(c, sd)
        else:
            nu = rng.uniform(NU_MIN, NU_MAX)
        if not NU_MIN <= nu <= NU_MAX:
            continue
        # H2O's strength cut is 4.7e-26 (1e-5 cm-1 over 1 % of the column).
        s = 10.0 ** rng.uniform(-25.3, -20.5)
        iso = 1 if rng.random() < 0.9 else rng.choice((2, 3, 4))
        lines.append((nu, s, rng.uniform(0.02, 0.11), rng.uniform(0.15, 0.5),
                      rng.uniform(0.0, 3000.0), rng.uniform(0.3, 0.8),
                      rng.uniform(-0.025, 0.005), iso))
    lines.sort()
    with open(out, "w", encoding="ascii") as f:
        for ln in lines:
            f.write(record(*ln) + "\n")


if __name__ == "__main__":
    main()
