// The bounded list readers: one pass over a list answer (an array, or an
// object keyed by positions), each entry located and validated in place by the
// scanner, only entries that pass the size and first-byte tests turned into
// records (from the members the scan noted, so an entry's text is read once),
// then the 1 % tolerance. Also the markup-prefix search.
#include "xtream_json/list_readers.hpp"
#include "xtream_json/field_readers.hpp"
#include "xtream_json/indexed_walk.hpp"
#include "xtream_json/json_scanner.hpp"

#include <simdjson.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <fmt/format.h>

namespace zoq::xtream_json {

std::string ListError::text() const {
    switch (kind) {
        case Kind::UnreadableList: return "unreadable list: " + detail;
        case Kind::TooManyUnreadable: return fmt::format("{} unreadable items of {}", skipped, total);
        case Kind::TooManyItems: return fmt::format("more than {} items", limit);
    }
    return detail;
}

// ---- markup prefix ----

namespace {

bool markup_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Tags that mark a real web page rather than a warning printed before the JSON.
constexpr std::array<std::string_view, 6> kPageTags = {"<!doctype", "<html", "<head", "<body", "<script", "<style"};

}  // namespace

std::size_t skip_leading_markup(std::string_view body) {
    const std::size_t window = std::min(body.size(), kMarkupWindow);
    if (window == 0) return 0;
    std::size_t i = 0;
    while (i < window && markup_space(body[i])) ++i;
    if (i == window) return 0;
    if (body.size() == 1) return 0;
    if (body[i] != '<') return 0;
    std::size_t candidate = std::string_view::npos;
    for (std::size_t p = 0; p + 2 <= window; ++p) {
        if (body[p] != '[' && body[p] != '{') continue;
        std::size_t q = p + 1;
        while (q < window && markup_space(body[q])) ++q;
        if (q < window && std::strchr("\"[]{}", body[q]) != nullptr && body[q] != '\0') {
            candidate = p;
            break;
        }
    }
    if (candidate == std::string_view::npos) return 0;
    std::string prefix(body.substr(0, candidate));
    for (char& c : prefix)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view tag : kPageTags)
        if (prefix.find(tag) != std::string::npos) return 0;
    return candidate;
}

// ---- reading one list ----

namespace {

using json_scan::ScanError;

// A stream read into a buffer that keeps only what the current entry needs.
// Dropped bytes are remembered as line counts so that places stay right.
class StreamSource {
public:
    explicit StreamSource(core::ByteSource& in) : in_(in) {}

    const char* data() const { return buf_.data(); }
    std::size_t size() const { return buf_.size(); }

    bool more() {
        if (ended_) return false;
        constexpr std::size_t kChunk = 64 * 1024;
        const std::size_t old = buf_.size();
        buf_.resize(old + kChunk);
        auto got = in_.read(buf_.data() + old, kChunk);
        if (!got) {
            buf_.resize(old);
            error_ = got.error();
            ended_ = true;
            return false;
        }
        buf_.resize(old + *got);
        if (*got == 0) {
            ended_ = true;
            return false;
        }
        return true;
    }

    // Forgets the bytes before pos when they are worth moving; returns by how
    // much indices shift down.
    std::size_t compact(std::size_t pos) {
        if (pos < 256 * 1024 || pos < buf_.size() / 2) return 0;
        for (std::size_t k = 0; k < pos; ++k) {
            if (buf_[k] == '\n') {
                ++dropped_lines_;
                line_start_abs_ = dropped_ + k + 1;
            }
        }
        buf_.erase(0, pos);
        dropped_ += pos;
        return pos;
    }

    std::string place(const ScanError& err) const {
        const std::size_t pos = std::min(err.pos, buf_.size());
        std::uint64_t line = 1 + dropped_lines_;
        std::uint64_t line_start = line_start_abs_;
        for (std::size_t k = 0; k < pos; ++k) {
            if (buf_[k] == '\n') {
                ++line;
                line_start = dropped_ + k + 1;
            }
        }
        return json_scan::place_text(line, dropped_ + pos - line_start + (err.eof ? 0 : 1));
    }

    const std::optional<std::string>& error() const { return error_; }

private:
    core::ByteSource& in_;
    std::string buf_;
    bool ended_ = false;
    std::optional<std::string> error_;
    std::uint64_t dropped_ = 0;
    std::uint64_t dropped_lines_ = 0;
    std::uint64_t line_start_abs_ = 0;
};

// The whole text in memory; places are counted from its start. The part
// already read may be handed back to the buffer's owner (the consumed hook):
// its line count is kept so that places stay right without reading it again.
class TextSource : public json_scan::MemorySource {
public:
    TextSource(std::string_view text, std::size_t offset, const ConsumedHook* consumed)
        : MemorySource{text.data(), text.size()}, offset_(offset), consumed_(consumed) {}

