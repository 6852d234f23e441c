// The mervane tool, run as a child process the way korvex runs it.
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <gdal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/host.h"
#include "raster/raster.h"

namespace {

// Adjacent string literals join at compile time, so KORVEX_BIN_DIR has to be defined as a quoted
// string.
const std::string MERVANE = KORVEX_BIN_DIR "/mervane";

// `status` is 0 on success and -1 if the child could not be started; `out` then stays empty.
struct ToolRun {
    int status;
    std::string out;
};

// Each argument is its own list element, so the tests can pass spaces, quotes and line breaks in
// values without quoting them for a shell.
ToolRun mervane(const std::vector<std::string>& args)
{
    FILE* f = host_read_child_output(MERVANE.c_str(), args);
    if (!f) return {-1, ""};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // The output is read to its end before the close, so a child with much to print can finish
    // writing before its status is collected.
    return {host_close_child_output(f), out};
}

// Reads key=value lines back, undoing the escapes (\\, \n, \r, \x -> x).
std::map<std::string, std::string> parse_kv(const std::string& text)
{
    std::map<std::string, std::string> kv;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Only the first '=' separates key from value, so a value such as "a=b" survives whole.
        // Lines without one are passed over here; the round-trip test checks for them separately.
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string v, raw = line.substr(eq + 1);
        for (size_t i = 0; i < raw.size(); ++i) {
            // Taking the character after the backslash at once keeps an escaped backslash from
            // starting another escape: the four characters \\n decode to a backslash and the
            // letter n, not to a line break. A lone backslash at the end of the line is kept as it
            // is.
            if (raw[i] == '\\' && i + 1 < raw.size()) {
                char c = raw[++i];
                v += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
            } else {
                v += raw[i];
            }
        }
        // If a key occurs twice, the later line wins.
        kv[line.substr(0, eq)] = v;
    }
    return kv;
}

// A non-void function cannot use ASSERT_EQ, so a failed run is recorded and whatever was printed
// is still parsed. Callers look keys up with operator[], which yields "" for an absent key: a
// comparison with "" accepts both an absent and an empty value, and std::stod on an absent key
// throws.
std::map<std::string, std::string> resolved(const std::string& map)
{
    ToolRun r = mervane({"map=" + map, "operation=resolved", "format=kv"});
    EXPECT_EQ(r.status, 0) << map;
    return parse_kv(r.out);
}

// A file that cannot be opened reads as "", which the failure test uses to show that no document
// was created.
std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Owns one temporary directory for the life of a test. It must not be copied, since each copy's
// destructor would remove the same directory.
struct Scratch {
    std::string dir;
    Scratch()
    {
        // mkdtemp() replaces the X characters in place, so it needs a writable array and not a
        // string literal.
        char d[] = "/tmp/korvex-mervane-XXXXXX";
        EXPECT_NE(mkdtemp(d), nullptr);
        dir = d;
    }
    ~Scratch()
    {
        DIR* d = opendir(dir.c_str());
        // If the directory could not be opened, `e` is null at once and the loop does not run. The
        // name test below passes over "." and ".." but lets files such as ".x" be removed. Only
        // plain files are unlinked, so tests should create no subdirectories here.
        while (dirent* e = d ? readdir(d) : nullptr)
            if (e->d_name[0] != '.' || (e->d_name[1] && e->d_name[1] != '.'))
                unlink((dir + "/" + e->d_name).c_str());
        if (d) closedir(d);
        chmod(dir.c_str(), 0700);
        rmdir(dir.c_str());
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
};

// A 2 x 2 x 3 ENVI radiance cube with a hand-written header.
void write_envi_cube(const std::string& img, const std::string& units_line)
{
    // 2 x 2 x 3 cells of 4 bytes make the 48 bytes written below, which must agree with the
    // samples, lines, bands and data type given in the header.
    std::vector<float> cells(12, 1.0f);
    std::ofstream(img, std::ios::binary).write(reinterpret_cast<const char*>(cells.data()), 48);
    // Drops the last four characters, so `img` must end in a dot and three letters: "radiance.img"
    // gets "radiance.hdr". The streams are temporaries that close at the end of their statements,
    // so both files are complete when the tool starts.
    std::string hdr = img.substr(0, img.size() - 4) + ".hdr";
    std::ofstream(hdr)
        << "ENVI\nsamples = 2\nlines = 2\nbands = 3\nheader offset = 0\n"
           "file type = ENVI Standard\ndata type = 4\ninterleave = bsq\nbyte order = 0\n"
        << units_line
        << "data units = uW/(cm^2 * sr * nm)\n"
           "wavelength = {\n 400.5, 410.25,\n 2500}\nfwhm = {10, 9.5, 12}\n";
}

// A new cube written through the host layer (no wavelength metadata).
void write_host_cube(const std::string& path)
{
    // The extension of `path` decides the format: the derive test gets a GeoTIFF from "refl.tif"
    // and an ENVI cube from "refl.bsq". The assertions return only from this helper, so a test
    // calling it runs on after a failure.
    HostRaster3d* m = host_raster3d_open_new(path.c_str(), 2, 2, 3, OutputSpec{});
    ASSERT_NE(m, nullptr) << host_last_error();
    ASSERT_EQ(host_raster3d_close(m), 0);
}

}  // namespace

