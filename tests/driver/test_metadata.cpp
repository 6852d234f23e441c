// Metadata reader (through a stand-in tool printing fixed lines), the JSON
// overrides document and the derive call.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/metadata.h"
#include "host/host.h"
#include "support/kit.h"

namespace {

// Tests how the cube's metadata get in and out of the program: the key=value reader, the unit
// conversions, the JSON writers and the derive call. Shell scripts written into a scratch
// directory take the place of the external tool; they record their arguments in a file, and the
// tests read that file back to see what was passed. The directory is static and shared by the
// tests of a suite, so each call of fake_tool replaces the previous script and its lines. Cases
// that end the process run as death tests in a child.
class MetadataReader : public ::testing::Test {
  protected:
    // Static because the suite's set-up runs before a fixture object exists.
    static void SetUpTestSuite() { dir_ = kit::scratch_dir("meta"); }
    static void TearDownTestSuite() { kit::remove_tree(dir_); }
    static std::string dir_;

    // A stand-in tool that records its arguments and prints `lines`.
    std::string fake_tool(const std::string& lines)
    {
        // The lines go through a file and cat, not into the script text, so the shell does not
        // interpret backslashes or quotes in them.
        kit::write_file(dir_ + "/lines.txt", lines);
        std::string tool = dir_ + "/tool.sh";
        kit::write_file(tool,
                        "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir_ + "/args.txt'\ncat '" + dir_ +
                            "/lines.txt'\n",
                        true);
        return tool;
    }