    std::size_t compact(std::size_t pos) {
        constexpr std::size_t kReleaseStep = 8u << 20;
        if (!consumed_ || !*consumed_ || pos - released_ < kReleaseStep) return 0;
        for (const char* q = p + released_; (q = static_cast<const char*>(std::memchr(q, '\n', p + pos - q)));) {
            ++released_lines_;
            line_start_ = static_cast<std::size_t>(q - p) + 1;
            ++q;
        }
        released_ = pos;
        (*consumed_)(offset_ + pos);
        return 0;
    }

    std::string place(const ScanError& err) const {
        const std::size_t pos = std::min(err.pos, n);
        std::uint64_t line = 1 + released_lines_;
        std::size_t line_start = line_start_;
        for (std::size_t k = released_; k < pos; ++k) {
            if (p[k] == '\n') {
                ++line;
                line_start = k + 1;
            }
        }
        return json_scan::place_text(line, pos - line_start + (err.eof ? 0 : 1));
    }
    std::optional<std::string> error() const { return std::nullopt; }

private:
    std::size_t offset_;
    const ConsumedHook* consumed_;
    std::size_t released_ = 0;
    std::uint64_t released_lines_ = 0;
    std::size_t line_start_ = 0;
};

// Whether a raw object key (between its quotes) is 1 to 19 ASCII digits after
// unescaping.
bool is_position_key(std::string_view raw) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < raw.size(); ++chars) {
        char c = raw[i];
        if (c == '\\') {
            if (i + 5 < raw.size() + 0 && raw[i + 1] == 'u' && raw.substr(i + 2, 2) == "00" && raw[i + 4] == '3' &&
                raw[i + 5] >= '0' && raw[i + 5] <= '9') {
                i += 6;
                continue;
            }
            return false;
        }
        if (!json_scan::is_digit(c)) return false;
        ++i;
    }
    return chars >= 1 && chars <= 19;
}

// Reserves room for n records, asking for huge pages before anything is
// written there: a large list's records are written once, into fresh memory,
// and first touches of 4 KiB pages are then much of the reading's cost.
template <class R>
void reserve_on_huge_pages(std::vector<R>& items, std::size_t n) {
    if (n <= items.capacity()) return;
    std::vector<R> larger;
    larger.reserve(n);
    constexpr std::uintptr_t kHugePage = 2u << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(larger.data());
    const std::uintptr_t from = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t to = (begin + n * sizeof(R)) & ~(kHugePage - 1);
    // A refusal only costs speed.
    if (from < to) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    for (R& r : items) larger.push_back(std::move(r));
    items.swap(larger);
}

// The error of a list that cannot be read: the source's own read fault when it
// has one (placed at the end of what arrived, once the list was opened), else
// the scanner's message at its place.
template <class Src>
ListError unreadable_list(const Src& src, bool opened, const ScanError& err) {
    ListError e;
    e.kind = ListError::Kind::UnreadableList;
    if (src.error()) {
        e.detail = *src.error();
        if (opened) e.detail += src.place(ScanError{nullptr, src.size(), true});
    } else {
        e.detail = std::string(err.message) + src.place(err);
    }
    return e;
}

// One entry of a list as the walk meets it: its position, where its value
// starts and ends in the source, and where the first entry started.
struct ListEntry {
    std::uint64_t position;
    std::size_t start;
    std::size_t end;
    std::size_t first_start;
};