TEST(Mervane, SetThenResolvedRoundTripsWithEscaping)
{
    Scratch s;
    std::string map = s.path("cube.tif");
    write_host_cube(map);
    // Holds every character that the kv output has to escape, and an '=' that must not be taken
    // for the separator.
    const std::string id = "line one\nline two\r\\ends with backslash\\ a=b";
    // The values cover a unit alias, a list with uneven spaces, a number with an exponent, plain
    // integers, and a text that merely looks like a number. Later checks depend on each of them.
    const std::vector<std::pair<std::string, std::string>> sets = {
        {"dataset_id", id},
        {"wavelength_units", "Micrometers"},
        {"bands.wavelength", "0.4, 0.41,2.5"},
        {"extended_metadata.geometry.sun_zenith_deg", "35.5"},
        {"extended_metadata.atmosphere.ozone_du", "1e3"},
        {"extended_metadata.acquisition.day_of_year", "123"},
        {"extended_metadata.atmosphere.atmosphere_model", "midsum"},
        {"extended_metadata.sensor.name", "0x1A"},
        {"extended_metadata.sensor.serial", "-12"},
    };
    for (const auto& [k, v] : sets)
        ASSERT_EQ(mervane({"map=" + map, "operation=set", "key=" + k, "value=" + v}).status, 0)
            << k;
    auto kv = resolved(map);
    EXPECT_EQ(kv["dataset_id"], id);
    EXPECT_EQ(kv["wavelength_units"], "um");
    // The list comes back without the spaces it was entered with.
    EXPECT_EQ(kv["bands.wavelength"], "0.4,0.41,2.5");
    EXPECT_EQ(std::stod(kv["extended_metadata.geometry.sun_zenith_deg"]), 35.5);
    // Compared as a number, because "1e3" is stored as a number and its printed form need not be
    // the text that was entered.
    EXPECT_EQ(std::stod(kv["extended_metadata.atmosphere.ozone_du"]), 1000.0);
    EXPECT_EQ(kv["extended_metadata.acquisition.day_of_year"], "123");
    EXPECT_EQ(kv["extended_metadata.atmosphere.atmosphere_model"], "midsum");
    // Every line is one key=value pair.
    ToolRun r = mervane({"map=" + map, "operation=resolved", "format=kv"});
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) EXPECT_NE(line.find('='), std::string::npos) << line;

    // Numbers are stored as numbers, other texts as texts.
    std::string doc = slurp(host_metadata_document_path(map.c_str()));
    EXPECT_NE(doc.find("\"sun_zenith_deg\": 35.5"), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"atmosphere_model\": \"midsum\""), std::string::npos) << doc;
    // "0x1A" must stay a quoted text. A conversion with strtod() would accept it as hexadecimal 26
    // and so change a sensor name into a number.
    EXPECT_NE(doc.find("\"name\": \"0x1A\""), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"serial\": -12"), std::string::npos) << doc;

    // import merges; show prints the stored document.
    std::ofstream(s.path("more.json"))
        << R"({"extended_metadata":{"geometry":{"view_zenith_deg":5}}})";
    ASSERT_EQ(mervane({"map=" + map, "operation=import", "file=" + s.path("more.json")}).status, 0);
    kv = resolved(map);
    EXPECT_EQ(kv["extended_metadata.geometry.view_zenith_deg"], "5");
    // The sun angle set earlier sits beside the imported view angle in `geometry`. Its survival
    // shows that objects are merged level by level and not replaced as a whole.
    EXPECT_EQ(kv["extended_metadata.geometry.sun_zenith_deg"], "35.5");
    ToolRun show = mervane({"map=" + map, "operation=show"});
    EXPECT_EQ(show.status, 0);
    EXPECT_NE(show.out.find("\"view_zenith_deg\": 5"), std::string::npos);
}

