// Built-in continuum tables, generated from data/continuum and data/cia:
// the MT_CKD_H2O 4.3 water-vapour continuum, the MT_CKD 3.5 O2 and N2
// collision bands and the HITRAN O2-O2 collision-induced absorption sets.
#pragma once

#include <cstdint>

// Values on the uniform grid nu0 + step * i (cm-1), i = 0 .. n - 1.
struct ContinuumTable {
    double nu0;
    double step;
    int32_t n;
    const float* v;
};

// MT_CKD_H2O 4.3 at 296 K and 1013 hPa: self and foreign coefficients
// (cm2 molecule-1 (cm-1)-1) and the self continuum's temperature exponent.
extern const ContinuumTable mt_ckd_h2o_self;
extern const ContinuumTable mt_ckd_h2o_foreign;
extern const ContinuumTable mt_ckd_h2o_self_texp;
// MT_CKD 3.5: o2_inf1 (1.27 um band, air), o2_inf3 (A band, O2-air) and xn2
// (N2 first overtone, 2.16 um), in MT_CKD's units.
extern const ContinuumTable mt_ckd_o2_inf1;
extern const ContinuumTable mt_ckd_o2_inf3;
extern const ContinuumTable mt_ckd_n2_overtone;

// One HITRAN O2-O2 set at temperature t (K); values in cia_table_unit
// cm5 molecule-2, the visible sets' spurious ranges already zero.
struct CiaSet {
    ContinuumTable table;
    double t;
};
extern const CiaSet cia_o2o2_sets[];
extern const int cia_o2o2_set_count;
extern const double cia_table_unit;
