#!/usr/bin/env python3
"""Writes the continuum coefficient tables korvex uses as plain text, from the
two netCDF files in data/continuum/.

Usage: extract_continua.py DATA_CONTINUUM_DIR

Needs the GDAL Python bindings (python3-gdal), which read both the
netCDF-3 file of MT_CKD_H2O 4.3 and the netCDF-4 file of MT_CKD 3.5.  The
build reads only the text tables this writes, so it needs no netCDF
library; run this again only when a netCDF file changes.  Every value is
written with 17 significant digits, so the text holds the file's doubles
exactly.
"""
import os
import sys

from osgeo import gdal


def read(path):
    ds = gdal.OpenEx(path, gdal.OF_MULTIDIM_RASTER)
    if ds is None:
        sys.exit("extract_continua.py: cannot open " + path)
    root = ds.GetRootGroup()
    out = {}
    for name in root.GetMDArrayNames():
        a = root.OpenMDArray(name)
        attrs = {x.GetName(): x.Read() for x in a.GetAttributes()}
        out[name] = (list(a.ReadAsArray().ravel()), attrs)
    return out


def write(path, header, columns):
    with open(path, "w", encoding="ascii", newline="\n") as f:
        for h in header:
            f.write("# " + h + "\n")
        n = len(columns[0][1])
        f.write(",".join(c[0] for c in columns) + "\n")
        for i in range(n):
            f.write(",".join("%.17g" % c[1][i] for c in columns) + "\n")


def grid(attrs, n):
    lo = float(attrs["wavenumber_lower_bound"])
    d = float(attrs["wavenumber_resolution"])
    return [lo + d * i for i in range(n)]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    d = sys.argv[1]
    h2o = read(os.path.join(d, "absco-ref_wv-mt-ckd.nc"))
    write(os.path.join(d, "mt_ckd_4.3_h2o.csv"),
          ["MT_CKD_H2O 4.3 (AER), from absco-ref_wv-mt-ckd.nc: self and foreign continuum",
           "coefficients at 296 K and 1013 hPa, cm2 molecule-1 (cm-1)-1, and the self",
           "continuum's temperature exponent.  Copyright AER, see README.md."],
          [("nu", h2o["wavenumbers"][0]), ("self", h2o["self_absco_ref"][0]),
           ("foreign", h2o["for_absco_ref"][0]), ("self_texp", h2o["self_texp"][0])])
    o2 = read(os.path.join(d, "mt-ckd_3.5_continua.nc"))
    for name, what in (("o2_inf1", "O2 1.27 um collision band, air (Mate et al. 1999)"),
                       ("o2_inf3", "O2 A-band collision-induced absorption, O2-air"),
                       ("xn2", "N2 collision band, first overtone (2.16 um)")):
        v, attrs = o2[name]
        write(os.path.join(d, "mt_ckd_3.5_%s.csv" % name),
              ["MT_CKD 3.5 (AER), variable %s of mt-ckd_3.5_continua.nc: %s." % (name, what),
               "Copyright AER, see README.md."],
              [("nu", grid(attrs, len(v))), (name, v)])


if __name__ == "__main__":
    main()
