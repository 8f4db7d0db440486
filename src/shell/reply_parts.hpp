// A large reply's JSON text cut into parts that are each a whole JSON text,
// so that the page parses each part as it arrives, while the next ones are
// on their way, and never holds the whole text.
//
// A part is the text `[more,spine,value]`. `value` is the reply's text from
// the end of the previous part up to a comma past the part size, wrapped in
// the brackets, braces and keys that make it whole: opened as the reply was
// open where the part starts, closed as it is open where the part ends.
// `spine` says where it continues the reply: null for the first part, else
// one entry per container open at its start but the innermost, the key of
// that container's current member (an object) or null (an array: its last
// element). The page joins a part by walking the spine, reading each
// container's first member as the continuation of that current member, and
// adding all the other members to the container where they stand. `more` is
// how many parts follow, 0, 1 or 2 for two or more: the next part is cut
// before this one is given, so that the page may ask for the two after it
// without asking past the last.
//
// A part whose value holds arrays of repeated short strings (at least 32
// elements, all strings or null, at most a quarter as many distinct texts)
// is `[more,spine,value,codes]`: each such array holds indices instead (null
// stays null), and codes lists `[path,texts]` for each, path being the keys
// and indices from value down to the array, texts its distinct strings. The
// page puts texts[i] back for each index before it joins the part: the
// value is the same, with one string for each distinct text of the array
// (a 100 MB light catalogue's category ids and container extensions were
// two million of its four million strings).
//
// The text is the reply's own JSON, made by this program: a member key that
// repeats in one object would not join as JSON.parse reads it, and no encoder
// writes one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zoq::shell {

class ReplyParts {
public:
    // text (not empty) must outlive this and is read forwards only, once;
    // part_bytes is the size a part reaches before it is cut (at the next
    // comma).
    ReplyParts(std::string_view text, std::size_t part_bytes);

    bool done() const { return !ahead_ && pos_ >= text_.size(); }
    // How much of the text is read: the parts given and the one cut ahead
    // hold copies of it, and nothing before it is read again.
    std::size_t read_bytes() const { return pos_; }
    // The next part's text. Call only while !done().
    std::string next();

private:
    struct Level {
        bool object = false;
        bool expect_key = false;  // an object's next string is a key
        std::string key;          // an object's current member key, quoted
    };

    // The text from pos_ up to its next cut, as a part whose `more` is
    // still to be written (its second character).
    std::string cut();

    std::string_view text_;
    std::size_t part_bytes_;
    std::size_t pos_ = 0;      // where the next part's text starts
    std::vector<Level> open_;  // containers open at pos_
    std::optional<std::string> ahead_;  // the part after the one given last
};

}  // namespace zoq::shell
