// The HDF5 swath-product reader on a small product whose band tables,
// scale factors, offsets, saturation and geolocation fields and HDF-EOS
// structure metadata come from the input, opened through the raster host.
// Every attempt must end in a cube or a reason; a cube opened has as many
// bands as the product's facts list, in ascending finite wavelength.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <hdf5.h>
#include <unistd.h>

#include "fuzz/fuzz_input.h"
#include "host/host.h"
#include "host/host_internal.h"
#include "products/products.h"
#include "raster/raster.h"
#include "raster/readers.h"

namespace {

// Writes a small two-detector HDF5 product, opens it again by path, and traps when the cube and
// the product's facts disagree. Number lists become attributes on the file's root, while cubes,
// masks, geolocation and the metadata text become datasets in nested groups. One FuzzInput runs
// through the whole of the writing, so the order of the draws fixes the meaning of every byte. The
// file is closed before the raster host opens it, and removed at the end.
void put_numbers(hid_t loc, const std::string& name, const std::vector<float>& v)
{
    hsize_t n = v.size();
    // An empty list still makes an attribute, with a null dataspace: it exists but holds no
    // elements. The reader thus meets a list that is present and empty as well as one that is
    // absent.
    hid_t space = n ? H5Screate_simple(1, &n, nullptr) : H5Screate(H5S_NULL);
    hid_t a = H5Acreate2(loc, name.c_str(), H5T_NATIVE_FLOAT, space, H5P_DEFAULT, H5P_DEFAULT);
    if (a >= 0) {
        if (n) H5Awrite(a, H5T_NATIVE_FLOAT, v.data());
        H5Aclose(a);
    }
    H5Sclose(space);
}

// `type` describes both the memory at `v` and the file, so `v` must hold as many elements of that
// type as the product of `dims`. `lcpl` has to allow missing parent groups to be created, or the
// nested names used here would fail.
void put_array(hid_t f, hid_t lcpl, const std::string& name, hid_t type, std::vector<hsize_t> dims,
               const void* v)
{
    hid_t space = H5Screate_simple(int(dims.size()), dims.data(), nullptr);
    hid_t d = H5Dcreate2(f, name.c_str(), type, space, lcpl, H5P_DEFAULT, H5P_DEFAULT);
    if (d >= 0) {
        H5Dwrite(d, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, v);
        H5Dclose(d);
    }
    H5Sclose(space);
}

bool write_product(const std::string& path, FuzzInput& in)
{
    // Bit 0 adds the saturation masks, bit 1 the geolocation, bit 2 the structure metadata. Bit 3,
    // off by default, keeps a scale factor attribute that has no values.
    const uint8_t parts = in.byte(0x07);
    const int rows = 1 + in.byte(1) % 4, cols = 1 + in.byte(2) % 4;
    hid_t f = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    if (f < 0) return false;
    hid_t lcpl = H5Pcreate(H5P_LINK_CREATE);
    // Creates the groups along a dataset's path on first use; none of them is made explicitly.
    H5Pset_create_intermediate_group(lcpl, 1);
    const std::string fields = "/HDFEOS/SWATHS/PRS_L1_HCO/Data Fields/";
    const std::string geo = "/HDFEOS/SWATHS/PRS_L1_HCO/Geolocation Fields/";
    // VNIR first, then SWIR, each with its own band count: 3 and 4 when the input is empty.
    for (int k = 0; k < 2; ++k) {
        const std::string tag = k ? "Swir" : "Vnir", upper = k ? "SWIR" : "VNIR";
        const int bands = 1 + in.byte(uint8_t(2 + k)) % 6;
        const std::vector<hsize_t> dims = {hsize_t(rows), hsize_t(bands), hsize_t(cols)};
        std::vector<uint16_t> counts(size_t(rows) * size_t(bands) * size_t(cols));
        // The counts are fixed and use no input. The largest cube has 4 * 6 * 4 = 96 elements, so
        // the last value is 1000 + 37 * 95 = 4515, well inside 16 bits.
        for (size_t i = 0; i < counts.size(); ++i) counts[i] = uint16_t(1000 + 37 * i);
        put_array(f, lcpl, fields + upper + "_Cube", H5T_NATIVE_USHORT, dims, counts.data());
        if (parts & 1) {
            // The mask may have up to two bands more or fewer than the cube. With none, the
            // dataset is left out.
            const int mask_bands = in.count(bands);
            std::vector<uint8_t> m(size_t(rows) * size_t(mask_bands) * size_t(cols));
            for (size_t i = 0; i < m.size(); ++i) m[i] = in.byte(0) & 1;
            if (!m.empty())
                put_array(f, lcpl, fields + upper + "_SAT_MASK", H5T_NATIVE_UCHAR,
                          {hsize_t(rows), hsize_t(mask_bands), hsize_t(cols)}, m.data());
        }
        if (parts & 2) {
            // The geolocation grid is sized apart from the cube and may not match it; a side of 0
            // leaves both datasets out.
            const int gr = in.count(rows), gc = in.count(cols);
            std::vector<double> lon(size_t(gr) * size_t(gc)), lat(lon.size());
            for (size_t i = 0; i < lon.size(); ++i) {
                lon[i] = in.number(float(10.0 + 0.01 * double(i)));
                lat[i] = in.number(float(45.0 - 0.01 * double(i)));
            }
            if (!lon.empty()) {
                put_array(f, lcpl, geo + "Longitude_" + upper, H5T_NATIVE_DOUBLE,
                          {hsize_t(gr), hsize_t(gc)}, lon.data());
                put_array(f, lcpl, geo + "Latitude_" + upper, H5T_NATIVE_DOUBLE,
                          {hsize_t(gr), hsize_t(gc)}, lat.data());
            }
        }
        // Every list gets its own length, so centres, widths and flags can disagree with the cube
        // and with each other. Scale and offset normally hold one value and can hold 0 to 3.
        std::vector<float> cw(size_t(in.count(bands))), fw(size_t(in.count(bands))),
            flags(size_t(in.count(bands))), scale(size_t(in.count(1))), offset(size_t(in.count(1)));
        // Descending centres, VNIR 1000 -> 400 nm and SWIR 2500 -> 920 nm
        // unless the input says otherwise.
        for (size_t b = 0; b < cw.size(); ++b)
            cw[b] = in.number(k ? 2500.0f - 300.0f * float(b) : 1000.0f - 100.0f * float(b));
        for (float& x : fw) x = in.number(10.0f);
        for (float& x : flags) x = in.number(1.0f);
        for (float& x : scale) x = in.number(k ? 200.0f : 100.0f);
        for (float& x : offset) x = in.number(0.0f);
        put_numbers(f, "List_Cw_" + tag, cw);
        put_numbers(f, "List_Fwhm_" + tag, fw);
        put_numbers(f, "List_Cw_" + tag + "_Flags", flags);
        // An empty scale is either absent or, with bit 3, present without values. An empty offset
        // is always absent.
        if (!scale.empty() || (parts & 8)) put_numbers(f, "ScaleFactor_" + tag, scale);
        if (!offset.empty()) put_numbers(f, "Offset_" + tag, offset);
    }
    put_numbers(f, "Sun_zenith_angle", {in.number(40.0f)});
    put_numbers(f, "Sun_azimuth_angle", {in.number(150.0f)});
    if (parts & 4) {
        // The rest of the input is the HDF-EOS structure metadata.
        const std::string odl = in.rest();
        hid_t t = H5Tcopy(H5T_C_S1);
        // The extra byte holds the terminating zero, and also keeps the size above zero for an
        // empty text, since HDF5 refuses a string type of size 0.
        H5Tset_size(t, odl.size() + 1);
        hid_t space = H5Screate(H5S_SCALAR);
        hid_t d = H5Dcreate2(f, "/HDFEOS INFORMATION/StructMetadata.0", t, space, lcpl, H5P_DEFAULT,
                             H5P_DEFAULT);
        if (d >= 0) {
            H5Dwrite(d, t, H5S_ALL, H5S_ALL, H5P_DEFAULT, odl.c_str());
            H5Dclose(d);
        }
        H5Sclose(space);
        H5Tclose(t);
    }
    H5Pclose(lcpl);
    H5Fclose(f);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The static initialiser runs once per process and stops HDF5 from printing its error stack at
    // each failed call, which malformed products would otherwise cause over and over.
    static const bool quiet = (H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr), true);
    (void)quiet;
    host_internal_gdal_init();
    const std::string path = fuzz_scratch_dir("swath") + "/PRS_L1_STD_OFFL_fuzz.he5";
    FuzzInput in{data, size};
    if (!write_product(path, in)) return 0;
    HostRaster3d* m = host_raster3d_open_old(path.c_str());
    if (!m) {
        if (!*host_last_error()) __builtin_trap();  // a refusal always says why
    } else {
        int rows = 0, cols = 0, depths = 0;
        host_raster3d_size(m, &rows, &cols, &depths);
        const HostProductFacts facts = host_product_facts(path.c_str());
        // The facts are asked for by path, apart from the open cube, so this checks that both
        // routes keep the same bands.
        if (depths <= 0 || facts.wavelength.size() != size_t(depths)) __builtin_trap();
        // Equal neighbours pass, as 900, 900, 910 does; only a step down traps.
        for (size_t i = 0; i < facts.wavelength.size(); ++i)
            if (!std::isfinite(facts.wavelength[i]) || !(facts.wavelength[i] > 0.0) ||
                (i > 0 && facts.wavelength[i] < facts.wavelength[i - 1]))
                __builtin_trap();
        std::vector<float> band(size_t(rows) * size_t(cols));
        for (int z = 0; z < depths; ++z) host_raster3d_read_band_f(m, z, band.data());
        std::vector<double> lon, lat;
        // Only geolocation the reader accepts is checked, and it must cover the cube's rows * cols
        // exactly.
        if (raster_product_geolocation(path.c_str(), rows, cols, &lon, &lat, nullptr) &&
            (lon.size() != band.size() || lat.size() != band.size()))
            __builtin_trap();
        host_raster3d_close(m);
    }
    unlink(path.c_str());
    return 0;
}