    int read(const std::string& lines, int capacity, HyperMetadata* meta,
             std::vector<float>* wl = nullptr, std::vector<float>* fwhm = nullptr)
    {
        std::vector<float> wl_local, fwhm_local;
        if (!wl) wl = &wl_local;
        if (!fwhm) fwhm = &fwhm_local;
        // The 123 marks elements the reader did not write; the tests expect -1 or 0 in the slots
        // without a band.
        wl->assign(static_cast<size_t>(capacity), 123.0f);
        fwhm->assign(static_cast<size_t>(capacity), 123.0f);
        std::string tool = fake_tool(lines);
        return read_hyper_metadata_with_tool(tool.c_str(), "cube.tif", wl->data(), fwhm->data(),
                                             capacity, meta);
    }
};
std::string MetadataReader::dir_;

TEST_F(MetadataReader, BandListsInNanometres)
{
    HyperMetadata meta;
    std::vector<float> wl, fwhm;
    int n = read("wavelength_units=nm\nbands.wavelength=400,410,420\nbands.fwhm=10,0\n", 5, &meta,
                 &wl, &fwhm);
    // The result counts the bands found, not the capacity: three of five slots are used. Unused
    // centres become -1 and unused widths 0.
    EXPECT_EQ(n, 3);
    EXPECT_EQ(wl, (std::vector<float>{0.4f, 0.41f, 0.42f, -1.0f, -1.0f}));
    // The width list is shorter and its second value is not above 0.
    EXPECT_EQ(fwhm, (std::vector<float>{0.01f, 0.0f, 0.0f, 0.0f, 0.0f}));
    // Each argument was printed on its own line, so this fixes both their text and their order.
    EXPECT_EQ(kit::read_file(dir_ + "/args.txt"), "map=cube.tif\noperation=resolved\nformat=kv\n");
}

TEST_F(MetadataReader, WavenumberUnits)
{
    HyperMetadata meta;
    std::vector<float> wl, fwhm;
    // The unit comes after both lists here, so the reader can convert them only once the unit is
    // known, whatever the order of the lines.
    int n = read("bands.wavelength=10000,20000\nbands.fwhm=100,100\nwavelength_units=cm-1\n", 2,
                 &meta, &wl, &fwhm);
    EXPECT_EQ(n, 2);
    // A wavenumber v in cm-1 becomes 10000 / v micrometres: 10000 gives 1.0 and 20000 gives 0.5.
    EXPECT_FLOAT_EQ(wl[0], 1.0f);
    EXPECT_FLOAT_EQ(wl[1], 0.5f);
    // The width is 10000 * dv / v^2: 10^6 / 10^8 = 0.01 here and 10^6 / (4 * 10^8) = 0.0025 for
    // the second band. The same dv is therefore narrower at a higher wavenumber.
    EXPECT_FLOAT_EQ(fwhm[0], 0.01f);
    EXPECT_FLOAT_EQ(fwhm[1], 0.0025f);
}

TEST_F(MetadataReader, ScalarKeysAndPrecedence)
{
    HyperMetadata meta;
    read(
        "wavelength_units=um\n"
        "extended_metadata.geometry.sun_zenith_deg=35.5deg\n"
        "extended_metadata.geometry.view_zenith_deg=12.5\n"
        "extended_metadata.geometry.view_zenith_deg=\n"
        "extended_metadata.atmosphere.model=tropical\n"
        "extended_metadata.atmosphere.atmosphere_model=midsum\n"
        "extended_metadata.atmosphere.model=subwin\n"
        "extended_metadata.sensor.sensor_altitude_km=3\n"
        "extended_metadata.geometry.sensor_altitude_m=705000\n"
        "extended_metadata.sensor.sensor_altitude_km=4\n"
        "extended_metadata.acquisition.day_of_year=123.9\n"
        "extended_metadata.atmosphere.ozone_du=1e3\n"
        "extended_metadata.atmosphere.aerosol_model=maritime\n"
        "Extended_metadata.atmosphere.aod_550=0.3\n"
        " extended_metadata.atmosphere.h2o_g_cm2=1.5\n"
        "no equals sign here\n"
        "extended_metadata.geometry.sun_azimuth_deg=135\n",
        4, &meta);
    // "35.5deg" is rejected as a whole; the leading number is not used.
    EXPECT_EQ(meta.has_sun_zenith_deg, 0);
    // The later line with an empty value does not erase the 12.5 read before it.
    EXPECT_EQ(meta.has_view_zenith_deg, 1);
    EXPECT_FLOAT_EQ(meta.view_zenith_deg, 12.5f);
    EXPECT_EQ(meta.has_atmosphere_model, 1);
    // atmosphere_model beats model both when model comes before it and when model comes after it.
    EXPECT_STREQ(meta.atmosphere_model, "midsum");
    EXPECT_EQ(meta.has_sensor_altitude_km, 1);
    // The altitude in metres, 705000 / 1000 = 705, wins over the kilometre values on either side
    // of it.
    EXPECT_FLOAT_EQ(meta.sensor_altitude_km, 705.0f);
    // The fraction is cut off, not rounded: 123.9 gives 123.
    EXPECT_EQ(meta.day_of_year, 123);
    EXPECT_FLOAT_EQ(meta.ozone_du, 1000.0f);
    EXPECT_STREQ(meta.aerosol_model, "maritime");
    EXPECT_EQ(meta.has_aod_550, 0);    // keys are case-sensitive
    EXPECT_EQ(meta.has_h2o_g_cm2, 0);  // and nothing is trimmed
    // This key follows the line without an equals sign, so such a line is skipped and does not end
    // the reading.
    EXPECT_EQ(meta.has_sun_azimuth_deg, 1);
    EXPECT_FLOAT_EQ(meta.sun_azimuth_deg, 135.0f);

    // The other order of the two atmosphere keys gives the same result, and a
    // metre altitude after the kilometre one wins as well.
    read(
        "wavelength_units=um\n"
        "extended_metadata.atmosphere.atmosphere_model=midsum\n"
        "extended_metadata.atmosphere.model=tropical\n"
        "extended_metadata.geometry.sensor_altitude_m=705000\n"
        "extended_metadata.sensor.sensor_altitude_km=3\n"
        "extended_metadata.geometry.sun_zenith_deg=35.5\n",
        4, &meta);
    EXPECT_STREQ(meta.atmosphere_model, "midsum");
    EXPECT_FLOAT_EQ(meta.sensor_altitude_km, 705.0f);
    EXPECT_EQ(meta.has_sun_zenith_deg, 1);
    EXPECT_FLOAT_EQ(meta.sun_zenith_deg, 35.5f);

    // Values that are not finite numbers in single precision count as absent.
    read(
        "wavelength_units=um\n"
        "extended_metadata.geometry.relative_azimuth_deg=nan\n"
        "extended_metadata.atmosphere.ozone_du=inf\n"
        "extended_metadata.atmosphere.aod_550=1e39\n"
        "extended_metadata.geometry.sensor_altitude_m=-infinity\n"
        "extended_metadata.acquisition.day_of_year=NAN\n",
        4, &meta);
    // meta still holds the results of the earlier reads, including an altitude, so the zeros here
    // also show that each read starts from a cleared record.
    EXPECT_EQ(meta.has_relative_azimuth_deg, 0);
    EXPECT_EQ(meta.has_ozone_du, 0);
    // 1e39 is finite as a double but above the largest float, about 3.4e38.
    EXPECT_EQ(meta.has_aod_550, 0);
    EXPECT_EQ(meta.has_sensor_altitude_km, 0);
    EXPECT_EQ(meta.has_day_of_year, 0);
}

TEST_F(MetadataReader, EscapesAndTextCapacity)
{
    HyperMetadata meta;
    read(
        "wavelength_units=nm\r\n"
        "dataset_id=line1\\nline2\\\\end\\\n"
        "radiometric_units=" +
            std::string(100, 'u') +
            "\n"
            "radiometric_quantity=a=b\n",
        1, &meta);
    // The carriage return before the line feed is not part of the value.
    EXPECT_STREQ(meta.wavelength_units, "nm");
    EXPECT_STREQ(meta.dataset_id, "line1\nline2\\end\\");
    // The field keeps 63 characters and the terminating zero; the rest of a longer value is
    // dropped.
    EXPECT_EQ(std::string(meta.radiometric_units), std::string(63, 'u'));
    // Only the first equals sign separates key and value.
    EXPECT_STREQ(meta.radiometric_quantity, "a=b");
}

TEST_F(MetadataReader, LinesOfAnyLengthAreReadWhole)
{
    HyperMetadata meta;
    std::vector<float> wl;
    // The tail of a 70 kB value that looks like a key stays part of the
    // value, and a band list over 64 kB arrives complete.
    std::string id = std::string(70000, 'x') + "extended_metadata.geometry.sun_zenith_deg=80";
    std::string list;
    // The centres run from 400.125 to 2399.125 six times over, so the reader has to accept
    // repeated and falling wavelengths.
    for (int i = 0; i < 12000; ++i)
        list += (i ? "," : "") + std::to_string(400 + i % 2000) + ".125";
    // Guards the test itself: a shorter list would no longer go past the 64 kB mark.
    ASSERT_GT(list.size(), 65536u);
    int n = read("wavelength_units=nm\ndataset_id=" + id + "\nbands.wavelength=" + list + "\n",
                 12001, &meta, &wl);
    EXPECT_EQ(meta.has_sun_zenith_deg, 0);
    EXPECT_EQ(n, 12000);
    // Element 11999 is 400 + 11999 % 2000 = 2399, plus .125. The comparison is exact, so the
    // conversion has to round as this single-precision product does.
    EXPECT_EQ(wl[11999], 0.001f * 2399.125f);
    // The capacity is one more than the number of bands, which leaves one slot to show the fill
    // value.
    EXPECT_EQ(wl[12000], -1.0f);
}

// A tool that runs but fails (a document it cannot read) ends the run with
// its reason, not with a later consequence such as a missing unit.
TEST_F(MetadataReader, FailingToolIsFatalWithItsReason)
{
    std::string tool = dir_ + "/failing.sh";
    kit::write_file(tool,
                    "#!/bin/sh\necho 'ERROR: Metadata document <x> nests objects or arrays "
                    "deeper than 100 levels' >&2\nexit 1\n",
                    true);
    HyperMetadata meta;
    float wl[1];
    // The message names the tool without its directory and drops the tool's own "ERROR: " prefix,
    // so the prefix does not appear twice. The null width array is accepted.
    EXPECT_EXIT(
        read_hyper_metadata_with_tool(tool.c_str(), "cube.tif", wl, nullptr, 1, &meta),
        ::testing::ExitedWithCode(1),
        "ERROR: The metadata of <cube.tif> could not be read: failing.sh: Metadata document <x> "
        "nests objects or arrays deeper than 100 levels");
}

// Scene values that are not numbers are named once, not taken as absent
// without a word.
TEST_F(MetadataReader, NonNumericSceneValuesAreNamed)
{
    HyperMetadata meta;
    testing::internal::CaptureStderr();
    read("wavelength_units=nm\nextended_metadata.geometry.sun_zenith_deg=thirty\n", 1, &meta);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(meta.has_sun_zenith_deg, 0);
    // A search and not an exact comparison, so other text on stderr does not matter.
    EXPECT_NE(
        err.find(
            "WARNING: Metadata value <thirty> of <extended_metadata.geometry.sun_zenith_deg> is "
            "not a number"),
        std::string::npos)
        << err;
}

TEST_F(MetadataReader, MalformedListGivesMinusOne)
{
    HyperMetadata meta;
    std::vector<float> wl, fwhm;
    int n = read("wavelength_units=nm\nbands.wavelength=400,abc\nbands.fwhm=10,10\n", 3, &meta, &wl,
                 &fwhm);
    // One bad entry discards both lists: neither the valid 400 nor the valid widths are kept. The
    // -1 sets this case apart from 0, which stands for no bands.
    EXPECT_EQ(n, -1);
    EXPECT_EQ(wl, (std::vector<float>{-1.0f, -1.0f, -1.0f}));
    EXPECT_EQ(fwhm, (std::vector<float>{0.0f, 0.0f, 0.0f}));
}

TEST_F(MetadataReader, UnsupportedUnitIsFatal)
{
    HyperMetadata meta;
    // The expected text is a regular expression, so the literal parentheses need backslashes.
    EXPECT_EXIT(read("bands.wavelength=400\n", 1, &meta), ::testing::ExitedWithCode(1),
                "ERROR: The cube's metadata give no band wavelengths with a unit "
                "\\(wavelength_units\\). Attach them with 'mervane map=<cube> operation=set "
                "key=bands.wavelength");
    // The unit is checked even though no band list is given, and long names of a supported unit
    // are refused as well.
    EXPECT_EXIT(read("wavelength_units=Nanometers\n", 1, &meta), ::testing::ExitedWithCode(1),
                "ERROR: Unsupported wavelength unit <Nanometers>: use nm, um or cm-1");
}

TEST_F(MetadataReader, ToolThatDoesNotStartGivesNothing)
{
    HyperMetadata meta;
    // Filling the record with a nonzero pattern makes sure that the zeros and the empty string
    // checked below were written by the reader.
    std::memset(&meta, 0x55, sizeof meta);
    float wl[2] = {7.0f, 7.0f};
    int n = read_hyper_metadata_with_tool((dir_ + "/no-such-tool").c_str(), "cube", wl, nullptr, 2,
                                          &meta);
    // A tool that cannot be started is not fatal, unlike one that starts and then fails. The
    // record is cleared, but the wavelength array keeps its 7, without the -1 fill of a normal
    // read.
    EXPECT_EQ(n, 0);
    EXPECT_EQ(meta.has_sun_zenith_deg, 0);
    EXPECT_STREQ(meta.wavelength_units, "");
    EXPECT_EQ(wl[0], 7.0f);
}

TEST_F(MetadataReader, MapArgumentIsCutAt4091Characters)
{
    HyperMetadata meta;
    std::string tool = fake_tool("wavelength_units=nm\n");
    std::string name(5000, 'n');
    float wl[1];
    read_hyper_metadata_with_tool(tool.c_str(), name.c_str(), wl, nullptr, 1, &meta);
    std::string args = kit::read_file(dir_ + "/args.txt");
    // "map=" and 4091 characters make 4095, which with the terminating zero fills 4096 bytes. The
    // longer name is cut without an error.
    EXPECT_EQ(args.substr(0, args.find('\n')), "map=" + std::string(4091, 'n'));
}

TEST(MetadataUnits, Conversions)
{
    EXPECT_EQ(wavelength_unit_name("nm"), WL_UNIT_NM);
    EXPECT_EQ(wavelength_unit_name("um"), WL_UNIT_UM);
    EXPECT_EQ(wavelength_unit_name("cm-1"), WL_UNIT_CM1);
    // Names must match exactly: case, a trailing space and the micro sign each make a unit
    // unsupported.
    for (const char* other : {"", "NM", "nm ", "micrometers", "µm"})
        EXPECT_EQ(wavelength_unit_name(other), WL_UNIT_UNSUPPORTED) << other;

    EXPECT_FLOAT_EQ(wavelength_to_um(550.0, WL_UNIT_NM), 0.55f);
    EXPECT_FLOAT_EQ(wavelength_to_um(0.55, WL_UNIT_UM), 0.55f);
    EXPECT_FLOAT_EQ(wavelength_to_um(4000.0, WL_UNIT_CM1), 2.5f);
    // Centres that are zero, negative or NaN share the marker -1, the value that also stands for a
    // band without a centre.
    EXPECT_EQ(wavelength_to_um(0.0, WL_UNIT_NM), -1.0f);
    EXPECT_EQ(wavelength_to_um(-5.0, WL_UNIT_UM), -1.0f);
    EXPECT_EQ(wavelength_to_um(NAN, WL_UNIT_NM), -1.0f);

    EXPECT_FLOAT_EQ(fwhm_to_um(550.0, 10.0, WL_UNIT_NM), 0.01f);
    EXPECT_FLOAT_EQ(fwhm_to_um(0.55, 0.01, WL_UNIT_UM), 0.01f);
    EXPECT_FLOAT_EQ(fwhm_to_um(10000.0, 100.0, WL_UNIT_CM1), 0.01f);
    EXPECT_EQ(fwhm_to_um(550.0, 0.0, WL_UNIT_NM), 0.0f);
    // A width needs a valid centre even in nanometres, where the centre does not enter the
    // conversion; otherwise it is 0, meaning no width.
    EXPECT_EQ(fwhm_to_um(NAN, 10.0, WL_UNIT_NM), 0.0f);
    EXPECT_EQ(fwhm_to_um(550.0, NAN, WL_UNIT_NM), 0.0f);
    EXPECT_EQ(fwhm_to_um(-1.0, 10.0, WL_UNIT_NM), 0.0f);
}

TEST(MetadataUnits, KvUnescape)
{
    // An unknown escape such as \q loses its backslash, while a lone backslash at the end stays.
    // The case \\n shows that pairs are taken from left to right: the first two characters give
    // one backslash, and the n after them remains a plain letter.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain", "plain"}, {"a\\nb", "a\nb"},  {"a\\rb", "a\rb"}, {"a\\\\b", "a\\b"},
        {"a\\qb", "aqb"},   {"end\\", "end\\"}, {"\\\\n", "\\n"},  {"", ""},
    };
    for (const auto& c : cases) {
        std::string buf = c.in;
        // The text is rewritten in place, which works because unescaping never makes it longer.
        // The std::string keeps its old size, so the result is compared as a C string.
        kv_unescape(buf.data());
        EXPECT_STREQ(buf.c_str(), c.out) << c.in;
    }
}

