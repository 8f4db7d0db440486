// The playlist line reader: opens a stored playlist as a byte stream (gzip
// decoded when it starts with the gzip magic, several members one after the
// other, at most 2 GiB of text coming out), reads it line by line, keeps the
// directives that precede an address line, hands each address line to the
// classifier and each accepted entry to the load's writer, counts what it
// accepts and skips, stops at 500,000 entries and polls the stop predicate
// every 1000 entries, every 64 KiB read and at the end of every gzip member.
// Uses attributes, classifier and zlib.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "m3u/classifier.hpp"

namespace zoq::m3u {

inline constexpr std::uint64_t kMaxEntries = 500'000;
inline constexpr std::size_t kMaxLineBytes = 65'536;
inline constexpr std::uint64_t kDecompressedBudget = 0x80000000ull;  // 2 GiB

// A stream of bytes: read() gives up to `capacity` bytes, 0 at the end, or
// the error's text.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    virtual Result<std::size_t> read(char* buffer, std::size_t capacity) = 0;
};

// The list file, decoded when gzip, under the decompressed budget. Errors:
// "open list: " or "read list: " + the short description of the error's kind.
// The gzip decoder asks `stop` (when set) at the end of every member and
// fails with kReadingStopped when it answers true; read_m3u_lines takes that
// for the stop.
Result<std::unique_ptr<ByteStream>> open_list_reader(const std::filesystem::path& list_path,
                                                    std::function<bool()> stop);
inline constexpr std::string_view kReadingStopped = "list reading stopped";
// A stream over another with a byte budget: the read that crosses it fails
// with "list too large once decompressed".
std::unique_ptr<ByteStream> capped_stream(std::unique_ptr<ByteStream> inner, std::uint64_t budget);

// What the reader needs of the load.
struct ReadContext {
    // The load's entry ordinal (1 for the first written entry).
    std::uint64_t* ordinal = nullptr;
    // True means stop; polled at every thousandth ordinal and every 64 KiB read.
    std::function<bool()> stop;
    // Writes one entry (which it may take apart) with its ordinal, counting
    // it in stats; the failure's text ("Failed to write entry: " + engine
    // text) otherwise.
    std::function<std::optional<std::string>(M3uEntry&&, std::uint64_t ordinal, M3uLoadStats&)> write;
    // The text of a failed entry write, when one failed.
    std::optional<std::string> write_failure;
};

// Reads the whole stream (which it owns and releases); the statistics, or the
// read error's own text.
Result<M3uLoadStats> read_m3u_lines(std::unique_ptr<ByteStream> stream, ReadContext& context);

// {"referrer":..,"source":"m3u","url":..,"user_agent":..,"year":..}, keys
// sorted, absent values left out, no spaces.
std::string m3u_entry_data_json(const M3uEntry& entry);

}  // namespace zoq::m3u
