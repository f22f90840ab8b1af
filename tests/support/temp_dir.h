#pragma once

#include <filesystem>
#include <string>

#include "support/bytes.h"

namespace vemo::test {

/// A new, empty directory that is removed with all it holds.
class temp_dir {
public:
    temp_dir();
    temp_dir(const temp_dir&) = delete;
    ~temp_dir();

    const std::filesystem::path& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path / name; }
    /// These return the file's path.
    std::string write(const std::string& name, std::span<const std::uint8_t> content) const;
    std::string write(const std::string& name, std::string_view content) const;

private:
    std::filesystem::path m_path;
};

/// Throws when the file cannot be read.
bytes read_file(const std::string& path);

}  // namespace vemo::test
