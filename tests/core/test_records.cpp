// The helpers every layer shares.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/records.h"

TEST(InterpClamped, PiecewiseLinearClampedToTheEnds)
{
    const float grid[] = {1.0f, 2.0f, 4.0f};
    const float vals[] = {1.0f, 3.0f, 7.0f};
    struct {
        int n;
        float x;
        // With n = 3, x = 3 lies halfway between 2 and 4, giving 3 + 0.5 * (7 - 3) = 5. With n =
        // 2, x = 2.5 clamps to 3, ignoring the third point; n = 0 gives 0.
        float want;
    } cases[] = {
        {2, 1.5f, 2.0f}, {2, 0.5f, 1.0f}, {2, 2.5f, 3.0f}, {3, 3.0f, 5.0f}, {3, 4.0f, 7.0f},
        {3, 2.0f, 3.0f}, {1, 9.0f, 1.0f}, {1, 0.0f, 1.0f}, {0, 1.5f, 0.0f},
    };
    for (auto& c : cases)
        EXPECT_FLOAT_EQ(interp_clamped(grid, vals, c.n, c.x), c.want) << c.n << " " << c.x;
    // NaN must come through, not be clamped to an end value.
    EXPECT_TRUE(std::isnan(interp_clamped(grid, vals, 3, std::numeric_limits<float>::quiet_NaN())));
}
