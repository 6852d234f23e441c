// Per-pixel view zenith: the scene state at a few view zeniths, interpolated.
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "correction/view_angle.h"
#include "lut/lut.h"

TEST(ViewAngle, PixelsOffTheSceneViewZenithInvertToTheTruth)
{
    // Scene LUT at nadir; pixels seen at zeniths between the table's nodes.
    // Their radiance comes from the radiative transfer run at their own
    // zenith; the table of five nodes over 0-40 deg brings the inversion back
    // to the truth.
    const float wl[3] = {0.47f, 0.66f, 0.86f};
    const float aod = 0.2f, h2o = 2.0f;
    LutConfig cfg{};
    cfg.wl = wl;
    cfg.n_wl = 3;
    cfg.aod = &aod;
    cfg.n_aod = 1;
    cfg.h2o = &h2o;
    cfg.n_h2o = 1;
    cfg.sza = 40.0f;
    cfg.vza = 0.0f;
    cfg.raa = 60.0f;
    cfg.altitude_km = 1000.0f;
    cfg.atmosphere = 2;
    cfg.aerosol = 1;
    auto lut_at = [&](float vza, std::vector<float>& R, std::vector<float>& Td,
                      std::vector<float>& Tu, std::vector<float>& S) {
        LutConfig c = cfg;
        c.vza = vza;
        R.assign(3, 0.0f);
        Td = Tu = S = R;
        LutArrays a{};
        a.R_atm = R.data();
        a.T_down = Td.data();
        a.T_up = Tu.data();
        a.s_alb = S.data();
        ASSERT_EQ(korvex_compute_lut(&c, &a), 0);
    };
    std::vector<float> R0, Td0, Tu0, S0;
    lut_at(0.0f, R0, Td0, Tu0, S0);
    ViewTable table;
    ASSERT_EQ(view_table_build(&cfg, aod, h2o, 5.0f, 40.0f, 5, &table), 0);
    ASSERT_EQ(table.vza.size(), 5u);
    EXPECT_EQ(table.vza.front(), 0.0f);  // the scene's own zenith is in the range
    EXPECT_EQ(table.vza.back(), 40.0f);
    const double rho = 0.2;
    double worst_plain = 0.0, worst_view = 0.0;
    for (float vza : {13.7f, 27.0f, 36.2f}) {
        std::vector<float> R, Td, Tu, S;
        lut_at(vza, R, Td, Tu, S);
        for (int w = 0; w < 3; ++w) {
            const float toa = static_cast<float>(R[w] + Td[w] * Tu[w] * rho / (1.0 - S[w] * rho));
            float Rv = R0[w], Tuv = Tu0[w];
            std::vector<float> Rn(5), Tn(5);
            for (int k = 0; k < 5; ++k) {
                Rn[k] = table.R_atm[k * 3 + w];
                Tn[k] = table.T_up[k * 3 + w];
            }
            view_adjust(table.vza.data(), Rn.data(), Tn.data(), 5, 0.0f, vza, &Rv, &Tuv);
            const double plain = korvex_invert(toa, R0[w], Td0[w], Tu0[w], S0[w]);
            const double own = korvex_invert(toa, Rv, Td0[w], Tuv, S0[w]);
            worst_plain = std::max(worst_plain, std::fabs(plain - rho));
            worst_view = std::max(worst_view, std::fabs(own - rho));
            EXPECT_NEAR(own, rho, 2e-3) << vza << " deg, " << wl[w] << " um";
        }
    }
    EXPECT_GT(worst_plain, 5.0 * worst_view) << worst_plain << " vs " << worst_view;
    // At the scene's own zenith nothing changes.
    float Rv = 0.1f, Tuv = 0.8f;
    const float nodes[2] = {0, 40}, Rn[2] = {0.1f, 0.2f}, Tn[2] = {0.9f, 0.7f};
    view_adjust(nodes, Rn, Tn, 2, 0.0f, 0.0f, &Rv, &Tuv);
    EXPECT_EQ(Rv, 0.1f);
    EXPECT_EQ(Tuv, 0.8f);
    view_adjust(nodes, Rn, Tn, 2, 0.0f, std::nanf(""), &Rv, &Tuv);
    EXPECT_EQ(Rv, 0.1f);
}
