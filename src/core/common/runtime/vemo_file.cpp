/*
 * Reads, writes and seeks on either a stdio stream or a block of memory. A block that has been set
 * goes before the stream in reading, seeking and the queries of position, size and end, and makes
 * write() return 0. open() and exists() both report through note_opened(), which keeps the name on
 * success and errno on failure.
 */
#include "core/common/runtime/vemo_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/common/runtime/logger.h"

namespace vemo {

vemo_file::~vemo_file()
{
    close();
}

bool vemo_file::exists(const std::string& name)
{
    std::FILE* probe = std::fopen(name.c_str(), "re");
    if (!note_opened(name, probe)) return false;
    std::fclose(probe);
    return true;
}

// Write mode goes straight to "w", which empties an existing file. Update mode tries "r+" first,
// because that keeps the contents, and falls back to "w".
bool vemo_file::open(const std::string& name, mode how)
{
    close();
    // "e" keeps the descriptor out of the host's child processes.
    if (how != mode::write) m_stream = std::fopen(name.c_str(), how == mode::read ? "re" : "r+e");
    if (!m_stream && how != mode::read) m_stream = std::fopen(name.c_str(), "we");
    return note_opened(name, m_stream);
}

// Must follow fopen directly, since another library call in between could change errno.
bool vemo_file::note_opened(const std::string& name, const std::FILE* stream)
{
    if (stream)
        m_name = name;
    else
        m_last_error = errno;
    return stream != nullptr;
}

void vemo_file::attach(std::FILE* stream)
{
    // Attaching the stream that is already held must not close it, or m_stream would point to a
    // closed file.
    if (stream != m_stream) close();
    m_stream = stream;
}

bool vemo_file::set_memory(byte_view block)
{
    if (!block.data() || block.empty()) return false;
    m_memory = block;
    m_memory_position = 0;
    return true;
}

void vemo_file::close()
{
    if (m_stream) std::fclose(m_stream);
    m_stream = nullptr;
}

std::size_t vemo_file::read(byte_span destination)
{
    if (destination.empty()) return 0;
    if (in_memory()) {
        const byte_view rest = m_memory.subspan(static_cast<std::size_t>(m_memory_position));
        const std::size_t count = std::min(rest.size(), destination.size());
        std::copy_n(rest.begin(), count, destination.begin());
        m_memory_position += static_cast<std::int64_t>(count);
        return count;
    }
    if (m_stream) return std::fread(destination.data(), 1, destination.size(), m_stream);
    VEMO_LOG(error, general) << "vemo_file::read the_file is NULL";
    return 0;
}

std::size_t vemo_file::write(byte_view bytes)
{
    if (in_memory() || !m_stream || bytes.empty()) return 0;
    const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), m_stream);
    if (written < bytes.size()) m_last_error = errno;
    return written;
}

bool vemo_file::seek(std::int64_t offset, seek_origin origin)
{
    if (!in_memory()) {
        const int whence = origin == seek_origin::current ? SEEK_CUR
                           : origin == seek_origin::begin ? SEEK_SET
                                                          : SEEK_END;
        return m_stream && fseeko(m_stream, offset, whence) == 0;
    }
    const std::int64_t base = origin == seek_origin::current ? m_memory_position
                              : origin == seek_origin::begin ? 0
                                                             : size();
    // Comparing the offset with the distance to either end avoids a sum that could overflow. From
    // position 40 in 100 bytes, offsets from -40 to 60 pass; 60 lands on the end, where read()
    // returns 0.
    if (offset < -base || offset > size() - base) return false;
    m_memory_position = base + offset;
    return true;
}

bool vemo_file::flush()
{
    return !m_stream || std::fflush(m_stream) == 0;
}

std::int64_t vemo_file::tell() const
{
    if (in_memory()) return m_memory_position;
    return m_stream ? ftello(m_stream) : -1;
}

std::int64_t vemo_file::size() const
{
    if (in_memory()) return std::ssize(m_memory);
    struct stat status {};
    return m_stream && fstat(fileno(m_stream), &status) == 0 ? status.st_size : -1;
}

bool vemo_file::is_regular() const
{
    if (in_memory()) return true;
    struct stat status {};
    return m_stream && fstat(fileno(m_stream), &status) == 0 && S_ISREG(status.st_mode);
}

bool vemo_file::eof() const
{
    // Memory is at its end as soon as the last byte has been read; a stream says so only after a
    // read has tried to go past the end.
    if (in_memory()) return m_memory_position == size();
    return !m_stream || std::feof(m_stream) != 0;
}

bool vemo_file::disk_full() const
{
    // Stays true after a later success, because only another failure replaces the stored errno.
    return m_last_error == ENOSPC;
}

}  // namespace vemo
