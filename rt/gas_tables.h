// Built-in gas absorption data: band-model coefficients of seven gases on
// 6 blocks x 256 bands of 10 cm-1 (a0..a7 per band), the water-vapour
// continuum and the ozone visible/ultraviolet coefficients.
// The arrays are generated at build time by scripts/gen_tables.py from data/sixs.
#pragma once

extern const float gas_acr_wava[6][256][8];
extern const float gas_acr_dica[6][256][8];
extern const float gas_acr_oxyg[6][256][8];
extern const float gas_acr_ozon[6][256][8];
extern const float gas_acr_niox[6][256][8];
extern const float gas_acr_meth[6][256][8];
extern const float gas_acr_moca[6][256][8];

// Water-vapour continuum, 2350..3050 cm-1 every 50 cm-1 (per g/cm2).
extern const float gas_cch2o[15];
// Ozone coefficients (per cm-atm): 13000..23400 cm-1 every 200 cm-1,
// three zero entries, then 27500 cm-1 upward every 500 cm-1.
extern const float gas_co3_ozon[102];