std::string to_json(const char* text)
{
    char* data = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&data, &size);
    int rc = json_write_string(f, text);
    // open_memstream guarantees data and size only after a flush or close, so the stream is closed
    // before they are read. The buffer then belongs to the caller and has to be freed.
    std::fclose(f);
    std::string s(data, size);
    std::free(data);
    return rc == 0 ? s : "<failed>";
}

TEST(MetadataJson, StringEscapes)
{
    // A null pointer is written as an empty string, not as JSON null.
    EXPECT_EQ(to_json(nullptr), "\"\"");
    EXPECT_EQ(to_json("map \"a\"\tb"), "\"map \\\"a\\\"\\tb\"");
    EXPECT_EQ(to_json("\\\b\f\n\r\x1b\x01\x1f"), "\"\\\\\\b\\f\\n\\r\\u001b\\u0001\\u001f\"");
    // DEL, the bytes of UTF-8 characters and the slash pass through unchanged.
    EXPECT_EQ(to_json("\x7f caf\xc3\xa9 /"), "\"\x7f caf\xc3\xa9 /\"");
}

OutputMetadata default_record()
{
    // The braces set the fields not named below to zero, which is where the false runtime flags of
    // the expected document come from.
    OutputMetadata m{};
    m.radiometric_quantity = "surface_reflectance";
    m.output_type = "boa_surface_reflectance";
    m.source_radiance_map = "cube.tif";
    m.lut_output_file = "";
    m.brdf_mode = "lambertian";
    m.atmosphere_model = "us62";
    m.aerosol_model = "continental";
    m.aod_source = "scene";
    m.h2o_source = "scene";
    m.surface_pressure_hpa = 1013.25f;
    m.radiance_factor = 10.0f;
    m.sza = 35.0f;
    m.vza = 0.0f;
    m.raa = 0.0f;
    m.sun_azimuth = 180.0f;
    m.altitude_km = 1000.0f;
    m.aod_550 = 0.1f;
    m.h2o_g_cm2 = 2.0f;
    m.ozone_du = 300.0f;
    m.doy = 180;
    return m;
}