TEST(Mervane, EnviHeaderResolvesWithoutSetUp)
{
    // Pairs a header line with the unit code expected for it. Spellings of the same unit map to
    // one code, while "Index" comes through unchanged.
    const std::pair<const char*, const char*> units[] = {
        {"wavelength units = Nanometers\n", "nm"},
        {"wavelength units = Microns\n", "um"},
        {"wavelength units = micrometers\n", "um"},
        {"wavelength units = Wavenumber\n", "cm-1"},
        {"wavelength units = Index\n", "Index"},
        // Without a unit, centres of 400.5..2500 can only be nanometres.
        {"wavelength units = Unknown\n", "nm"},
        {"", "nm"},
    };
    for (const auto& [line, code] : units) {
        // A new directory for each case: the set operation below leaves a document beside the map,
        // and its values would win over the next header.
        Scratch s;
        std::string map = s.path("radiance.img");
        write_envi_cube(map, line);
        auto kv = resolved(map);
        // The header breaks this list over several lines inside its braces, yet the result must be
        // one list in band order.
        EXPECT_EQ(kv["bands.wavelength"], "400.5,410.25,2500") << line;
        EXPECT_EQ(kv["bands.fwhm"], "10,9.5,12");
        EXPECT_EQ(kv["radiometric_units"], "uW/(cm^2 * sr * nm)");
        EXPECT_EQ(kv["wavelength_units"], code) << line;
        // The document wins over the raster.
        ASSERT_EQ(mervane({"map=" + map, "operation=set", "key=radiometric_units",
                           "value=W m-2 sr-1 um-1"})
                      .status,
                  0);
        EXPECT_EQ(resolved(map)["radiometric_units"], "W m-2 sr-1 um-1");
    }
}

