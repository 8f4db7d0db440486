// A small streaming XML pull tokenizer for guide files. It is lenient the way
// real guides need: end tags are not matched against start tags, a bare "&"
// is text, comments are not checked, names and values come out as raw bytes.
// It never recurses, keeps one buffer that only grows to the size of the
// largest single event (capped), and reports each error as recoverable (it
// goes on with the next event) or fatal (only the end follows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_source.hpp"
#include "core/result.hpp"

namespace zoq::guide {

enum class XmlEventKind : std::uint8_t {
    StartTag,
    EmptyTag,  // self-closed: <a/>
    EndTag,
    Text,       // raw bytes between markup and references
    Reference,  // &name; with `name` the bytes between "&" and ";"
    CData,
    Comment,
    Declaration,  // <?xml ...?>
    ProcessingInstruction,
    Doctype,
    Error,
    EndOfDocument,
};

struct XmlEvent {
    XmlEventKind kind = XmlEventKind::EndOfDocument;
    std::string_view name;  // tag name, reference name
    std::string_view body;  // attribute area of a start tag, text, CDATA or comment content
    bool fatal = false;     // Error: nothing but the end follows
    std::string message;    // Error: what went wrong
};

// Walks the raw attribute area of a start tag. Malformed attributes and
// repeats of a name already seen are skipped (the first one wins). A tag
// with more names than fit in place (rare, or hostile: a tag may hold
// millions) is read whole once, and its repeats found by one sort, so the
// walk stays within n log n name comparisons whatever the names.
class XmlAttributeIterator {
public:
    explicit XmlAttributeIterator(std::string_view area) : area_(area) {}
    bool next(std::string_view& name, std::string_view& value);

private:
    // The next well-formed attribute from `pos`, repeats included.
    bool scan(std::size_t& pos, std::string_view& name, std::string_view& value) const;
    bool seen_in_place(std::string_view name) const;
    // Reads every attribute from `pos` on and marks the first of each name.
    void index_rest(std::size_t pos);

    // An attribute as offsets into the area (a tag is far below 4 GiB).
    struct Item {
        std::uint32_t name_at, name_size, value_at, value_size;
    };

    std::string_view area_;
    std::size_t pos_ = 0;
    // Names handed out so far, while they fit in place.
    std::string_view first_names_[8];
    std::size_t first_count_ = 0;
    // Past them: the rest of the tag, and which of its items are handed out.
    bool indexed_ = false;
    std::vector<Item> items_;
    std::vector<bool> keep_;
    std::size_t next_item_ = 0;
};

class XmlPullTokenizer {
public:
    // Largest single event the tokenizer buffers; beyond it the document is refused.
    static constexpr std::size_t kMaxEventBytes = 32u << 20;

    explicit XmlPullTokenizer(core::ByteSource& source, std::size_t read_size = 8192);

    // The next event; its views stay valid until the next call.
    const XmlEvent& next();
    // Bytes of the document consumed so far (the byte-order mark included).
    std::uint64_t position() const { return base_ + head_ + pending_consume_; }

private:
    enum class Fill { Data, End, Failed };
    Fill fill();
    Fill ensure(std::size_t n);
    // Finds `c` at or after `from` (relative to head_); npos at the end.
    std::size_t find_byte(char c, std::size_t from, Fill& why);
    std::size_t find_seq(std::string_view seq, std::size_t from, Fill& why);
    bool reference_at(std::size_t rel, std::size_t& end);

    const XmlEvent& markup();
    const XmlEvent& text();
    const XmlEvent& emit(XmlEventKind kind, std::size_t consumed);
    const XmlEvent& recoverable(std::string message, std::size_t consumed);
    const XmlEvent& fatal(std::string message);
    const XmlEvent& stopped(Fill why, std::string_view what);

    core::ByteSource& source_;
    std::size_t read_size_;
    std::vector<char> buf_;
    std::size_t head_ = 0, tail_ = 0;
    std::uint64_t base_ = 0;
    bool at_start_ = true;
    bool done_ = false;
    bool source_done_ = false;
    std::string input_error_;
    std::size_t pending_consume_ = 0;
    XmlEvent event_;
};

}  // namespace zoq::guide
