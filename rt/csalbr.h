// Closed-form spherical albedo of a molecular atmosphere.
#pragma once

// Exponential integral E1 (polynomial for 0 < x <= 1).
float fintexp1(float x);
// Exponential integral E3.
float fintexp3(float x);
// Spherical albedo of a Rayleigh layer of optical depth tau.
void sixs_csalbr(float tau, float* albedo);