// Compared byte for byte, so key order and number format are part of the check. 0.1f appears as
// 0.100000001, nine significant digits, enough to restore the same float. The lower range limit
// stands as -0.01, which a float printed that way would not give. host_version() is called here
// before main, so it must already work during static initialisation.
const std::string DEFAULT_DOCUMENT =
    "{\"radiometric_quantity\":\"surface_reflectance\",\"radiometric_units\":\"unitless\","
    "\"extended_metadata\":{\"radiometry\":{\"quantity\":\"surface_reflectance\",\"units\":"
    "\"unitless\"},\"processing\":{\"korvex\":{\"source_radiance_map\":\"cube.tif\","
    "\"input_radiance_to_w_m2_sr_um\":10,\"output_type\":\"boa_surface_reflectance\",\"output_"
    "units\":\"unitless\","
    "\"output_valid_range\":[-0.01,1.5],\"lut_output_file\":\"\",\"coefficient_semantics\":"
    "\"gas_weighted_effective_6sv\",\"brdf_mode\":\"lambertian\",\"surface_pressure_hpa\":"
    "1013.25,\"geometry_used\":{\"sza\":35,\"vza\":0,\"raa\":0,\"sun_azimuth\":180,"
    "\"altitude_km\":1000},\"atmosphere_used\":{\"aod_550\":0.100000001,\"h2o_g_cm2\":2,"
    "\"h2o_column\":\"above_ground\",\"ozone_du\":300,\"doy\":180,\"atmosphere_model\":\"us62\","
    "\"aerosol_model\":"
    "\"continental\"},\"state_sources\":{\"aod\":\"scene\",\"h2o\":\"scene\","
    "\"surface_pressure\":\"scene\"},\"runtime_flags\":"
    "{\"polarized_rt\":false,\"nbar\":false,\"adjacency\":false,\"surface_prior\":false,"
    "\"uncertainty\":false,\"dasf\":false},\"spectral_response\":{\"correction\":\"disabled\","
    "\"reason\":\"effective_coefficients_require_joint_path_gas_convolution\"},\"korvex_version\":"
    "\"" +
    std::string(host_version()) + "\"}}}}";