// Walks one list answer, an array or an object keyed by positions: a scalar is
// refused by its type, each entry is located and handed to on_entry (after the
// count cap), and nothing may follow the list. on_entry returns false to stop
// the walk there. Nothing is returned when the list was walked (or stopped).
// entry_value locates and checks one entry's value as the scanner's value().
template <class Src, class EntryValue, class OnEntry>
std::optional<ListError> walk_list(Src& src, json_scan::Scanner<Src>& scan, std::uint64_t cap,
                                   EntryValue&& entry_value, OnEntry&& on_entry) {
    bool opened = false;
    auto unreadable = [&](const ScanError& err) { return unreadable_list(src, opened, err); };
    auto failure = [&](const char* message, std::size_t pos, bool eof) {
        return unreadable(ScanError{message, pos, eof});
    };

    std::size_t i = scan.skip_ws(0);
    if (!scan.have(i)) return failure(json_scan::kEofValue, i, true);
    const char first = src.data()[i];
    if (first != '[' && first != '{') {
        if (first == '"' || first == '-' || json_scan::is_digit(first) || first == 't' || first == 'f' ||
            first == 'n') {
            ScanError err;
            std::size_t end = 0;
            if (!scan.value(i, end, err)) return unreadable(err);
            std::string found = parser_detail::describe_value_found(std::string_view(src.data() + i, end - i));
            ListError e;
            e.detail = "invalid type: " + found + ", expected a list" + src.place(ScanError{nullptr, end - 1, false});
            return e;
        }
        return failure(json_scan::kExpectedValue, i, false);
    }
    const bool object_form = first == '{';
    const char close = object_form ? '}' : ']';
    opened = true;
    i = scan.skip_ws(i + 1);
    if (!scan.have(i)) return failure(object_form ? json_scan::kEofObject : json_scan::kEofList, i, true);

    std::uint64_t handled = 0;
    const std::size_t first_entry = i;
    if (src.data()[i] == close) {
        ++i;
    } else {
        for (;;) {
            i -= src.compact(i);
            ScanError err;
            if (object_form) {
                if (src.data()[i] != '"') return failure(json_scan::kKeyMustBeString, i, false);
                const std::size_t key_start = i;
                if (!scan.string(i, err)) return unreadable(err);
                if (!is_position_key(std::string_view(src.data() + key_start + 1, i - key_start - 2)))
                    return failure(json_scan::kNotAList, i - 1, false);
                i = scan.skip_ws(i);
                if (!scan.have(i)) return failure(json_scan::kEofObject, i, true);
                if (src.data()[i] != ':') return failure(json_scan::kExpectedColon, i, false);
                i = scan.skip_ws(i + 1);
            }
            std::size_t end = 0;
            if (!entry_value(i, end, err)) return unreadable(err);
            if (handled == cap) {
                ListError e;
                e.kind = ListError::Kind::TooManyItems;
                e.limit = cap;
                return e;
            }
            if (!on_entry(ListEntry{handled++, i, end, first_entry})) return std::nullopt;
            i = scan.skip_ws(end);
            if (!scan.have(i)) return failure(object_form ? json_scan::kEofObject : json_scan::kEofList, i, true);
            const char d = src.data()[i];
            if (d == ',') {
                i = scan.skip_ws(i + 1);
                if (!scan.have(i)) return failure(object_form ? json_scan::kEofObject : json_scan::kEofValue, i, true);
                if (src.data()[i] == close) return failure(json_scan::kTrailingComma, i, false);
                continue;
            }
            if (d == close) {
                ++i;
                break;
            }
            return failure(object_form ? json_scan::kExpectedObjectSep : json_scan::kExpectedListSep, i, false);
        }
    }
    i = scan.skip_ws(i);
    if (scan.have(i)) return failure(json_scan::kTrailingCharacters, i, false);
    if (src.error()) return failure(nullptr, i, true);
    return std::nullopt;
}

// Entries of a text in memory are walked from simdjson's structural index
// when it can (the same bounds and members as the scanner's), else scanned.
template <class Src>
struct EntryWalk {
    explicit EntryWalk(Src&) {}
    static constexpr bool kIndexed = false;
};
template <>
struct EntryWalk<TextSource> {
    explicit EntryWalk(TextSource& src) : walk(src.data(), src.size(), json_scan::index_window()) {}
    static constexpr bool kIndexed = true;
    json_scan::IndexedWalk walk;
};

