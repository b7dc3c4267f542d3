// A fresh temporary directory for one test, removed with its contents.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/support/host_support.h"

class ScratchDir : public marlune::host::TempDir {
public:
    ScratchDir() : TempDir("marlune-test") {}

    // Names of the entries, sorted.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(path()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};