std::string document(const OutputMetadata& m)
{
    char* data = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&data, &size);
    int rc = write_korvex_metadata(f, m);
    std::fclose(f);
    std::string s(data, size);
    std::free(data);
    return rc == 0 ? s : "<failed>";
}

TEST(MetadataJson, DefaultRunDocument)
{
    EXPECT_EQ(document(default_record()), DEFAULT_DOCUMENT);
}

TEST(MetadataJson, FlagsAndEscapedNames)
{
    // Starts from the default record and changes only a few fields, so each search below concerns
    // a single change.
    OutputMetadata m = default_record();
    m.source_radiance_map = "a\"b\tc";
    m.polarized_rt = 1;
    m.dasf = 1;
    m.aod_source = "retrieved";
    m.doy = -3;
    std::string doc = document(m);
    EXPECT_NE(doc.find("\"source_radiance_map\":\"a\\\"b\\tc\""), std::string::npos);
    EXPECT_NE(doc.find("\"polarized_rt\":true,\"nbar\":false"), std::string::npos);
    // The method entry appears only because dasf is set; the default document has none. The
    // closing brace in the search text shows that it is the last entry of the flags object.
    EXPECT_NE(doc.find("\"dasf\":true,\"dasf_method\":\"recollision_line_gas_bands_excluded\"}"),
              std::string::npos);
    EXPECT_EQ(doc.find("adjacency_method"), std::string::npos);  // only for stages that ran
    EXPECT_NE(doc.find("\"aod\":\"retrieved\""), std::string::npos);
    // The day is written as given, without a range check.
    EXPECT_NE(doc.find("\"doy\":-3,"), std::string::npos);
}

