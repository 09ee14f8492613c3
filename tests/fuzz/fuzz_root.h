// A run root of its own for a fuzz target whose parser reads box files: made
// once in TMPDIR, made the host layer's root, and removed when the process
// ends. Aborts when it cannot be made.
#pragma once

#include "platform/host_root.h"

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <string>

inline std::string& FUZZ_RootPath()
{
    static std::string s_root;
    return s_root;
}

// Makes the root, named after `prefix`, and runs HOST_Init on it.
inline void FUZZ_MakeRoot(const char* prefix)
{
    std::string& root = FUZZ_RootPath();
    const char* base = getenv("TMPDIR");
    root = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (mkdtemp(&root[0]) == nullptr)
        abort();
    atexit([] {
        nftw(
            FUZZ_RootPath().c_str(),
            [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
            FTW_DEPTH | FTW_PHYS);
    });
    setenv("RX_ROOT", root.c_str(), 1);
    std::string why;
    if (HOST_Init(&why) != 0)
        abort();
}
