// Values drawn one after the other from a fuzz input; once the input is
// used up every value is its default, so a short input still describes a
// whole, valid product that the remaining bytes then bend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

struct FuzzInput {
    const uint8_t* data;
    size_t size;

    uint8_t byte(uint8_t fallback)
    {
        if (size == 0) return fallback;
        --size;
        return *data++;
    }
    // A small count: `fallback` shifted by -2 ... +2 (never below 0).
    int count(int fallback)
    {
        const int d = size == 0 ? 0 : int(byte(2) % 5) - 2;
        return fallback + d < 0 ? 0 : fallback + d;
    }
    // Four raw bytes as a float (NaN, infinities and subnormals included),
    // after a byte saying whether to take them.
    float number(float fallback)
    {
        if (size < 5 || (byte(0) & 3) != 0) return fallback;
        float v;
        std::memcpy(&v, data, sizeof v);
        data += sizeof v;
        size -= sizeof v;
        return v;
    }
    std::string rest()
    {
        std::string s(reinterpret_cast<const char*>(data), size);
        data += size;
        size = 0;
        return s;
    }
};

// A private folder for the files a harness writes, made once per process
// (/tmp/korvex-fuzz-<tag>-XXXXXX; /tmp itself if it cannot be made).
inline std::string fuzz_scratch_dir(const char* tag)
{
    static std::string dir;
    if (dir.empty()) {
        std::string t = std::string("/tmp/korvex-fuzz-") + tag + "-XXXXXX";
        dir = mkdtemp(t.data()) ? t : "/tmp";
    }
    return dir;
}