TEST(MetadataJson, FailedWritesAreReported)
{
    FILE* f = std::fopen("/dev/full", "w");
    if (!f) GTEST_SKIP() << "/dev/full not available";
    // Without buffering, each write reaches the device and fails at once. A short text could
    // otherwise wait in the buffer and fail only at fclose, after the functions had returned
    // success.
    std::setvbuf(f, nullptr, _IONBF, 0);
    EXPECT_EQ(write_korvex_metadata(f, default_record()), -1);
    EXPECT_EQ(json_write_string(f, "x"), -1);
    std::fclose(f);
}

// Adds nothing but a suite name of its own. The inherited static set-up runs again for this suite
// and gives dir_ a new value.
class MetadataDerive : public MetadataReader {};

TEST_F(MetadataDerive, ArgumentsDocumentAndToolStatus)
{
    // This script copies the overrides document while it runs, because the file is gone once the
    // call returns. It then exits with 2, a status that cannot be mistaken for success.
    std::string tool = dir_ + "/derive.sh";
    kit::write_file(
        tool,
        "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir_ +
            "/derive_args.txt'\n"
            "for a in \"$@\"; do case \"$a\" in overrides_file=*) cp \"${a#overrides_file=}\" '" +
            dir_ + "/doc.json';; esac; done\nexit 2\n",
        true);
    OutputMetadata m = default_record();
    // The space in the output name shows that each argument reaches the tool as one piece and is
    // not split by a shell.
    int rc = derive_hyper_metadata_with_tool(tool.c_str(), "out put.tif", "cube.tif",
                                             "korvex input=cube.tif output='out put.tif'", m);
    // The tool's exit status is handed back as the result, not turned into a fatal error.
    EXPECT_EQ(rc, 2);
    EXPECT_EQ(kit::read_file(dir_ + "/doc.json"), DEFAULT_DOCUMENT);

    std::string args = kit::read_file(dir_ + "/derive_args.txt");
    std::vector<std::string> lines;
    // Relies on each argument ending with a newline, as the script's printf writes it. If find
    // failed, nl + 1 would wrap around to 0 and the loop would start again.
    for (size_t pos = 0; pos < args.size();) {
        size_t nl = args.find('\n', pos);
        lines.push_back(args.substr(pos, nl - pos));
        pos = nl + 1;
    }
    ASSERT_EQ(lines.size(), 5u) << args;
    EXPECT_EQ(lines[0], "map=out put.tif");
    EXPECT_EQ(lines[1], "source_map=cube.tif");
    EXPECT_EQ(lines[2], "operation=derive");
    EXPECT_EQ(lines[3], "command=korvex input=cube.tif output='out put.tif'");
    // rfind with position 0 tests only the start of the line, so this is a prefix check.
    ASSERT_EQ(lines[4].rfind("overrides_file=", 0), 0u);
    // 15 is the length of "overrides_file=", which leaves the path alone.
    EXPECT_FALSE(kit::exists(lines[4].substr(15)));  // temporary file removed

    kit::write_file(tool, "#!/bin/sh\nexit 0\n", true);
    EXPECT_EQ(derive_hyper_metadata_with_tool(tool.c_str(), "o", "i", "c", m), 0);
}

