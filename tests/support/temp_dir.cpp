/*
 * Gives a test its own directory, writes files into it and reads files back whole, with failures
 * reported as exceptions except during removal.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>

namespace vemo::test {

temp_dir::temp_dir()
{
    std::string pattern = std::filesystem::temp_directory_path() / "vemo-test-XXXXXX";
    // mkdtemp() replaces the X's in place, so `pattern` holds the real path afterwards.
    if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), pattern);
    m_path = pattern;
}

temp_dir::~temp_dir()
{
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::string temp_dir::write(const std::string& name, std::span<const std::uint8_t> content) const
{
    return write(name, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
}

std::string temp_dir::write(const std::string& name, std::string_view content) const
{
    std::ofstream out(file(name), std::ios::binary);
    // Without the flush, a full disk could go unnoticed until the stream's destructor, which
    // reports nothing.
    if (!(out << content << std::flush)) throw std::runtime_error("cannot write " + file(name));
    return file(name);
}

bytes read_file(const std::string& path)
{
    bytes content(std::filesystem::file_size(path));
    std::ifstream in(path, std::ios::binary);
    // Reading fewer bytes than the file size sets failbit, so a short read throws too.
    if (!in.read(reinterpret_cast<char*>(content.data()), std::ssize(content)))
        throw std::runtime_error("cannot read " + path);
    return content;
}

}  // namespace vemo::test
