// The guide's XML pull tokenizer; see the header. Hot paths scan with memchr;
// every construct is delimited by a fixed byte sequence, so no state outside
// one event is kept and no nesting is tracked.
#include "guide/xml_tokenizer.hpp"

#include <algorithm>
#include <iterator>
#include <cstring>

namespace zoq::guide {
namespace {

// Turns a byte stream into XML events one call at a time, and splits the raw text of a tag into
// attributes. next() first drops the bytes of the previous event, then chooses markup, reference
// or text by the first byte; the scanners refill the buffer whenever an event is not complete. A
// refill can move or reallocate the buffer, so positions are kept as offsets from head_ and views
// are built only when the event is ready. Those views last until the following next(). Malformed
// markup gives an error event and reading goes on, while input errors and a document cut inside
// markup end it.
constexpr std::size_t npos = std::string_view::npos;

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bytes that cannot start a tag name.
bool bad_name_start(char c) {
    // Bytes from 0x80 up pass, so names in UTF-8 are accepted without being decoded.
    return is_xml_space(c) || c == '>' || c == '/' || c == '<' || c == '=' || c == '"' || c == '\'' || c == '&' ||
           c == '!' || c == '?' || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Bounds the look-ahead after an "&": a name of 256 bytes followed by ";" is still a reference, a
// longer one is text.
constexpr std::size_t kMaxReferenceName = 256;

}  // namespace

// ---- attributes ----

bool XmlAttributeIterator::seen_in_place(std::string_view name) const {
    for (std::size_t i = 0; i < first_count_; ++i)
        if (first_names_[i] == name) return true;
    return false;
}

// Returns the next well-formed pair and leaves pos behind its closing quote; malformed pieces are
// passed over. In a=1 b="2" the unquoted a is skipped and b is returned with the value 2.
// Duplicates are not its concern, next() sorts them out.
bool XmlAttributeIterator::scan(std::size_t& pos, std::string_view& name, std::string_view& value) const {
    const std::string_view a = area_;
    while (pos < a.size()) {
        while (pos < a.size() && is_xml_space(a[pos])) ++pos;
        if (pos >= a.size()) return false;
        const std::size_t name_start = pos;
        while (pos < a.size() && !is_xml_space(a[pos]) && a[pos] != '=' && a[pos] != '"' && a[pos] != '\'')
            ++pos;
        std::string_view n = a.substr(name_start, pos - name_start);
        while (pos < a.size() && is_xml_space(a[pos])) ++pos;
        if (pos >= a.size() || a[pos] != '=') {
            // A name without a value, or a stray quote: skip it (and a quoted run).
            if (pos < a.size() && (a[pos] == '"' || a[pos] == '\'')) {
                // The quoted run is skipped whole, so that an "=" or a name inside it is not taken
                // for an attribute.
                std::size_t close = a.find(a[pos], pos + 1);
                pos = close == npos ? a.size() : close + 1;
            } else if (n.empty() && pos < a.size()) {
                ++pos;
            }
            continue;
        }
        ++pos;  // '='
        while (pos < a.size() && is_xml_space(a[pos])) ++pos;
        if (pos >= a.size()) return false;
        const char quote = a[pos];
        if (quote != '"' && quote != '\'') {
            while (pos < a.size() && !is_xml_space(a[pos])) ++pos;  // unquoted value: malformed
            continue;
        }
        std::size_t close = a.find(quote, pos + 1);
        // A value without its closing quote takes the rest of the area with it, and no pair is
        // returned for it.
        if (close == npos) {
            pos = a.size();
            return false;
        }
        std::string_view v = a.substr(pos + 1, close - pos - 1);
        pos = close + 1;
        // A value with nothing before its "=" is consumed and dropped.
        if (n.empty()) continue;
        name = n;
        value = v;
        return true;
    }
    return false;
}

// Switches the iterator to its second mode for tags with many attributes. Sorting finds the
// duplicates without comparing each name with all earlier ones, so the cost stays low for very
// long tags.
void XmlAttributeIterator::index_rest(std::size_t pos) {
    indexed_ = true;
    const char* base = area_.data();
    // Offsets into the area take less room than two views per attribute.
    auto offset = [base](std::string_view part) { return static_cast<std::uint32_t>(part.data() - base); };
    std::string_view n, v;
    while (scan(pos, n, v))
        items_.push_back(
            {offset(n), static_cast<std::uint32_t>(n.size()), offset(v), static_cast<std::uint32_t>(v.size())});
    pos_ = pos;
    auto name_of = [&](std::uint32_t i) { return area_.substr(items_[i].name_at, items_[i].name_size); };
    // Items by name, then by place: the first of each run is the first of its name.
    std::vector<std::uint32_t> order(items_.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
        const std::string_view a = name_of(x), b = name_of(y);
        return a != b ? a < b : x < y;
    });
    // Marked by place in the tag, not by sorted place, so next() still delivers in document order.
    // For the names b, a, b the sorted order is 1, 0, 2; items 0 and 1 are kept and the second b
    // is not. Names already returned from the in-place list are left out too.
    keep_.assign(items_.size(), false);
    for (std::size_t k = 0; k < order.size(); ++k) {
        const std::string_view n_k = name_of(order[k]);
        const bool first_of_run = k == 0 || name_of(order[k - 1]) != n_k;
        if (first_of_run && !seen_in_place(n_k)) keep_[order[k]] = true;
    }
}

bool XmlAttributeIterator::next(std::string_view& name, std::string_view& value) {
    if (!indexed_) {
        // Scanning moves a copy; pos_ follows only when an attribute has been dealt with. It
        // therefore still points before the attribute that no longer fits, and index_rest reads
        // that one again.
        std::size_t at = pos_;
        std::string_view n, v;
        while (scan(at, n, v)) {
            // The first value of a repeated name wins. This test comes before the one for a full
            // list, so a mere duplicate does not start the indexing.
            if (seen_in_place(n)) {
                pos_ = at;
                continue;
            }
            if (first_count_ == std::size(first_names_)) {
                // One name more than fits in place: the rest of the tag, this
                // attribute included, is read whole and sorted.
                index_rest(pos_);
                break;
            }
            first_names_[first_count_++] = n;
            pos_ = at;
            name = n;
            value = v;
            return true;
        }
        if (!indexed_) {
            pos_ = at;
            return false;
        }
    }
    // Indexed mode: the walk skips the duplicates and goes on from next_item_ at each call.
    while (next_item_ < items_.size()) {
        const std::size_t i = next_item_++;
        if (!keep_[i]) continue;
        name = area_.substr(items_[i].name_at, items_[i].name_size);
        value = area_.substr(items_[i].value_at, items_[i].value_size);
        return true;
    }
    return false;
}

// ---- buffer ----

XmlPullTokenizer::XmlPullTokenizer(core::ByteSource& source, std::size_t read_size)
    : source_(source), read_size_(read_size), buf_(std::max<std::size_t>(read_size * 2, 16384)) {}

// Adds up to read_size_ bytes behind the unconsumed ones. Pointers and views into the buffer are
// invalid afterwards, offsets from head_ stay right. Both an error and the end are remembered, so
// later calls return the same answer without reading the source again.
XmlPullTokenizer::Fill XmlPullTokenizer::fill() {
    if (!input_error_.empty()) return Fill::Failed;
    if (source_done_) return Fill::End;
    // Limits the memory that one event can claim: bytes are dropped only between events, so a tag
    // that never closes would otherwise grow the buffer without end.
    if (tail_ - head_ >= kMaxEventBytes) {
        input_error_ = "markup or text longer than " + std::to_string(kMaxEventBytes) + " bytes";
        return Fill::Failed;
    }
    if (head_ > 0) {
        // Closes the gap left by consumed bytes. base_ grows by what head_ loses, so their sum,
        // the position in the input, does not change.
        std::memmove(buf_.data(), buf_.data() + head_, tail_ - head_);
        base_ += head_;
        tail_ -= head_;
        head_ = 0;
    }
    // Doubling keeps the number of reallocations low for a long event; the second term guarantees
    // room for one full read.
    if (buf_.size() - tail_ < read_size_) buf_.resize(std::max(buf_.size() * 2, tail_ + read_size_));
    auto n = source_.read(buf_.data() + tail_, read_size_);
    if (!n) {
        // An empty input_error_ means no error, so a failure without a text must be given one or
        // it would go unnoticed.
        input_error_ = n.error().empty() ? "input error" : n.error();
        return Fill::Failed;
    }
    if (*n == 0) {
        source_done_ = true;
        return Fill::End;
    }
    tail_ += *n;
    return Fill::Data;
}

// Counts from head_, not from the last byte looked at. The result is Data when n bytes are there,
// otherwise the reason why they cannot come.
XmlPullTokenizer::Fill XmlPullTokenizer::ensure(std::size_t n) {
    while (tail_ - head_ < n) {
        Fill f = fill();
        if (f != Fill::Data) return f;
    }
    return Fill::Data;
}

std::size_t XmlPullTokenizer::find_byte(char c, std::size_t from, Fill& why) {
    for (;;) {
        if (head_ + from < tail_) {
            const void* hit = std::memchr(buf_.data() + head_ + from, c, tail_ - head_ - from);
            if (hit) return static_cast<const char*>(hit) - (buf_.data() + head_);
        }
        // Only bytes that arrive from now on still need a search. The offset survives the refill,
        // unlike the pointer used above.
        from = std::max(from, tail_ - head_);
        why = fill();
        if (why != Fill::Data) return npos;
    }
}

std::size_t XmlPullTokenizer::find_seq(std::string_view seq, std::size_t from, Fill& why) {
    for (;;) {
        const std::size_t avail = tail_ - head_;
        if (from + seq.size() <= avail) {
            std::string_view hay(buf_.data() + head_, avail);
            std::size_t hit = hay.find(seq, from);
            if (hit != npos) return hit;
            // Backs up by one byte less than the sequence, which may lie across two reads. With 10
            // bytes searched for "-->", the next search starts at 8, where a "--" may already
            // stand.
            from = avail - seq.size() + 1;
        }
        why = fill();
        if (why != Fill::Data) return npos;
    }
}

// A well-formed reference starts at `rel` ("&"): one or more bytes that are
// not white space or markup, then ";". `end` gets the offset after the ";".
bool XmlPullTokenizer::reference_at(std::size_t rel, std::size_t& end) {
    for (std::size_t i = rel + 1; i <= rel + 1 + kMaxReferenceName; ++i) {
        // A failed read gives false just as a bare "&" does, so callers look at input_error_
        // before they treat the "&" as text.
        if (head_ + i >= tail_ && ensure(i + 1) != Fill::Data) return false;
        const char c = buf_[head_ + i];
        if (c == ';') {
            // "&;" has no name and stays text.
            if (i == rel + 1) return false;
            end = i + 1;
            return true;
        }
        if (is_xml_space(c) || c == '<' || c == '&' || c == '>' || c == '"' || c == '\'') return false;
    }
    return false;
}

// ---- events ----

const XmlEvent& XmlPullTokenizer::emit(XmlEventKind kind, std::size_t consumed) {
    event_.kind = kind;
    event_.fatal = false;
    // The bytes are only noted here and dropped by the following next(); dropping them now would
    // let a refill overwrite what the event's views show.
    pending_consume_ = consumed;
    return event_;
}

const XmlEvent& XmlPullTokenizer::recoverable(std::string message, std::size_t consumed) {
    event_.name = {};
    event_.body = {};
    event_.message = std::move(message);
    emit(XmlEventKind::Error, consumed);
    return event_;
}

const XmlEvent& XmlPullTokenizer::fatal(std::string message) {
    // After this event each next() returns the end of the document, whatever is left in the
    // buffer.
    done_ = true;
    event_.name = {};
    event_.body = {};
    event_.message = std::move(message);
    emit(XmlEventKind::Error, tail_ - head_);
    // Set after emit(), which clears it.
    event_.fatal = true;
    return event_;
}

// The document stopped inside `what`: an input error, or its end.
const XmlEvent& XmlPullTokenizer::stopped(Fill why, std::string_view what) {
    if (why == Fill::Failed) return fatal(input_error_);
    return fatal("unexpected end of document inside " + std::string(what));
}

const XmlEvent& XmlPullTokenizer::next() {
    head_ += pending_consume_;
    pending_consume_ = 0;
    event_.name = {};
    event_.body = {};
    if (done_) return emit(XmlEventKind::EndOfDocument, 0);
    if (at_start_) {
        at_start_ = false;
        // The result is not needed: a document shorter than three bytes has no byte order mark,
        // and an error is kept for the next refill.
        ensure(3);
        if (tail_ - head_ >= 3 && std::memcmp(buf_.data() + head_, "\xEF\xBB\xBF", 3) == 0) head_ += 3;
    }
    if (head_ == tail_) {
        Fill f = fill();
        if (f == Fill::Failed) return fatal(input_error_);
        if (f == Fill::End) {
            done_ = true;
            return emit(XmlEventKind::EndOfDocument, 0);
        }
    }
    const char c = buf_[head_];
    if (c == '<') return markup();
    if (c == '&') {
        std::size_t end = 0;
        if (reference_at(0, end)) {
            // Built after reference_at, which may have moved the buffer. For "&amp;" the end is 5,
            // so the name is the 3 bytes after the "&".
            event_.name = std::string_view(buf_.data() + head_ + 1, end - 2);
            return emit(XmlEventKind::Reference, end);
        }
        if (!input_error_.empty()) return fatal(input_error_);
    }
    return text();
}

const XmlEvent& XmlPullTokenizer::text() {
    // An "&" at the start has already been refused as a reference by next(), so the search for the
    // next one begins behind it.
    std::size_t rel = buf_[head_] == '&' ? 1 : 0;
    // Where the text's "<" is, once seen, and how far the buffer has been
    // searched for it: each byte is searched once, however many bare "&"
    // the text holds (each would otherwise search the rest of the buffer).
    std::size_t lt_at = npos;
    std::size_t lt_searched = rel;
    for (;;) {
        const std::size_t avail = tail_ - head_;
        const char* p = buf_.data() + head_ + rel;
        const char* e = buf_.data() + tail_;
        if (lt_at == npos && lt_searched < avail) {
            const char* from = buf_.data() + head_ + lt_searched;
            const char* hit = static_cast<const char*>(std::memchr(from, '<', e - from));
            lt_at = hit ? static_cast<std::size_t>(hit - (buf_.data() + head_)) : npos;
            lt_searched = avail;
        }
        const char* lt = lt_at == npos ? nullptr : buf_.data() + head_ + lt_at;
        const char* stop = lt ? lt : e;
        // The search stops at the "<", so an "&" inside the following tag is never taken for part
        // of this text.
        const char* amp = static_cast<const char*>(std::memchr(p, '&', stop - p));
        if (amp) {
            const std::size_t at = amp - (buf_.data() + head_);
            std::size_t end = 0;
            if (reference_at(at, end)) {
                // The text ends before the reference, which next() then returns by itself. In "a &
                // b &amp; c" the bare "&" at 2 is passed over, and the one at 6 ends the text "a &
                // b ".
                event_.body = std::string_view(buf_.data() + head_, at);
                return emit(XmlEventKind::Text, at);
            }
            if (!input_error_.empty()) return fatal(input_error_);
            rel = at + 1;  // a bare "&" is text
            continue;
        }
        if (lt) {
            const std::size_t at = lt - (buf_.data() + head_);
            event_.body = std::string_view(buf_.data() + head_, at);
            return emit(XmlEventKind::Text, at);
        }
        // Everything buffered has been searched for "&", so the next turn looks only at new bytes.
        rel = avail;
        Fill f = fill();
        if (f == Fill::Failed) return fatal(input_error_);
        // The end of the document is a regular end for text, unlike for markup.
        if (f == Fill::End) {
            event_.body = std::string_view(buf_.data() + head_, tail_ - head_);
            return emit(XmlEventKind::Text, tail_ - head_);
        }
    }
}

const XmlEvent& XmlPullTokenizer::markup() {
    Fill why = ensure(2);
    if (why != Fill::Data) {
        if (why == Fill::Failed) return fatal(input_error_);
        return fatal("unexpected end of document after \"<\"");
    }
    const char second = buf_[head_ + 1];

    if (second == '/') {
        std::size_t close = find_byte('>', 2, why);
        if (close == npos) return stopped(why, "an end tag");
        std::string_view inner(buf_.data() + head_ + 2, close - 2);
        std::size_t name_end = 0;
        while (name_end < inner.size() && !is_xml_space(inner[name_end])) ++name_end;
        std::string_view rest = inner.substr(name_end);
        // White space after the name is allowed, as in "</a >". Anything else there makes the tag
        // an error, and it is skipped up to its ">".
        bool junk = std::any_of(rest.begin(), rest.end(), [](char ch) { return !is_xml_space(ch); });
        if (name_end == 0) return recoverable("end tag without a name", close + 1);
        if (junk) return recoverable("unexpected bytes in an end tag", close + 1);
        event_.name = inner.substr(0, name_end);
        return emit(XmlEventKind::EndTag, close + 1);
    }

    if (second == '?') {
        // Starts behind the "<?", so that in "<?>" the same "?" does not open and close the
        // instruction.
        std::size_t close = find_seq("?>", 2, why);
        if (close == npos) return stopped(why, "a processing instruction");
        std::string_view inner(buf_.data() + head_ + 2, close - 2);
        event_.body = inner;
        // "xml" must be the whole name: "<?xml-stylesheet ...?>" is a processing instruction.
        bool decl = inner.size() >= 3 && inner.substr(0, 3) == "xml" && (inner.size() == 3 || is_xml_space(inner[3]));
        return emit(decl ? XmlEventKind::Declaration : XmlEventKind::ProcessingInstruction, close + 2);
    }

    if (second == '!') {
        // Nine bytes are the length of "<![CDATA[" and of "<!DOCTYPE". Near the end of the
        // document there may be fewer, and the comparisons below then simply fail.
        ensure(9);
        std::string_view head(buf_.data() + head_, std::min<std::size_t>(9, tail_ - head_));
        if (head.substr(0, 4) == "<!--") {
            // Starts behind the four opening bytes, so "<!-->" is not closed by its own dashes.
            std::size_t close = find_seq("-->", 4, why);
            if (close == npos) return stopped(why, "a comment");
            event_.body = std::string_view(buf_.data() + head_ + 4, close - 4);
            return emit(XmlEventKind::Comment, close + 3);
        }
        if (head == "<![CDATA[") {
            std::size_t close = find_seq("]]>", 9, why);
            if (close == npos) return stopped(why, "a CDATA section");
            event_.body = std::string_view(buf_.data() + head_ + 9, close - 9);
            return emit(XmlEventKind::CData, close + 3);
        }
        if (head == "<!DOCTYPE") {
            // Ends at the first ">" outside quotes and outside the internal subset.
            std::size_t i = 9;
            char quote = 0;
            std::size_t depth = 0;
            for (;;) {
                if (head_ + i >= tail_) {
                    Fill f = ensure(i + 1);
                    if (f != Fill::Data) return stopped(f, "a document type declaration");
                }
                const char ch = buf_[head_ + i];
                if (quote) {
                    // Only the same kind of quote closes, so an apostrophe within double quotes
                    // has no effect.
                    if (ch == quote) quote = 0;
                } else if (ch == '"' || ch == '\'') {
                    quote = ch;
                } else if (ch == '[') {
                    ++depth;
                } else if (ch == ']') {
                    if (depth) --depth;
                } else if (ch == '>' && depth == 0) {
                    event_.body = std::string_view(buf_.data() + head_ + 9, i - 9);
                    return emit(XmlEventKind::Doctype, i + 1);
                }
                ++i;
            }
        }
        std::size_t close = find_byte('>', 2, why);
        if (close == npos) return stopped(why, "a markup declaration");
        return recoverable("unknown markup declaration", close + 1);
    }

    // Just the "<" is consumed, so what follows it is read anew: "a < b" gives the text "a ", an
    // error and the text " b".
    if (bad_name_start(second)) return recoverable("\"<\" not followed by a tag name", 1);

    // A start tag: ends at the first ">" outside quoted values.
    std::size_t i = 1;
    char quote = 0;
    for (;;) {
        if (head_ + i >= tail_) {
            Fill f = ensure(i + 1);
            if (f != Fill::Data) return stopped(f, "a start tag");
        }
        const char* p = buf_.data() + head_ + i;
        const char* e = buf_.data() + tail_;
        // A quoted value may hold ">", as in <a t="x>y">, so the search jumps straight to the
        // closing quote.
        if (quote) {
            const char* q = static_cast<const char*>(std::memchr(p, quote, e - p));
            if (!q) {
                // The open quote is remembered across the refill, and the bytes already searched
                // are not looked at again.
                i = tail_ - head_;
                continue;
            }
            quote = 0;
            i = q - (buf_.data() + head_) + 1;
            continue;
        }
        while (p < e && *p != '>' && *p != '"' && *p != '\'') ++p;
        i = p - (buf_.data() + head_);
        if (p == e) continue;
        if (*p != '>') {
            quote = *p;
            ++i;
            continue;
        }
        break;
    }
    const std::size_t close = i;  // offset of '>'
    const bool empty = buf_[head_ + close - 1] == '/' && close >= 2;
    // For "<br/>" the ">" is at 4 and the slash is cut off, which leaves the two bytes "br".
    std::string_view inner(buf_.data() + head_ + 1, close - 1 - (empty ? 1 : 0));
    std::size_t name_end = 0;
    while (name_end < inner.size() && !is_xml_space(inner[name_end]) && inner[name_end] != '/') ++name_end;
    event_.name = inner.substr(0, name_end);
    // The attributes are passed on raw, with their leading white space and with references not
    // replaced.
    event_.body = inner.substr(name_end);
    return emit(empty ? XmlEventKind::EmptyTag : XmlEventKind::StartTag, close + 1);
}

}  // namespace zoq::guide