// check_utf8: whether the scanner checks strings for UTF-8 (the text is not
// valid UTF-8 throughout); utf8_known false leaves it to be learnt the first
// time the scanner takes an entry (indexed windows check UTF-8 themselves).
template <class R, class Src>
ListResult<R> read_list(Src& src, std::uint64_t cap, bool check_utf8, bool utf8_known = true) {
    json_scan::Scanner<Src> scan(src, check_utf8);
    scan.note_members(true);
    ParsedList<R> out;
    EntryWalk<Src> indexed(src);
    std::span<const json_scan::Member> members;
    std::size_t depth = 0;
    auto entry_value = [&](std::size_t i, std::size_t& end, ScanError& err) {
        if constexpr (EntryWalk<Src>::kIndexed) {
            if (indexed.walk.value(i, end)) {
                members = indexed.walk.members();
                depth = indexed.walk.depth();
                return true;
            }
        }
        if (!utf8_known) {
            scan.check_utf8(!simdjson::validate_utf8(src.data(), src.size()));
            utf8_known = true;
        }
        if (!scan.value(i, end, err)) return false;
        members = scan.members();
        depth = scan.depth();
        return true;
    };

    auto error = walk_list(src, scan, cap, entry_value, [&](const ListEntry& entry) {
        const std::size_t i = entry.start;
        const std::size_t len = entry.end - i;
        if constexpr (std::is_same_v<Src, TextSource>) {
            // Size the list once from the first entries, so that it does
            // not grow by doubling (and copying) through a large body. Pages
            // reserved beyond the real count are never touched.
            if (entry.position + 1 == 1024) {
                const double per_entry = static_cast<double>(entry.end - entry.first_start) / 1024.0;
                const double rest = static_cast<double>(src.size() - entry.end) / std::max(per_entry, 1.0);
                reserve_on_huge_pages(out.items, static_cast<std::size_t>(std::min<double>(
                                                     static_cast<double>(cap), 1024.0 + rest * 1.1 + 64.0)));
            }
        }
        if (len >= 1 && len <= kMaxEntryBytes && src.data()[i] == '{') {
            if (depth <= parser_detail::kMemberReaderDepth) {
                // The record is written in place, from what the walk noted.
                R& rec = out.items.emplace_back();
                if (!parser_detail::read_record_from_members(src.data(), members, rec)) {
                    out.items.pop_back();
                    ++out.unreadable;
                }
            } else if (auto rec = parser_detail::read_record<R>(src.data() + i, len, src.size() - i)) {
                out.items.push_back(std::move(rec).value());
            } else {
                ++out.unreadable;
            }
        } else {
            ++out.unreadable;
        }
        return true;
    });
    if (error) return *std::move(error);

    const std::uint64_t total = out.items.size() + out.unreadable;
    if (static_cast<double>(total) * 0.01 < static_cast<double>(out.unreadable)) {
        ListError e;
        e.kind = ListError::Kind::TooManyUnreadable;
        e.skipped = out.unreadable;
        e.total = total;
        return e;
    }
    return out;
}

template <class R>
ListResult<R> read_body(std::string_view body, std::uint64_t cap, const ConsumedHook* consumed) {
    const std::size_t offset = skip_leading_markup(body);
    std::string_view text = body.substr(offset);
    // A text that is valid UTF-8 throughout (the usual case) needs no check per
    // string; otherwise the scanner checks every string so that the fault is
    // placed where it is met. An array's entries are indexed in windows that
    // stage 1 checks for UTF-8, so the whole text is checked only once the
    // scanner has to take an entry; anything else is scanned from the start.
    const std::size_t first = text.find_first_not_of(" \t\n\r");
    if (first != std::string_view::npos && text[first] == '[' && json_scan::index_window() != 0) {
        TextSource src(text, offset, consumed);
        return read_list<R>(src, cap, false, false);
    }
    const bool check_utf8 = !simdjson::validate_utf8(text.data(), text.size());
    TextSource src(text, offset, consumed);
    return read_list<R>(src, cap, check_utf8);
}

}  // namespace

ListResult<catalog::XtreamLive> parse_live_list(std::string_view body) {
    return read_body<catalog::XtreamLive>(body, kLiveListCap, nullptr);
}
ListResult<catalog::XtreamMovie> parse_movie_list(std::string_view body) {
    return read_body<catalog::XtreamMovie>(body, kMovieListCap, nullptr);
}
ListResult<catalog::XtreamSeries> parse_series_list(std::string_view body) {
    return read_body<catalog::XtreamSeries>(body, kSeriesListCap, nullptr);
}
ListResult<catalog::XtreamCategory> parse_category_list(std::string_view body) {
    return read_body<catalog::XtreamCategory>(body, kCategoryListCap, nullptr);
}
ListResult<catalog::XtreamLive> parse_live_list(std::string_view body, const ConsumedHook& consumed) {
    return read_body<catalog::XtreamLive>(body, kLiveListCap, &consumed);
}
ListResult<catalog::XtreamMovie> parse_movie_list(std::string_view body, const ConsumedHook& consumed) {
    return read_body<catalog::XtreamMovie>(body, kMovieListCap, &consumed);
}
ListResult<catalog::XtreamSeries> parse_series_list(std::string_view body, const ConsumedHook& consumed) {
    return read_body<catalog::XtreamSeries>(body, kSeriesListCap, &consumed);
}
ListResult<catalog::XtreamCategory> parse_category_list(std::string_view body, const ConsumedHook& consumed) {
    return read_body<catalog::XtreamCategory>(body, kCategoryListCap, &consumed);
}

