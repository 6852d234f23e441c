// The STAC item of a cube from documents it does not expect: keys of
// other types than mervane writes give an item without them, never an
// exception that ends the run after its outputs are committed.
#include <gtest/gtest.h>

#include "driver/stac.h"

using nlohmann::json;

TEST(StacItem, DocumentKeysOfAnotherTypeAreLeftOut)
{
    const json docs[] = {
        json::parse(R"({"wavelength_units": 5, "bands": {"wavelength": [500, 600]}})"),
        json::parse(R"({"wavelength_units": ["nm"], "bands": {"wavelength": [500, "x", null]}})"),
        json::parse(R"({"bands": [1, 2], "extended_metadata": {"acquisition": "2024-01-01"}})"),
        json::parse(R"({"extended_metadata": [], "provenance": 3})"),
    };
    for (const json& doc : docs) {
        SCOPED_TRACE(doc.dump());
        json item;
        ASSERT_NO_THROW(
            item = stac_item("out.tif", doc, nullptr, "reflectance", "2026-01-01T00:00:00Z"));
        EXPECT_EQ(item["properties"]["datetime"], "2026-01-01T00:00:00Z");
        const json& bands = item["assets"]["data"]["eo:bands"];
        if (doc.contains("bands") && doc["bands"].is_object()) {
            ASSERT_GE(bands.size(), 1u);
            // A unit that is not a text is taken as nanometres.
            EXPECT_DOUBLE_EQ(bands[0]["center_wavelength"].get<double>(), 0.5);
        } else {
            EXPECT_TRUE(bands.empty());
        }
    }
}