TEST(Mervane, DeriveMergesAndWritesBandMetadata)
{
    Scratch s;
    std::string src = s.path("radiance.img");
    write_envi_cube(src, "wavelength units = Nanometers\n");
    // Puts values into the source's document that the derived maps either inherit, as with the sun
    // angle, or have overridden, as with the quantity.
    ASSERT_EQ(mervane({"map=" + src, "operation=set",
                       "key=extended_metadata.geometry.sun_zenith_deg", "value=40"})
                  .status,
              0);
    ASSERT_EQ(mervane({"map=" + src, "operation=set", "key=radiometric_quantity", "value=radiance"})
                  .status,
              0);
    // Shares radiometric_quantity with the source, so the merge has to choose, and adds a list and
    // a boolean that must come through with their types.
    std::ofstream(s.path("ov.json"))
        << R"({"radiometric_quantity":"surface_reflectance","radiometric_units":"unitless",)"
           R"("extended_metadata":{"processing":{"korvex":{"output_valid_range":[-0.01,1.5],"polarized":false}}}})";
    // Single quotes, double quotes and a space check that the command is recorded exactly as
    // given.
    const std::string command = "korvex input='my cube.img' output=\"refl\"";
    for (const char* name : {"refl.tif", "refl.bsq"}) {
        std::string out = s.path(name);
        write_host_cube(out);
        ToolRun r = mervane({"map=" + out, "source_map=" + src, "operation=derive",
                             "command=" + command, "overrides_file=" + s.path("ov.json")});
        ASSERT_EQ(r.status, 0) << name;
        auto kv = resolved(out);
        EXPECT_EQ(kv["radiometric_quantity"], "surface_reflectance");
        EXPECT_EQ(kv["radiometric_units"], "unitless");
        EXPECT_EQ(kv["extended_metadata.geometry.sun_zenith_deg"], "40");
        EXPECT_EQ(kv["extended_metadata.processing.korvex.output_valid_range"], "-0.01,1.5");
        EXPECT_EQ(kv["extended_metadata.processing.korvex.polarized"], "false");
        // The output cube was written without wavelengths, so these centres can only have come
        // from the source.
        EXPECT_EQ(kv["bands.wavelength"], "400.5,410.25,2500");
        EXPECT_EQ(kv["wavelength_units"], "nm");
        EXPECT_EQ(kv["provenance.command"], command);
        // A UTC time such as YYYY-MM-DDTHH:MM:SSZ has 10 + 1 + 8 + 1 = 20 characters.
        EXPECT_EQ(kv["provenance.derived_at"].size(), 20u);
        EXPECT_EQ(kv["provenance.derived_at"].back(), 'Z');

        // The raster's own metadata carries the bands.
        GDALAllRegister();
        GDALDatasetH ds = GDALOpen(out.c_str(), GA_ReadOnly);
        ASSERT_NE(ds, nullptr);
        // GDAL counts bands from 1, so band 2 carries the second centre, 410.25, and the second
        // width, 9.5.
        GDALRasterBandH b2 = GDALGetRasterBand(ds, 2);
        // Stops the test if the item is missing, before its text is compared.
        ASSERT_NE(GDALGetMetadataItem(b2, "wavelength", nullptr), nullptr) << name;
        EXPECT_STREQ(GDALGetMetadataItem(b2, "wavelength", nullptr), "410.25");
        // An ENVI cube keeps them in its header alone (the raster library
        // gives its bands no width from there), without a side file.
        const bool envi = std::string(name) == "refl.bsq";
        if (!envi) {
            EXPECT_STREQ(GDALGetMetadataItem(b2, "fwhm", nullptr), "9.5");
        }
        // The ENVI header spells the unit out, while the GeoTIFF carries the short code.
        EXPECT_STREQ(GDALGetMetadataItem(b2, "wavelength_units", nullptr),
                     envi ? "Nanometers" : "nm");
        // Closed before the check for a side file, because GDAL can write pending metadata to
        // .aux.xml when a dataset is closed.
        GDALClose(ds);
        EXPECT_FALSE(std::ifstream(out + ".aux.xml").good()) << name;
    }
    // Reads the header of refl.bsq; the GeoTIFF of the same base name has none.
    std::string hdr = slurp(s.path("refl.hdr"));
    EXPECT_NE(hdr.find("wavelength = {400.5, 410.25, 2500}"), std::string::npos) << hdr;
    EXPECT_NE(hdr.find("fwhm = {"), std::string::npos) << hdr;
    EXPECT_NE(hdr.find("wavelength units = Nanometers"), std::string::npos) << hdr;
    // The source is untouched.
    EXPECT_EQ(resolved(src)["radiometric_quantity"], "radiance");
}

