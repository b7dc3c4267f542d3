// A fresh temporary directory for one test, removed with its contents, the
// writing of the test's input files, and a TMPDIR setting for one test.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <stdexcept>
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

// Writes `bytes` as the whole file `path`; throws std::runtime_error when it cannot.
inline void write_bytes(const std::string& path, std::span<const std::uint8_t> bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

// Sets TMPDIR for one test and puts back what was there.
class TmpdirSetting {
public:
    explicit TmpdirSetting(const std::string& value)
    {
        if (const char* old = std::getenv("TMPDIR"))
            old_ = old;
        ::setenv("TMPDIR", value.c_str(), 1);
    }
    ~TmpdirSetting()
    {
        if (old_)
            ::setenv("TMPDIR", old_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    TmpdirSetting(const TmpdirSetting&) = delete;
    TmpdirSetting& operator=(const TmpdirSetting&) = delete;

private:
    std::optional<std::string> old_;
};
