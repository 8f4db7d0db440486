// A chunked input of bytes: what the streaming readers (the panel's category
// and title lists, the programme guide's XML) read from, whether the bytes
// come from a file, a decompressor or a test's pieces.
#pragma once

#include <cstddef>

#include "core/result.hpp"

namespace zoq::core {

// A byte stream positioned at the start of its content. read() fills up to
// `capacity` bytes and returns how many (0 at the end) or the stream's error.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual Result<std::size_t> read(char* buffer, std::size_t capacity) = 0;
};

}  // namespace zoq::core