TEST(Mervane, FailuresGiveNonZeroStatusAndKeepDocuments)
{
    Scratch s;
    std::string src = s.path("src.tif"), out = s.path("out.tif"), fresh = s.path("fresh.tif");
    write_host_cube(src);
    write_host_cube(out);
    write_host_cube(fresh);
    std::ofstream(s.path("good.json")) << R"({"a":1})";
    std::ofstream(s.path("bad.json")) << R"({"a":)";
    std::ofstream(s.path("list.json")) << "[1,2]";
    std::ofstream(s.path("notes.txt")) << "plain text";
    // Gives the output a document first, so that each failing request below has something it could
    // damage.
    ASSERT_EQ(mervane({"map=" + out, "operation=set", "key=dataset_id", "value=kept"}).status, 0);
    const std::string kept = slurp(host_metadata_document_path(out.c_str()));
    const std::string ov = "overrides_file=" + s.path("good.json");
    // The requests fail through missing or unreadable maps, overrides that are absent, broken or
    // not an object, an existing document without --overwrite, bad keys and values, and unknown
    // operations or formats. The key dataset_id.sub fails because dataset_id already holds a text
    // and cannot take a child; a..b has an empty part.
    const std::vector<std::vector<std::string>> failing = {
        {"map=" + out, "source_map=" + s.path("none.tif"), "operation=derive", "command=x", ov},
        {"map=" + s.path("none.tif"), "source_map=" + src, "operation=derive", "command=x", ov},
        {"map=" + s.path("notes.txt"), "source_map=" + src, "operation=derive", "command=x", ov},
        {"map=" + out, "source_map=" + src, "operation=derive", "command=x",
         "overrides_file=" + s.path("bad.json")},
        {"map=" + out, "source_map=" + src, "operation=derive", "command=x",
         "overrides_file=" + s.path("list.json")},
        {"map=" + out, "source_map=" + src, "operation=derive", "command=x",
         "overrides_file=" + s.path("nope.json")},
        {"map=" + out, "source_map=" + src, "operation=derive", "command=x",
         ov},  // document exists
        {"map=" + out, "source_map=" + src, "operation=derive", "command=x"},
        {"map=" + s.path("none.tif"), "operation=resolved", "format=kv"},
        {"map=" + s.dir, "operation=resolved", "format=kv"},
        {"map=" + out, "operation=import", "file=" + s.path("bad.json")},
        {"map=" + out, "operation=set", "key=bands.wavelength", "value=400,x"},
        {"map=" + out, "operation=set", "key=dataset_id.sub", "value=1"},
        {"map=" + out, "operation=set", "key=a..b", "value=1"},
        {"map=" + s.path("none.tif"), "operation=set", "key=a", "value=1"},
        {"map=" + out, "operation=frobnicate"},
        {"map=" + out, "format=xml", "operation=resolved"},
    };
    for (const auto& args : failing) {
        ToolRun r = mervane(args);
        std::string joined;
        for (const std::string& a : args) joined += a + " ";
        EXPECT_NE(r.status, 0) << joined;
        // Checked after each request and not once at the end, so that the message names the
        // request that changed the document.
        EXPECT_EQ(slurp(host_metadata_document_path(out.c_str())), kept) << joined;
    }
    // A refused request must not leave a document for a map that does not exist.
    EXPECT_EQ(slurp(host_metadata_document_path(s.path("none.tif").c_str())), "");

    // --overwrite replaces the document; a fresh output needs no flag.
    EXPECT_EQ(mervane({"--overwrite", "map=" + out, "source_map=" + src, "operation=derive",
                       "command=x", ov})
                  .status,
              0);
    // The key comes from good.json, which shows that the new document was really written.
    EXPECT_EQ(resolved(out)["a"], "1");
    EXPECT_EQ(
        mervane({"map=" + fresh, "source_map=" + src, "operation=derive", "command=x", ov}).status,
        0);

    // A document that is not valid JSON is reported, not replaced.
    std::ofstream(host_metadata_document_path(fresh.c_str())) << "{broken";
    EXPECT_NE(mervane({"map=" + fresh, "operation=resolved", "format=kv"}).status, 0);
    // A set has to read the document before changing it, so broken JSON stops it; the next line
    // checks that the broken text is still there for the user to repair.
    EXPECT_NE(mervane({"map=" + fresh, "operation=set", "key=a", "value=1"}).status, 0);
    EXPECT_EQ(slurp(host_metadata_document_path(fresh.c_str())), "{broken");

    // The superuser is not bound by permission bits, so the write would succeed and the check
    // would mean nothing.
    if (geteuid() != 0) {
        chmod(s.dir.c_str(), 0555);
        EXPECT_NE(mervane({"map=" + src, "operation=set", "key=a", "value=1"}).status, 0);
        // Write permission must be back before the Scratch destructor runs, or it could not unlink
        // the files.
        chmod(s.dir.c_str(), 0700);
    }
}

