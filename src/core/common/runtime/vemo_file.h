#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/common/runtime/bytes.h"

namespace vemo {

enum class seek_origin { current = 0, begin = 1, end = 2 };

/// One interface to a file, whether it is a stdio stream or a read-only block of the caller's memory.
/// Belongs to one file source and is used from one thread at a time.
class vemo_file {
public:
    enum class mode { read = 0, write = 1, update = 2 };

    vemo_file() = default;
    vemo_file(const vemo_file&) = delete;
    vemo_file& operator=(const vemo_file&) = delete;
    virtual ~vemo_file();

    /// Whether `name` can be opened for reading.
    virtual bool exists(const std::string& name);
    /// mode::update creates the file when it cannot be opened as it is.
    virtual bool open(const std::string& name, mode how);
    /// Takes over an open stream, and will close it.
    virtual void attach(std::FILE* stream);
    /// Reads from `block`, which stays the caller's, instead of a stream. False for an empty block.
    virtual bool set_memory(byte_view block);
    void close();

    /// These return the number of bytes moved.
    virtual std::size_t read(byte_span destination);
    virtual std::size_t write(byte_view bytes);

    virtual bool seek(std::int64_t offset, seek_origin origin);
    virtual bool flush();
    /// These return -1 when there is no answer.
    virtual std::int64_t tell() const;
    virtual std::int64_t size() const;
    /// A block of memory, or a stream on a regular file: not a directory, a device, a pipe or a socket.
    bool is_regular() const;

    virtual bool eof() const;
    virtual bool disk_full() const;
    virtual bool is_open() const { return in_memory() || m_stream; }
    /// The name last opened or found to exist.
    const std::string& name() const { return m_name; }
    /// The errno of the last failed open, existence test or write.
    int last_error() const { return m_last_error; }

private:
    bool in_memory() const { return !m_memory.empty(); }
    /// Records the outcome of an attempt to open `name`.
    bool note_opened(const std::string& name, const std::FILE* stream);

    std::string m_name;
    std::FILE* m_stream = nullptr;
    int m_last_error = 0;
    byte_view m_memory;
    std::int64_t m_memory_position = 0;
};

}  // namespace vemo