std::variant<RawListRead, ListError> for_each_raw_item(core::ByteSource& source, std::uint64_t cap,
                                                       const RawItemHook& on_item) {
    StreamSource src(source);
    json_scan::Scanner<StreamSource> scan(src, false);
    RawListRead out;
    auto scan_value = [&](std::size_t i, std::size_t& end, ScanError& err) { return scan.value(i, end, err); };
    auto error = walk_list(src, scan, cap, scan_value, [&](const ListEntry& entry) {
        out.items = entry.position + 1;
        const std::size_t len = entry.end - entry.start;
        std::optional<std::string_view> raw;
        if (len >= 1 && len <= kMaxEntryBytes && src.data()[entry.start] == '{')
            raw = std::string_view(src.data() + entry.start, len);
        if (!on_item(entry.position, raw)) {
            out.stopped = true;
            return false;
        }
        return true;
    });
    if (error) return *std::move(error);
    return out;
}

ListResult<catalog::XtreamCategory> read_category_list(core::ByteSource& source) {
    StreamSource src(source);
    return read_list<catalog::XtreamCategory>(src, kCategoryListCap, true);
}

// ---- records of a list in memory, one at a time ----

namespace {

// read_list's walk without the collected list: each record is read into one
// reused slot and handed on, so the list's records are never all held.
template <class R>
std::variant<RawListRead, ListError> walk_records(std::string_view text, std::uint64_t cap,
                                                   const RecordHook<R>& on_record, const ConsumedHook& consumed) {
    TextSource src(text, 0, &consumed);
    json_scan::Scanner<TextSource> scan(src, false);
    scan.note_members(true);
    EntryWalk<TextSource> indexed(src);
    std::span<const json_scan::Member> members;
    std::size_t depth = 0;
    auto entry_value = [&](std::size_t i, std::size_t& end, ScanError& err) {
        if (indexed.walk.value(i, end)) {
            members = indexed.walk.members();
            depth = indexed.walk.depth();
            return true;
        }
        if (!scan.value(i, end, err)) return false;
        members = scan.members();
        depth = scan.depth();
        return true;
    };
    RawListRead out;
    auto error = walk_list(src, scan, cap, entry_value, [&](const ListEntry& entry) {
        out.items = entry.position + 1;
        const std::size_t i = entry.start;
        const std::size_t len = entry.end - i;
        std::optional<std::string_view> raw;
        std::optional<R> rec;
        if (len >= 1 && len <= kMaxEntryBytes && src.data()[i] == '{') {
            raw = std::string_view(src.data() + i, len);
            LOOSE_FIELD_DROPPED = false;  // so that it tells of this record alone
            if (depth <= parser_detail::kMemberReaderDepth) {
                rec.emplace();
                if (!parser_detail::read_record_from_members(src.data(), members, *rec)) rec.reset();
            } else if (auto r = parser_detail::read_record<R>(src.data() + i, len, src.size() - i)) {
                rec = std::move(r).value();
            }
        }
        if (!on_record(entry.position, raw, rec ? &*rec : nullptr)) {
            out.stopped = true;
            return false;
        }
        return true;
    });
    if (error) return *std::move(error);
    return out;
}

}  // namespace

std::variant<RawListRead, ListError> for_each_list_record(std::string_view text, std::uint64_t cap,
                                                          const RecordHook<catalog::XtreamMovie>& on_record,
                                                          const ConsumedHook& consumed) {
    return walk_records<catalog::XtreamMovie>(text, cap, on_record, consumed);
}
std::variant<RawListRead, ListError> for_each_list_record(std::string_view text, std::uint64_t cap,
                                                          const RecordHook<catalog::XtreamSeries>& on_record,
                                                          const ConsumedHook& consumed) {
    return walk_records<catalog::XtreamSeries>(text, cap, on_record, consumed);
}
std::variant<RawListRead, ListError> for_each_list_record(std::string_view text, std::uint64_t cap,
                                                          const RecordHook<catalog::XtreamLive>& on_record,
                                                          const ConsumedHook& consumed) {
    return walk_records<catalog::XtreamLive>(text, cap, on_record, consumed);
}

}  // namespace zoq::xtream_json