// set and import refuse what the readers of the document would refuse: a
// key nesting deeper than a document may, or a document past its size
// bound.  The document is kept and stays readable.
TEST(Mervane, SetRefusesDocumentsNoReaderTakes)
{
    Scratch s;
    std::string map = s.path("deep.tif");
    write_host_cube(map);
    // Builds a key of `parts` names joined by dots, each one a nesting level: key_of(3) gives
    // "k.b.c". The letters repeat after 26 parts.
    auto key_of = [](size_t parts) {
        std::string key = "k";
        for (size_t i = 1; i < parts; ++i) key += std::string(".") + char('a' + i % 26);
        return key;
    };
    // The deepest key a document takes, then one level more.
    ASSERT_EQ(mervane({"map=" + map, "operation=set", "key=" + key_of(100), "value=7"}).status, 0);
    // Reading the document back matters as much as the set itself: the limit for writing must not
    // lie above the limit for reading.
    ASSERT_EQ(mervane({"map=" + map, "operation=resolved", "format=kv"}).status, 0);
    EXPECT_EQ(resolved(map)[key_of(100)], "7");
    const std::string doc = host_metadata_document_path(map.c_str());
    const std::string kept = slurp(doc);
    // 17 << 20 is 17,825,792 characters, which puts the merged document past the size bound.
    std::ofstream(s.path("big.json")) << "{\"notes\":\"" << std::string(17u << 20, 'x') << "\"}";
    // Only the first element names its type; the bare braces after it could not be deduced by
    // themselves. The key of 65000 parts makes an argument of 130,003 bytes, just below the
    // 131,072 that Linux allows for one argument, so a larger count could keep the tool from
    // starting at all.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"map=" + map, "operation=set", "key=" + key_of(101), "value=7"},
          {"map=" + map, "operation=set", "key=" + key_of(65000), "value=7"},
          {"map=" + map, "operation=import", "file=" + s.path("big.json")}}) {
        // Cut to 40 characters because the longest key would flood the message.
        SCOPED_TRACE(args[2].substr(0, 40));
        // Demands exactly 1, which tells an orderly refusal from a child that did not start.
        EXPECT_EQ(mervane(args).status, 1);
        EXPECT_EQ(slurp(doc), kept);
    }
    EXPECT_EQ(resolved(map)[key_of(100)], "7");
}

TEST(Mervane, StaleDocumentOfAnEarlierMapIsReplaced)
{
    Scratch s;
    std::string src = s.path("src.tif"), out = s.path("out.tif");
    write_host_cube(src);
    std::ofstream(host_metadata_document_path(out.c_str())) << R"({"dataset_id":"old"})";
    // Keeps the two modification times apart even where the file system stores whole seconds; with
    // equal times the map would not count as newer.
    sleep(1);
    write_host_cube(out);  // the map is newer than the document left behind
    std::ofstream(s.path("ov.json")) << "{}";
    // Runs without --overwrite, so success depends on the old document being recognised as stale.
    EXPECT_EQ(mervane({"map=" + out, "source_map=" + src, "operation=derive", "command=x",
                       "overrides_file=" + s.path("ov.json")})
                  .status,
              0);
    // No dataset_id is given in the overrides or set on the source, so the map's file name is used
    // and "old" is gone.
    EXPECT_EQ(resolved(out)["dataset_id"], "out.tif");
}

// Map names, command lines and override texts are byte strings: bytes that
// are not UTF-8 reach the document as U+FFFD instead of stopping the tool.
TEST(Mervane, DeriveAcceptsTextsThatAreNotUtf8)
{
    Scratch s;
    // The byte 0xff never occurs in valid UTF-8, so this name cannot be stored in JSON unchanged.
    std::string src = s.path("rad\xff.img");
    write_envi_cube(src, "wavelength units = Nanometers\n");
    std::string out = s.path("refl\xfe\xff.tif");
    write_host_cube(out);
    // korvex writes such bytes unchanged into its overrides document.
    std::ofstream(s.path("ov.json")) << "{\"extended_metadata\":{\"processing\":{\"korvex\":"
                                        "{\"source_radiance_map\":\"rad\xff.img\"}}}}";
    ToolRun r =
        mervane({"map=" + out, "source_map=" + src, "operation=derive",
                 "command=korvex input=rad\xff.img", "overrides_file=" + s.path("ov.json")});
    ASSERT_EQ(r.status, 0);
    auto kv = resolved(out);
    // The UTF-8 encoding of U+FFFD. One replacement stands for each bad byte, and the text around
    // it is kept.
    const std::string bad = "\xef\xbf\xbd";
    EXPECT_EQ(kv["extended_metadata.processing.korvex.source_radiance_map"], "rad" + bad + ".img");
    EXPECT_EQ(kv["provenance.command"], "korvex input=rad" + bad + ".img");
    EXPECT_EQ(kv["provenance.source_map"], s.path("rad" + bad + ".img"));
    // The unit comes from the source's header, so the source was opened under its real bytes and
    // not under the replaced name.
    EXPECT_EQ(kv["wavelength_units"], "nm");
}

