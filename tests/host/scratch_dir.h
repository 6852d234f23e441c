// Scratch directories and a georeferencing shared by the raster host tests.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <set>
#include <stdlib.h>
#include <string>
#include <unistd.h>

namespace hosttest {

inline const double GT[6] = {500000.0, 30.0, 0.0, 4200000.0, 0.0, -30.0};

// A new empty directory under /tmp whose name starts with `prefix`.
inline std::string make_dir(const char* prefix = "korvex-host") {
    std::string d = std::string("/tmp/") + prefix + "-XXXXXX";
    EXPECT_NE(mkdtemp(d.data()), nullptr);
    return d;
}

// Names in `dir`, without "." and "..".
inline std::set<std::string> listing(const std::string& dir) {
    std::set<std::string> s;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") s.insert(e->d_name);
    if (d) closedir(d);
    return s;
}

// Removes the files of `dir`, then `dir` itself.
inline void remove_dir(const std::string& dir) {
    for (const std::string& f : listing(dir)) unlink((dir + "/" + f).c_str());
    rmdir(dir.c_str());
}

}  // namespace hosttest