[[noreturn]] void derive_with_overwrite(const std::string& tool)
{
    char prog[] = "korvex", flag[] = "--overwrite";
    char* argv[] = {prog, flag, nullptr};
    // The steps run in order and stop at the first failure, so the tool is started only when the
    // flag was parsed and is in force. Exit code 3 differs from the 1 used for fatal errors.
    bool ok = host_parse(2, argv) == 0 && host_overwrite() &&
              derive_hyper_metadata_with_tool(tool.c_str(), "o", "i", "c", default_record()) == 0;
    std::exit(ok ? 0 : 3);
}

TEST_F(MetadataDerive, OverwriteComesFirst)
{
    std::string tool = dir_ + "/derive_ow.sh";
    std::string args_file = dir_ + "/derive_ow_args.txt";
    kit::write_file(tool, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args_file + "'\n", true);
    // The overwrite setting comes from the parsed command line; parse in a
    // child process so the setting does not leak into other tests.
    EXPECT_EXIT(derive_with_overwrite(tool), ::testing::ExitedWithCode(0), "");
    // The arguments went to a file, so they outlast the child process that passed them.
    std::string args = kit::read_file(args_file);
    // The comparison stops before the overrides file, whose path is not known in advance.
    EXPECT_EQ(args.substr(0, args.find("overrides_file=")),
              "--overwrite\nmap=o\nsource_map=i\noperation=derive\ncommand=c\n");
}

}  // namespace