namespace {

// The cube of write_envi_cube() with other header lines instead of the band table.
void write_envi_cube_with(const std::string& img, const std::string& lines)
{
    // The header carries no wavelength, fwhm or unit fields, so whatever the tool reports about
    // the bands must come from `lines`. Each of these must end with a line break.
    std::vector<float> cells(12, 1.0f);
    std::ofstream(img, std::ios::binary).write(reinterpret_cast<const char*>(cells.data()), 48);
    std::string hdr = img.substr(0, img.size() - 4) + ".hdr";
    std::ofstream(hdr)
        << "ENVI\nsamples = 2\nlines = 2\nbands = 3\nheader offset = 0\n"
           "file type = ENVI Standard\ndata type = 4\ninterleave = bsq\nbyte order = 0\n"
        << lines;
}

}  // namespace

TEST(Mervane, CompletionReadsBandDescriptionsSunAnglesAndAcquisitionTime)
{
    Scratch s;
    std::string map = s.path("scene.img");
    write_envi_cube_with(map,
                         "band names = {Band 1 (452.3 nm), Band 2 (560 nm), Band 3 (2200.5 nm)}\n"
                         "sun elevation = 60\nsun azimuth = 135.5\n"
                         "acquisition time = 2020-03-01T10:30:00Z\n");
    auto kv = resolved(map);
    // The centre is the number followed by a unit, not the first number in the name: "Band 1
    // (452.3 nm)" gives 452.3 and not 1.
    EXPECT_EQ(kv["bands.wavelength"], "452.3,560,2200.5");
    EXPECT_EQ(kv["wavelength_units"], "nm");
    // The header gives the elevation above the horizon, and the zenith angle is its complement: 90
    // - 60 = 30.
    EXPECT_EQ(std::stod(kv["extended_metadata.geometry.sun_zenith_deg"]), 30.0);
    EXPECT_EQ(std::stod(kv["extended_metadata.geometry.sun_azimuth_deg"]), 135.5);
    // 31 days of January, 29 of February and the first of March add up to 61.
    EXPECT_EQ(kv["extended_metadata.acquisition.day_of_year"], "61");  // leap year
    EXPECT_EQ(kv["extended_metadata.acquisition.time"], "2020-03-01T10:30:00Z");

    // Descriptions in micrometres through GDAL, sun angles in its metadata;
    // a band without a centre in its description leaves the table empty.
    for (bool complete : {true, false}) {
        std::string tif = s.path(complete ? "a.tif" : "b.tif");
        GDALAllRegister();
        GDALDatasetH ds =
            GDALCreate(GDALGetDriverByName("GTiff"), tif.c_str(), 2, 2, 2, GDT_Float32, nullptr);
        ASSERT_NE(ds, nullptr);
        GDALSetDescription(GDALGetRasterBand(ds, 1), "0.4523 um");
        // "B2 0.86 micrometers" again puts a digit before the centre, while "NIR" holds no number
        // at all.
        GDALSetDescription(GDALGetRasterBand(ds, 2), complete ? "B2 0.86 micrometers" : "NIR");
        GDALSetMetadataItem(ds, "sun_elevation", "45", nullptr);
        GDALSetMetadataItem(ds, "acquisition time", "2021-12-31", nullptr);
        // Closing writes the file out, which has to happen before the tool opens it.
        GDALClose(ds);
        kv = resolved(tif);
        // The table is all or nothing: a single band without a centre drops the other band's
        // 0.4523 and the unit too, since a shorter list would no longer line up with the bands.
        EXPECT_EQ(kv["bands.wavelength"], complete ? "0.4523,0.86" : "") << tif;
        EXPECT_EQ(kv["wavelength_units"], complete ? "um" : "") << tif;
        EXPECT_EQ(std::stod(kv["extended_metadata.geometry.sun_zenith_deg"]), 45.0);
        // A date without a time of day is enough, and 2021 is not a leap year, so December 31 is
        // day 365.
        EXPECT_EQ(kv["extended_metadata.acquisition.day_of_year"], "365");
    }
}
