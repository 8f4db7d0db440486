// Internal to the Xtream JSON readers: list entries located and checked from simdjson's
// structural index (its stage 1, dispatched at run time to the best kernel)
// instead of byte by byte. The text is indexed in windows over one reused
// index buffer; the walk checks what stage 1 does not (the grammar, numbers,
// literals, escapes) and notes the same members as the validating scanner. It
// only ever accepts what the scanner accepts: anything else, an error above
// all, is left to the scanner, which then reports it with its own text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "xtream_json/json_scanner.hpp"

namespace simdjson::internal {
class dom_parser_implementation;
}  // namespace simdjson::internal

namespace zoq::xtream_json::json_scan {

// The text indexed per window, by default; a window is cut just after a `}`
// found at or beyond this size, so it may hold up to twice as much.
inline constexpr std::size_t kDefaultIndexWindow = 256 * 1024;

// Sets the window size of the walks made from now on: 0 turns the indexed
// walk off (every entry goes to the scanner), a tiny size makes windows cut
// strings, escapes and characters. Returns the previous size. For tests.
std::size_t set_index_window_for_tests(std::size_t bytes);
std::size_t index_window();

class IndexedWalk {
public:
    // text: the whole list text (n bytes); only bytes inside it are read.
    IndexedWalk(const char* text, std::size_t n, std::size_t window);
    ~IndexedWalk();
    IndexedWalk(const IndexedWalk&) = delete;
    IndexedWalk& operator=(const IndexedWalk&) = delete;

    // The value that starts at i (outside any string, white space skipped):
    // true when it was walked, with end one past its last byte and its
    // members and depth as the scanner notes them; false when the scanner
    // must take it (an error, a window that could not be indexed, nesting
    // deeper than the walk keeps, ...).
    bool value(std::size_t i, std::size_t& end);

    std::span<const Member> members() const { return {members_.data(), members_count_}; }
    std::size_t depth() const { return depth_; }

private:
    enum class Step { Done, Incomplete, Refused };

    bool load(std::size_t start);
    int index_window(std::size_t start, std::size_t len);
    struct View;
    Step walk(std::uint32_t k, std::size_t& end);
    Step nested(View& v, std::uint32_t& k, std::uint32_t& vend, std::size_t& depth);
    bool scalar(View& v, std::uint32_t p, std::uint32_t q, std::uint32_t& vend, bool& escaped);
    bool key_and_colon(View& v, std::uint32_t k, std::uint32_t& kend, bool& escaped);
    bool other_scalar(std::size_t at, std::size_t end);

    const char* text_;
    std::size_t n_;
    std::size_t window_;
    MemorySource src_;
    Scanner<MemorySource> scan_;  // escapes and numbers, as the scanner checks them
    std::unique_ptr<simdjson::internal::dom_parser_implementation> stage1_;
    std::unique_ptr<char[]> tail_;  // the last window, copied with simdjson's padding
    bool loaded_ = false;
    bool broken_ = false;           // stage 1 is not available: the scanner takes all
    std::size_t wstart_ = 0;        // the window's first byte in the text
    std::size_t wlen_ = 0;
    std::size_t scanner_until_ = 0;  // entries starting before this go to the scanner
    const std::uint32_t* idx_ = nullptr;
    std::uint32_t count_ = 0;   // structurals of the window
    std::uint32_t cursor_ = 0;  // the first structural not yet walked
    std::vector<std::uint32_t> backslashes_;  // of the window, relative, ascending
    std::size_t bs_cursor_ = 0;
    std::vector<Member> members_;
    std::size_t members_count_ = 0;
    std::size_t depth_ = 0;
};

}  // namespace zoq::xtream_json::json_scan
