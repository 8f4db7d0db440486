// The streaming XMLTV reader: one pass over a downloaded guide (plain or
// gzip, several gzip members read as one stream) through a size-capped byte
// source and the pull tokenizer. Channels are gathered (at most 100,000),
// programmes inside the time window go one by one to the staging writer, and
// at the end the staging is swapped in, the channel table written and the
// live channels linked. The inflating and tokenizing run on a thread of their
// own, ahead of the staging writes by a bounded queue of programmes. Constant
// memory whatever the guide's size.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/database.hpp"
#include "core/app.hpp"
#include "core/result.hpp"
#include "guide/records.hpp"
#include "guide/xml_tokenizer.hpp"

namespace zoq::guide {

inline constexpr std::uint64_t kDecompressedBudget = 8ull << 30;  // 8 GiB
inline constexpr std::uint64_t kMaxTextRun = 16u << 20;           // bytes without "<"

// Reads a file through one buffer whose first fill can be looked at before
// anything is consumed (the gzip test).
class BufferedFileReader : public core::ByteSource {
public:
    explicit BufferedFileReader(int fd, std::size_t capacity = 8192) : fd_(fd), buf_(capacity) {}
    // Fills the buffer once (if empty) and shows what it holds.
    Result<std::string_view> peek();
    Result<std::size_t> read(char* out, std::size_t n) override;

private:
    int fd_;
    std::vector<char> buf_;
    std::size_t head_ = 0, tail_ = 0;
};

// gzip members one after another, each checked (CRC and length), as one
// stream. At the end of every member it asks `stop` (when set) and fails with
// kGzipStopped when it answers true: a file of many empty members yields no
// byte for a long time, so the reader's own polls would never come.
inline constexpr std::string_view kGzipStopped = "gzip reading stopped";
class GzipSource : public core::ByteSource {
public:
    GzipSource(core::ByteSource& inner, std::function<bool()> stop);
    ~GzipSource() override;
    GzipSource(const GzipSource&) = delete;
    GzipSource& operator=(const GzipSource&) = delete;
    Result<std::size_t> read(char* out, std::size_t n) override;

private:
    struct State;
    core::ByteSource& inner_;
    std::function<bool()> stop_;
    State* state_;
};

// The budget of decompressed bytes and the run of bytes without "<".
class CappedEpgReader : public core::ByteSource {
public:
    explicit CappedEpgReader(core::ByteSource& inner) : inner_(inner) {}
    Result<std::size_t> read(char* out, std::size_t n) override;
    std::uint64_t remaining = kDecompressedBudget;
    std::uint64_t since_last_lt = 0;

private:
    core::ByteSource& inner_;
};

// Seams for tests; the product passes none.
struct XmltvReadOptions {
    std::optional<std::int64_t> now;  // Unix seconds of "now" for the time window
};

Result<XmltvParseCounts> parse_xmltv_into_db(catalog::CatalogDb& db, core::ByteSource& file, bool gzip,
                                             std::uint64_t file_size, const core::App* app,
                                             const XmltvReadOptions& options = {});

// One reference by its name: the five named entities and character
// references; anything else as written ("&name;").
std::string decode_xml_entity(std::string_view name);

}  // namespace zoq::guide
