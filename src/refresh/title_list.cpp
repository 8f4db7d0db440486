// Refresh of one title list: the list file reader, the item parser, the one
// read of the list against the stored rows, the guards and the vanished rows.
#include <simdjson.h>
#include <zlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "catalog/columns.hpp"
#include "core/log.hpp"
#include "core/mapped_file.hpp"
#include "refresh/store.hpp"
#include "refresh/title_list.hpp"
#include "xtream_json/list_readers.hpp"
#include "xtream_json/record_text.hpp"
#include "refresh/log_target.hpp"

namespace zoq::refresh {

// ---- the list file ----

ListByteSource::~ListByteSource() {
    if (gz_) gzclose(static_cast<gzFile>(gz_));
}

Result<std::size_t> ListByteSource::raw_read(char* buffer, std::size_t capacity) {
    for (;;) {
        const int n = gzread(static_cast<gzFile>(gz_), buffer, static_cast<unsigned>(capacity));
        if (n >= 0) return static_cast<std::size_t>(n);
        int errnum = 0;
        const char* msg = gzerror(static_cast<gzFile>(gz_), &errnum);
        if (errnum == Z_ERRNO && errno == EINTR) {
            gzclearerr(static_cast<gzFile>(gz_));
            continue;
        }
        return fail(errnum == Z_ERRNO ? std::string(std::strerror(errno)) : std::string(msg ? msg : "read error"));
    }
}

Result<std::unique_ptr<ListByteSource>> ListByteSource::open(const fs::path& path, StopTest stop, StopSlot& slot) {
    // The first two bytes decide the decoder; zlib's reader passes a plain
    // file through unchanged and decodes a gzip one.
    FILE* probe = std::fopen(path.c_str(), "rb");
    if (!probe) return fail(fmt::format("open list: {}", std::strerror(errno)));
    unsigned char magic[2];
    (void)std::fread(magic, 1, 2, probe);
    const bool read_failed = std::ferror(probe);
    const int read_errno = errno;
    std::fclose(probe);
    if (read_failed) return fail(fmt::format("read list: {}", std::strerror(read_errno)));
    gzFile gz = gzopen(path.c_str(), "rb");
    if (!gz) return fail(fmt::format("open list: {}", std::strerror(errno ? errno : ENOMEM)));
    gzbuffer(gz, 64 * 1024);
    std::unique_ptr<ListByteSource> src(new ListByteSource(std::move(stop), slot));
    src->gz_ = gz;
    src->head_.resize(xtream_json::kMarkupWindow);
    std::size_t filled = 0;
    while (filled < xtream_json::kMarkupWindow) {
        auto n = src->raw_read(src->head_.data() + filled, xtream_json::kMarkupWindow - filled);
        if (!n) return fail("read list: " + n.error());
        if (*n == 0) break;
        filled += *n;
    }
    src->head_.resize(filled);
    src->head_pos_ = std::min(xtream_json::skip_leading_markup(src->head_), filled);
    return src;
}

Result<std::size_t> ListByteSource::read(char* buffer, std::size_t capacity) {
    if (count_ >= next_poll_) {
        next_poll_ += kStopPollBytes;
        if (stop_) {
            if (auto s = stop_()) {
                slot_.reason = s;
                return fail("stopped");
            }
        }
    }
    // Never cross the next poll mark in one read, so the polls fall on 8 MiB steps.
    std::size_t want = capacity;
    if (next_poll_ - count_ < want) want = static_cast<std::size_t>(next_poll_ - count_);
    std::size_t n = 0;
    if (head_pos_ < head_.size()) {
        n = std::min(want, head_.size() - head_pos_);
        std::memcpy(buffer, head_.data() + head_pos_, n);
        head_pos_ += n;
    } else {
        auto r = raw_read(buffer, want);
        if (!r) return r.err();
        n = *r;
    }
    if (count_ + n > kListByteCap) return fail("list too large");
    count_ += n;
    // The text is checked for UTF-8 here, a read at a time, so that the list
    // scanner need not check every string.
    if (!(n == 0 ? utf8_.finish() : utf8_.feed({buffer, n}))) return fail("invalid UTF-8 in the list text");
    return n;
}

bool Utf8Stream::feed(std::string_view piece) {
    if (!ok_) return false;
    // First the character the last piece cut, completed from this one.
    if (!carry_.empty()) {
        const auto lead = static_cast<unsigned char>(carry_[0]);
        const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        const std::size_t take = std::min(need - carry_.size(), piece.size());
        carry_.append(piece.substr(0, take));
        piece.remove_prefix(take);
        if (carry_.size() < need) return true;
        ok_ = simdjson::validate_utf8(carry_.data(), carry_.size());
        carry_.clear();
        if (!ok_) return false;
    }
    // Then the piece in place, less the start of a character that it cuts
    // (at most 3 bytes of it).
    std::size_t cut = piece.size();
    for (std::size_t back = 1; back <= 3 && back <= piece.size(); ++back) {
        const auto c = static_cast<unsigned char>(piece[piece.size() - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (need > back) cut = piece.size() - back;
        break;
    }
    carry_.assign(piece.substr(cut));
    ok_ = simdjson::validate_utf8(piece.data(), cut);
    return ok_;
}

// ---- a list followed as it downloads ----

bool ListFeed::begin_body() {
    std::lock_guard<std::mutex> lock(m_);
    if (!began_) {
        began_ = true;
        return true;
    }
    state_.given_up = true;
    cv_.notify_all();
    return false;
}

void ListFeed::wrote(std::uint64_t checked) {
    std::lock_guard<std::mutex> lock(m_);
    state_.checked = checked;
    if (checked >= wanted_) cv_.notify_all();
}

void ListFeed::give_up() {
    std::lock_guard<std::mutex> lock(m_);
    state_.given_up = true;
    cv_.notify_all();
}

void ListFeed::end(bool complete, bool valid_utf8) {
    std::lock_guard<std::mutex> lock(m_);
    state_.ended = true;
    state_.complete = complete;
    state_.valid_utf8 = complete && valid_utf8;
    cv_.notify_all();
}

ListFeed::State ListFeed::wait(std::uint64_t bytes) {
    std::unique_lock<std::mutex> lock(m_);
    wanted_ = bytes;
    cv_.wait(lock, [&] { return state_.checked >= bytes || state_.ended || state_.given_up; });
    wanted_ = UINT64_MAX;
    return state_;
}

ListFeed::State ListFeed::wait_end() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return state_.ended; });
    return state_;
}

int ListFeed::open_followed(const fs::path& file) {
    std::lock_guard<std::mutex> lock(m_);
    if (state_.given_up) return -1;
    return ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
}

// ---- one item ----

namespace {
std::optional<std::string> cell_text(const catalog::Cell& c) {
    if (auto* v = std::get_if<std::string_view>(&c)) return std::string(*v);
    if (auto* s = std::get_if<std::string>(&c)) return *s;
    if (auto* i = std::get_if<std::int64_t>(&c)) return std::to_string(*i);
    return std::nullopt;
}
std::optional<std::int64_t> cell_int(const catalog::Cell& c) {
    if (auto* i = std::get_if<std::int64_t>(&c)) return *i;
    return std::nullopt;
}
std::optional<double> cell_real(const catalog::Cell& c) {
    if (auto* d = std::get_if<double>(&c)) return *d;
    if (auto* i = std::get_if<std::int64_t>(&c)) return static_cast<double>(*i);
    return std::nullopt;
}

template <class R>
std::optional<RefreshRow> row_of(const catalog::CatalogTable<R>& table, std::string_view raw,
                                 std::int64_t id_of(const R&), ListKind kind) {
    xtream_json::LOOSE_FIELD_DROPPED = false;
    auto rec = xtream_json::record_from_item_text<R>(raw);
    if (!rec) return std::nullopt;
    RefreshRow row;
    row.lossy = xtream_json::LOOSE_FIELD_DROPPED;
    const R& r = *rec;
    row.id = id_of(r);
    row.name = cell_text(catalog::read_cell(table, "name", r)).value_or("");
    row.icon = cell_text(catalog::read_cell(table, "icon", r));
    row.category_id = cell_text(catalog::read_cell(table, "category_id", r));
    if (kind == ListKind::Live) {
        row.epg_channel_id = cell_text(catalog::read_cell(table, "epg_channel_id", r));
        row.geo_hint = cell_text(catalog::read_cell(table, "geo_hint", r));
    } else {
        row.tmdb_id = cell_int(catalog::read_cell(table, "tmdb_id", r));
        if (row.tmdb_id && *row.tmdb_id <= 0) row.tmdb_id.reset();
        row.added = cell_int(catalog::read_cell(table, "added", r));
        row.rating = cell_real(catalog::read_cell(table, "rating", r));
        if (kind == ListKind::Movies)
            row.container_extension = cell_text(catalog::read_cell(table, "container_extension", r));
    }
    return row;
}

std::int64_t movie_id(const catalog::XtreamMovie& m) { return m.stream_id; }
std::int64_t series_id(const catalog::XtreamSeries& s) { return s.series_id; }
std::int64_t live_id(const catalog::XtreamLive& l) { return l.stream_id; }

}  // namespace

std::optional<RefreshRow> parse_refresh_item(ListKind kind, std::string_view raw) {
    switch (kind) {
        case ListKind::Movies: return row_of(catalog::movies_table(), raw, movie_id, kind);
        case ListKind::Series: return row_of(catalog::series_table(), raw, series_id, kind);
        case ListKind::Live: return row_of(catalog::live_table(), raw, live_id, kind);
    }
    return std::nullopt;
}

// ---- the apply ----

namespace {
std::optional<std::string_view> cell_view(const catalog::Cell& c, std::string& keep) {
    if (auto* v = std::get_if<std::string_view>(&c)) return *v;
    if (auto* s = std::get_if<std::string>(&c)) return std::string_view(*s);
    if (auto* i = std::get_if<std::int64_t>(&c)) {
        keep = std::to_string(*i);
        return std::string_view(keep);
    }
    return std::nullopt;
}

// The row of a view, with copies of its texts: the same row parse_refresh_item
// gives for the item's text.
RefreshRow row_of_view(const RowView& v) {
    RefreshRow r;
    copy_row_fields(v, r);
    return r;
}

// The bytes a held row costs, roughly: its record and its texts.
std::size_t held_bytes(const RefreshRow& r) {
    std::size_t n = sizeof(RefreshRow) + 64 + r.name.size();
    for (const auto* t : {&r.icon, &r.category_id, &r.container_extension, &r.epg_channel_id, &r.geo_hint})
        if (*t) n += (*t)->size();
    return n;
}

// The view of one list item's record, as the column readers of its table see
// it; the cells stay here and the view borrows from them.
struct ItemReader {
    ListKind kind = ListKind::Movies;
    std::optional<catalog::XtreamMovie> movie;
    std::optional<catalog::XtreamSeries> series;
    std::optional<catalog::XtreamLive> live;
    catalog::Cell cells[8];
    std::string keep[8];

    // The view of one record of the table, its id and lossy flag given.
    template <class R>
    RowView fill(const catalog::CatalogTable<R>& table, const R& r, std::int64_t id, bool lossy) {
        RowView v;
        v.lossy = lossy;
        v.id = id;
        static const char* names[] = {"name", "icon", "category_id", "epg_channel_id", "geo_hint", "tmdb_id", "added",
                                      "rating"};
        static const catalog::Column<R>* cols[8] = {};
        static bool once = [&] {
            for (int k = 0; k < 8; ++k) cols[k] = catalog::find_column(table, names[k]);
            return true;
        }();
        (void)once;
        for (int k = 0; k < 8; ++k) cells[k] = cols[k] && cols[k]->read ? cols[k]->read(r, 0) : catalog::Cell{};
        v.name = cell_view(cells[0], keep[0]).value_or(std::string_view());
        v.icon = cell_view(cells[1], keep[1]);
        v.category_id = cell_view(cells[2], keep[2]);
        if (kind == ListKind::Live) {
            v.epg_channel_id = cell_view(cells[3], keep[3]);
            v.geo_hint = cell_view(cells[4], keep[4]);
        } else {
            if (auto* i = std::get_if<std::int64_t>(&cells[5]); i && *i > 0) v.tmdb_id = *i;
            if (auto* i = std::get_if<std::int64_t>(&cells[6])) v.added = *i;
            if (auto* d = std::get_if<double>(&cells[7])) v.rating = *d;
            else if (auto* i = std::get_if<std::int64_t>(&cells[7])) v.rating = static_cast<double>(*i);
        }
        return v;
    }

    // The view of a record read with its lossy flag; the record is kept here
    // for as long as the view is used.
    RowView view(const catalog::XtreamMovie& rec, bool lossy) {
        RowView v = fill(catalog::movies_table(), rec, rec.stream_id, lossy);
        // The column's own reader decides the stored value.
        static const catalog::Column<catalog::XtreamMovie>* ext =
            catalog::find_column(catalog::movies_table(), "container_extension");
        cells[3] = ext && ext->read ? ext->read(rec, 0) : catalog::Cell{};
        v.container_extension = cell_view(cells[3], keep[3]);
        return v;
    }
    RowView view(const catalog::XtreamSeries& rec, bool lossy) {
        return fill(catalog::series_table(), rec, rec.series_id, lossy);
    }
    RowView view(const catalog::XtreamLive& rec, bool lossy) {
        return fill(catalog::live_table(), rec, rec.stream_id, lossy);
    }

    // Reads one item's text with the per-item reader; nothing when the item
    // is not a readable record.
    std::optional<RowView> read(std::string_view raw) {
        xtream_json::LOOSE_FIELD_DROPPED = false;
        switch (kind) {
            case ListKind::Movies: return take(movie, raw);
            case ListKind::Series: return take(series, raw);
            case ListKind::Live: return take(live, raw);
        }
        return std::nullopt;
    }

private:
    template <class R>
    std::optional<RowView> take(std::optional<R>& slot, std::string_view raw) {
        auto rec = xtream_json::record_from_item_text<R>(raw);
        if (!rec) return std::nullopt;
        slot = std::move(rec).value();
        return view(*slot, xtream_json::LOOSE_FIELD_DROPPED);
    }
};

std::uint64_t item_cap(ListKind kind) {
    return kind == ListKind::Movies ? xtream_json::kMovieListCap : xtream_json::kSeriesListCap;
}

const char* current_rows_sql(ListKind kind) {
    switch (kind) {
        case ListKind::Movies:
            return "SELECT id, tmdb_id, name, icon, category_id, added, rating, container_extension, sort_order FROM movies";
        case ListKind::Series:
            return "SELECT id, tmdb_id, name, icon, category_id, added, rating, NULL, sort_order FROM series";
        case ListKind::Live:
            return "SELECT id, NULL, name, icon, category_id, epg_channel_id, geo_hint, NULL, sort_order FROM live";
    }
    return "";
}

// The id of an unreadable item, when its text is an object with a readable id.
std::optional<std::int64_t> unreadable_id(ListKind kind, std::string_view raw) {
    auto j = nlohmann::json::parse(raw, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(kind == ListKind::Series ? "series_id" : "stream_id");
    if (it == j.end()) return std::nullopt;
    catalog::JsonScalar v;
    if (it->is_number_unsigned()) v = catalog::JsonScalar(catalog::JsonScalar::Value(it->get<std::uint64_t>()));
    else if (it->is_number_integer()) v = catalog::JsonScalar(catalog::JsonScalar::Value(it->get<std::int64_t>()));
    else if (it->is_number_float()) v = catalog::JsonScalar(catalog::JsonScalar::Value(it->get<double>()));
    else if (it->is_string()) v = catalog::JsonScalar(catalog::JsonScalar::Value(it->get<std::string>()));
    else return std::nullopt;
    return catalog::json_value_to_i64(v);
}

// What a walk of the list hands on for each item: its position, its raw text
// (nothing when refused) and the view of its record (null when unreadable).
using ItemHook = std::function<std::optional<ListApplyError>(std::uint64_t, const std::optional<std::string_view>&,
                                                             const RowView*)>;

// The outcome of a walk, decided as the streamed read decides it: an error
// from the hook wins; the item cap is a failure; a stored stop wins over a
// reader error.
StepResult<std::uint64_t> walk_outcome(const std::variant<xtream_json::RawListRead, xtream_json::ListError>& out,
                                       const std::optional<ListApplyError>& hook_error,
                                       const std::optional<RefreshStop>& stopped) {
    if (hook_error) return *hook_error;
    if (auto* e = std::get_if<xtream_json::ListError>(&out)) {
        if (e->kind == xtream_json::ListError::Kind::TooManyItems) return ListApplyError::failed(e->text());
        if (stopped) return ListApplyError::stop(*stopped);
        return ListApplyError::failed(e->text());
    }
    if (stopped) return ListApplyError::stop(*stopped);
    return std::get<xtream_json::RawListRead>(out).items;
}

// The list read as a stream, one item's text at a time, each item read with
// the per-item reader. Used for the texts the mapped walk does not take.
StepResult<std::uint64_t> walk_streamed(const fs::path& file, ListKind kind, const StopTest& stop, const ItemHook& item) {
    StopSlot slot;
    auto src = ListByteSource::open(file, stop, slot);
    if (!src) return ListApplyError::failed(src.error());
    ItemReader reader;
    reader.kind = kind;
    std::optional<ListApplyError> hook_error;
    auto out = xtream_json::for_each_raw_item(**src, item_cap(kind),
                                              [&](std::uint64_t p, const std::optional<std::string_view>& raw) {
                                                  std::optional<RowView> view;
                                                  if (raw) view = reader.read(*raw);
                                                  hook_error = item(p, raw, view ? &*view : nullptr);
                                                  return !hook_error;
                                              });
    return walk_outcome(out, hook_error, slot.reason);
}

// A plain list file mapped into memory, from its first JSON byte.
class MappedList {
public:
    // Nothing when the file is not one the mapped walk takes (gzip, over the
    // byte cap, not valid UTF-8) or cannot be mapped: the streamed read then
    // reads it, with its own errors.
    // `utf8` says what the download learnt of the bytes, when it checked them.
    static std::unique_ptr<MappedList> open(const fs::path& path, ListUtf8 utf8) {
        if (utf8 == ListUtf8::Invalid) return nullptr;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        struct stat st {};
        std::unique_ptr<MappedList> m(new MappedList);
        if (::fstat(fd, &st) == 0 && st.st_size > 0)
            m->file_ = core::MappedFile(fd, 0, static_cast<std::size_t>(st.st_size), false);
        ::close(fd);
        if (!m->file_.ok()) return nullptr;
        const char* data = m->file_.data();
        const std::size_t size = m->file_.size();
        if (size >= 2 && static_cast<unsigned char>(data[0]) == 0x1f && static_cast<unsigned char>(data[1]) == 0x8b)
            return nullptr;
        const std::string_view head(data, std::min(size, xtream_json::kMarkupWindow));
        m->offset_ = std::min(xtream_json::skip_leading_markup(head), head.size());
        if (size - m->offset_ > kListByteCap) return nullptr;
        if (utf8 == ListUtf8::Unchecked && !m->valid_utf8()) return nullptr;
        return m;
    }
    std::string_view text() const { return {file_.data() + offset_, file_.size() - offset_}; }
    // Gives back the pages before the text offset `upto`: the walk does not
    // come back to them, and the list's pages then never all count at once.
    void release(std::size_t upto) { file_.release(offset_ + upto); }

private:
    MappedList() = default;
    // Checked in 8 MiB steps, each cut before a character's first byte, and
    // each step's pages given back once checked (the walk reads them again).
    bool valid_utf8() const {
        const std::string_view t = text();
        constexpr std::size_t kStep = 8u << 20;
        std::size_t at = 0;
        while (at < t.size()) {
            std::size_t end = std::min(t.size(), at + kStep);
            while (end < t.size() && end > at && (static_cast<unsigned char>(t[end]) & 0xC0) == 0x80) --end;
            if (!simdjson::validate_utf8(t.data() + at, end - at)) return false;
            core::give_back_read(file_.data(), offset_ + at, offset_ + end, core::page_size());
            at = end;
        }
        return true;
    }
    core::MappedFile file_;
    std::size_t offset_ = 0;
};

// The records of a list text in memory, read with the list readers of the
// ingestion (entries found from simdjson's index, records read from the
// members noted), each handed on with the view of its row; `on_item` answers
// false to end the walk.
using ViewHook = std::function<bool(std::uint64_t, const std::optional<std::string_view>&, const RowView*)>;
template <class R>
std::variant<xtream_json::RawListRead, xtream_json::ListError> walk_text(std::string_view text, std::uint64_t cap,
                                                                          ListKind kind, const ViewHook& on_item,
                                                                          const xtream_json::ConsumedHook& consumed) {
    ItemReader reader;
    reader.kind = kind;
    const xtream_json::RecordHook<R> on_record = [&](std::uint64_t p, const std::optional<std::string_view>& raw,
                                                     const R* rec) {
        std::optional<RowView> view;
        if (rec) view = reader.view(*rec, xtream_json::LOOSE_FIELD_DROPPED);
        return on_item(p, raw, view ? &*view : nullptr);
    };
    return xtream_json::for_each_list_record(text, cap, on_record, consumed);
}

// The list read from its mapped text. The stop test runs every 8 MiB of
// text, as in the streamed read.
template <class R>
StepResult<std::uint64_t> walk_mapped(MappedList& list, ListKind kind, const StopTest& stop, const ItemHook& item) {
    std::optional<ListApplyError> hook_error;
    std::optional<RefreshStop> stopped;
    const xtream_json::ConsumedHook consumed = [&](std::size_t offset) {
        list.release(offset);
        if (!stopped && stop) stopped = stop();
    };
    auto out = walk_text<R>(list.text(), item_cap(kind), kind,
                            [&](std::uint64_t p, const std::optional<std::string_view>& raw, const RowView* row) {
                                if (stopped) return false;
                                hook_error = item(p, raw, row);
                                return !hook_error;
                            },
                            consumed);
    return walk_outcome(out, hook_error, stopped);
}

// A list followed behind its download's write position: whenever enough new
// bytes are in, the part written so far is mapped and walked from the end of
// the last entry taken (its "," read as the "[" of a list), and every entry
// that ends at least kFollowMargin before the written end is handed on, so
// that an entry is only ever taken whole. The entries, their positions and
// their records are those one walk of the whole file gives. Anything out of
// the ordinary (a text that does not start with "[", a refused entry, an
// error, the list's end before the last bytes, a second attempt, bytes that
// are not UTF-8, a download that does not complete) gives nothing: the
// caller then reads the finished file as before, which reports as before.
constexpr std::uint64_t kFollowStep = 4u << 20;
constexpr std::uint64_t kFollowMargin = 1u << 20;

// The part of the file from `start` to `end`, mapped privately: its first
// byte may be overwritten (the "," made a "[") without touching the file, and
// its page is never given back, which would lose that byte.
core::MappedFile followed_part(int fd, std::uint64_t start, std::uint64_t end) {
    core::MappedFile part(fd, start, static_cast<std::size_t>(end - start), true);
    part.keep_first(1);
    return part;
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// `item_at` is set to the file offset of each item's text before it is handed on.
template <class R>
std::optional<StepResult<std::uint64_t>> follow_walk(ListFeed& feed, const fs::path& file, ListKind kind,
                                                     const StopTest& stop, const ItemHook& item,
                                                     std::uint64_t& item_at) {
    ListFeed::State st = feed.wait(1);
    if (st.given_up || (st.ended && !st.valid_utf8)) return std::nullopt;
    const int fd = feed.open_followed(file);
    if (fd < 0) return std::nullopt;
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close_fd{fd};
    const std::uint64_t cap = item_cap(kind);
    std::optional<std::uint64_t> start;  // the "[" of the list, or the "," after the last entry taken
    std::uint64_t taken = 0;             // entries handed on
    std::uint64_t want = kFollowStep;
    std::uint64_t parts = 0;  // walked
    for (;;) {
        if (stop) {
            if (auto s = stop()) return StepResult<std::uint64_t>(ListApplyError::stop(*s));
        }
        st = feed.wait(want);
        if (st.given_up || (st.ended && !st.valid_utf8)) return std::nullopt;
        const bool last = st.ended;
        const std::uint64_t from = start.value_or(0);
        if (st.checked <= from) {
            if (last) return std::nullopt;
            want = st.checked + kFollowStep;
            continue;
        }
        core::MappedFile part = followed_part(fd, from, st.checked);
        if (!part.ok()) return std::nullopt;
        char* text = part.data();
        if (!start) {
            std::size_t i = 0;
            while (i < part.size() && json_space(text[i])) ++i;
            if (i == part.size()) {
                if (last) return std::nullopt;
                want = st.checked + kFollowStep;
                continue;
            }
            if (text[i] != '[') return std::nullopt;
            start = i;
            continue;  // mapped again from the "["
        }
        text[0] = '[';  // a no-op at the list's own "["
        const std::size_t size = part.size();
        if (!last && size <= kFollowMargin) {
            want = st.checked + kFollowStep;
            continue;
        }
        const std::size_t limit = last ? size : size - kFollowMargin;
        std::optional<ListApplyError> hook_error;
        std::optional<RefreshStop> stopped;
        bool refused = false, at_limit = false;
        std::uint64_t here = 0;      // entries taken in this part
        std::size_t here_end = 0;    // the end of the last of them in the text
        const xtream_json::ConsumedHook consumed = [&](std::size_t offset) {
            part.release(offset);
            if (!stopped && stop) stopped = stop();
        };
        if (taken >= cap) return std::nullopt;
        auto out = walk_text<R>(std::string_view(text, size), cap - taken, kind,
                                [&](std::uint64_t p, const std::optional<std::string_view>& raw, const RowView* row) {
                                    if (stopped) return false;
                                    if (!raw) {
                                        refused = true;
                                        return false;
                                    }
                                    const std::size_t end = static_cast<std::size_t>(raw->data() + raw->size() - text);
                                    if (end > limit) {
                                        at_limit = true;
                                        return false;
                                    }
                                    item_at = from + static_cast<std::uint64_t>(raw->data() - text);
                                    hook_error = item(taken + p, raw, row);
                                    if (hook_error) return false;
                                    here = p + 1;
                                    here_end = end;
                                    return true;
                                },
                                consumed);
        if (hook_error) return StepResult<std::uint64_t>(*hook_error);
        if (stopped) return StepResult<std::uint64_t>(ListApplyError::stop(*stopped));
        if (refused) return std::nullopt;
        ++parts;
        if (last) {
            auto* read = std::get_if<xtream_json::RawListRead>(&out);
            if (!read || read->stopped) return std::nullopt;
            LOG_DEBUG("[CatalogRefresh] {}: read in {} parts behind its download, the last of {} KiB", table_of(kind),
                      parts, size / 1024);
            return StepResult<std::uint64_t>(taken + read->items);
        }
        if (!at_limit) return std::nullopt;  // an error, or the list ended before its last bytes
        if (here == 0) {
            want = st.checked + kFollowStep;
            continue;
        }
        std::size_t next = here_end;
        while (next < size && json_space(text[next])) ++next;
        if (next >= size || text[next] != ',') return std::nullopt;
        taken += here;
        start = from + next;
        want = *start + kFollowStep;
    }
}

std::optional<StepResult<std::uint64_t>> follow_list_file(ListFeed& feed, const fs::path& file, ListKind kind,
                                                          const StopTest& stop, const ItemHook& item,
                                                          std::uint64_t& item_at) {
    switch (kind) {
        case ListKind::Movies: return follow_walk<catalog::XtreamMovie>(feed, file, kind, stop, item, item_at);
        case ListKind::Series: return follow_walk<catalog::XtreamSeries>(feed, file, kind, stop, item, item_at);
        case ListKind::Live: return follow_walk<catalog::XtreamLive>(feed, file, kind, stop, item, item_at);
    }
    return std::nullopt;
}

// One walk over the list file: mapped when it can be, else streamed.
StepResult<std::uint64_t> walk_list_file(const fs::path& file, ListKind kind, const StopTest& stop,
                                         const ItemHook& item, ListUtf8 utf8) {
    auto mapped = MappedList::open(file, utf8);
    if (!mapped) return walk_streamed(file, kind, stop, item);
    switch (kind) {
        case ListKind::Movies: return walk_mapped<catalog::XtreamMovie>(*mapped, kind, stop, item);
        case ListKind::Series: return walk_mapped<catalog::XtreamSeries>(*mapped, kind, stop, item);
        case ListKind::Live: return walk_mapped<catalog::XtreamLive>(*mapped, kind, stop, item);
    }
    return ListApplyError::failed("unknown list");
}

// The stop test every 2000 items.
std::optional<ListApplyError> poll_stop(std::uint64_t p, const StopTest& stop) {
    if (p % 2000 == 0) {
        if (auto s = stop()) return ListApplyError::stop(*s);
    }
    return std::nullopt;
}

// The rows to write are held from the one read of the list up to this many
// bytes; beyond it (a list that changed nearly throughout) they are read
// again from the list when they are written, so that memory stays bounded.
constexpr std::size_t kHeldRowBytes = 64u << 20;
std::atomic<std::size_t> g_held_row_bytes{kHeldRowBytes};

}  // namespace

std::size_t set_held_row_bytes_for_tests(std::size_t bytes) { return g_held_row_bytes.exchange(bytes); }

StoredRows read_stored_rows(catalog::CatalogDb& db, ListKind kind) {
    StoredRows out;
    out.read = true;
    auto& current = out.rows;
    auto& cur_tmdb = out.tmdb;
    auto& cur_names = out.names;
    auto& read_table_error = out.error;
    const std::string name(table_of(kind));
    {
        // Sized once from the row count, so that the sets do not grow by rehashing.
        if (auto count = storage::Statement::prepare(db.handle(), fmt::format("SELECT COUNT(*) FROM {}", name));
            count && count->step() == storage::Step::Row) {
            const auto n = static_cast<std::size_t>(std::max<std::int64_t>(count->column_int64(0), 0));
            current.reserve(n);
            cur_names.reserve(n);
            cur_tmdb.reserve(n);
        }
        auto prepared = storage::Statement::prepare(db.handle(), current_rows_sql(kind));
        if (!prepared) {
            read_table_error = step_error("read table", prepared.error());
        } else {
            // Each column's value fetched once a row and read from there.
            sqlite3_stmt* const s = prepared->handle();
            constexpr int kColumns = 9;
            sqlite3_value* v[kColumns];
            std::string keep[kColumns];
            storage::Step step;
            while ((step = prepared->step()) == storage::Step::Row) {
                for (int col = 0; col < kColumns; ++col) v[col] = sqlite3_column_value(s, col);
                auto id = value_as_integer(v[0]);
                if (!id) continue;
                auto text_at = [&](int col) -> std::optional<std::string_view> {
                    const auto t = static_cast<storage::ColumnType>(sqlite3_value_type(v[col]));
                    if (t == storage::ColumnType::Text) return value_text(v[col]);
                    if (t == storage::ColumnType::Integer || t == storage::ColumnType::Real) {
                        keep[col] = *value_as_text(v[col]);
                        return std::string_view(keep[col]);
                    }
                    return std::nullopt;
                };
                RowView r;
                r.id = *id;
                r.name = text_at(2).value_or(std::string_view());
                r.icon = text_at(3);
                r.category_id = text_at(4);
                if (kind == ListKind::Live) {
                    r.epg_channel_id = text_at(5);
                    r.geo_hint = text_at(6);
                } else {
                    r.tmdb_id = value_as_integer(v[1]);
                    r.added = value_as_integer(v[5]);
                    r.rating = value_as_real(v[6]);
                    if (kind == ListKind::Movies) r.container_extension = text_at(7);
                }
                const RowPrints fp = fingerprints(kind, r);
                CurrentRow c;
                c.row_fp = fp.row;
                c.link_fp = fp.link;
                c.name_fp = fp.name;
                c.sort_order = value_as_integer(v[8]).value_or(0);
                c.tmdb = r.tmdb_id && *r.tmdb_id > 0 ? *r.tmdb_id : 0;
                if (c.tmdb > 0) {
                    ++out.tmdb_count;
                    cur_tmdb.push_back(c.tmdb);
                }
                cur_names.push_back(c.name_fp);
                current[r.id] = c;
            }
            if (step == storage::Step::Error) read_table_error = step_error("read table", prepared->error());
        }
        if (read_table_error) {
            current = {};
            cur_tmdb.clear();
            cur_names.clear();
            out.tmdb_count = 0;
        }
    }
    // The TMDB ids and name fingerprints are looked up only for the few new
    // and vanished titles: gathered in vectors and sorted once, not inserted
    // into hash sets item by item.
    std::sort(cur_tmdb.begin(), cur_tmdb.end());
    cur_tmdb.erase(std::unique(cur_tmdb.begin(), cur_tmdb.end()), cur_tmdb.end());
    std::sort(cur_names.begin(), cur_names.end());
    cur_names.erase(std::unique(cur_names.begin(), cur_names.end()), cur_names.end());
    return out;
}

StoredRows read_stored_rows_of(const fs::path& catalog, ListKind kind) {
    const auto started = std::chrono::steady_clock::now();
    auto db = open_source_catalog(catalog);
    if (!db) return {};  // not read: the apply reads them on its own connection
    StoredRows out = read_stored_rows(*db, kind);
    LOG_DEBUG("[CatalogRefresh] {}: stored rows read in {} ms", table_of(kind),
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                  .count());
    return out;
}

StepResult<ListReport> refresh_list(catalog::CatalogDb& db, ListKind kind, const fs::path& list_file, bool manual,
                                    const std::string& provider, const StopTest& stop, StoredRows stored,
                                    ListUtf8 utf8, ListFeed* feed, std::future<StoredRows>* stored_later) {
    const std::string name(table_of(kind));
    ListReport report;
    report.list = name;
    report.outcome = ListOutcome::NotRun;

    // The stored rows, read first so that the one read of the list can tell
    // at once which items must be written; a list read behind its download
    // needs them only once read (it notes where each item is in the file
    // instead). A failure to read them counts only once the list has passed
    // its own guards, as if the table were read then.
    auto take_stored = [&] {
        if (stored_later && stored_later->valid()) stored = stored_later->get();
        if (!stored.read) stored = read_stored_rows(db, kind);
    };
    if (!feed) take_stored();
    auto& current = stored.rows;
    const std::vector<std::int64_t>& cur_tmdb = stored.tmdb;
    const std::uint64_t& cur_tmdb_count = stored.tmdb_count;
    const std::vector<std::uint64_t>& cur_names = stored.names;
    const std::optional<ListApplyError>& read_table_error = stored.error;

    // The one read of the list.
    // id -> its last readable item: position and fingerprints.
    struct NewItem {
        std::uint64_t position = 0;
        std::uint64_t row_fp = 0, link_fp = 0, name_fp = 0;
        bool lossy = false;
        std::int64_t tmdb = 0;
        std::uint64_t at = 0;      // read behind the download: the item's text in the file
        std::uint32_t length = 0;
    };
    struct ReadState {
        std::unordered_map<std::int64_t, NewItem> positions;
        std::unordered_set<std::int64_t> unreadable_ids;
        std::vector<std::int64_t> new_tmdb;
        std::uint64_t new_tmdb_count = 0;
        std::vector<std::uint64_t> new_names;
        std::uint64_t unreadable = 0;
        // The rows of the items that will be written (new ids, changed rows),
        // by id, from the id's last readable item; while their bytes stay
        // under kHeldRowBytes.
        std::unordered_map<std::int64_t, RefreshRow> rows;
        std::size_t rows_bytes = 0;
        bool rows_complete = true;
    } state;
    auto& positions = state.positions;
    auto& unreadable_ids = state.unreadable_ids;
    auto& new_tmdb = state.new_tmdb;
    auto& new_tmdb_count = state.new_tmdb_count;
    auto& new_names = state.new_names;
    auto& unreadable = state.unreadable;
    auto& rows = state.rows;
    auto& rows_bytes = state.rows_bytes;
    auto& rows_complete = state.rows_complete;
    auto fresh_state = [&] {
        state = ReadState{};
        positions.reserve(std::max<std::size_t>(current.size() + current.size() / 8, 1 << 16));
        new_names.reserve(positions.bucket_count());
        new_tmdb.reserve(positions.bucket_count());
    };
    fresh_state();
    bool following = feed != nullptr;  // the items' places noted, not their rows held
    std::uint64_t item_at = 0;         // the file offset of the item handed on, when following
    const ItemHook take_item = [&](std::uint64_t p, const std::optional<std::string_view>& raw,
                                   const RowView* row) -> std::optional<ListApplyError> {
        if (auto e = poll_stop(p, stop)) return e;
        if (!raw) {
            ++unreadable;
            return std::nullopt;
        }
        if (!row) {
            ++unreadable;
            if (auto id = unreadable_id(kind, *raw)) unreadable_ids.insert(*id);
            return std::nullopt;
        }
        if (row->tmdb_id) {
            ++new_tmdb_count;
            new_tmdb.push_back(*row->tmdb_id);
        }
        const RowPrints fp = fingerprints(kind, *row);
        NewItem n;
        n.position = p;
        n.name_fp = fp.name;
        n.row_fp = fp.row;
        n.link_fp = fp.link;
        n.lossy = row->lossy;
        n.tmdb = row->tmdb_id.value_or(0);
        if (following) {
            n.at = item_at;
            n.length = static_cast<std::uint32_t>(raw->size());
        }
        new_names.push_back(n.name_fp);
        auto [at, first] = positions.try_emplace(row->id, n);
        if (!first) {
            at->second = n;
            if (auto held = rows.find(row->id); held != rows.end()) {
                rows_bytes -= held_bytes(held->second);
                rows.erase(held);
            }
        }
        if (!following && rows_complete) {
            const auto cur = current.find(row->id);
            // A stored row is rewritten only by a readable, not lossy item of
            // other content; a new id is always written.
            const bool written = cur == current.end() || (!n.lossy && n.row_fp != cur->second.row_fp);
            if (written) {
                RefreshRow r = row_of_view(*row);
                rows_bytes += held_bytes(r);
                rows.emplace(row->id, std::move(r));
                if (rows_bytes > g_held_row_bytes.load()) {
                    rows_complete = false;
                    rows.clear();
                    rows_bytes = 0;
                }
            }
        }
        return std::nullopt;
    };
    std::optional<StepResult<std::uint64_t>> read;
    const auto read_started = std::chrono::steady_clock::now();
    if (feed) {
        read = follow_list_file(*feed, list_file, kind, stop, take_item, item_at);
        const auto wait_started = std::chrono::steady_clock::now();
        take_stored();
        LOG_DEBUG("[CatalogRefresh] {}: stored rows waited for {} ms after the walk", name,
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - wait_started)
                      .count());
        if (!read) {
            LOG_DEBUG("[CatalogRefresh] {}: read after its download", name);
            // Not followed to its end: the finished file is read from its
            // start, as it would have been after the download.
            const ListFeed::State end = feed->wait_end();
            if (!end.complete) return ListApplyError::failed("the list's download did not complete");
            utf8 = end.valid_utf8 ? ListUtf8::Valid : ListUtf8::Invalid;
            following = false;
            fresh_state();
            read = walk_list_file(list_file, kind, stop, take_item, utf8);
        } else {
            // Followed: the download ended complete and valid UTF-8 for the
            // last part to be walked.
            utf8 = ListUtf8::Valid;
        }
    } else {
        read = walk_list_file(list_file, kind, stop, take_item, utf8);
    }
    if (!*read) return read->error();
    const auto read_ended = std::chrono::steady_clock::now();
    LOG_DEBUG("[CatalogRefresh] {}: read in {} ms", name,
              std::chrono::duration_cast<std::chrono::milliseconds>(read_ended - read_started).count());
    const std::uint64_t total = **read;
    const std::uint64_t rows_read = current.size();
    std::sort(new_tmdb.begin(), new_tmdb.end());
    new_tmdb.erase(std::unique(new_tmdb.begin(), new_tmdb.end()), new_tmdb.end());
    std::sort(new_names.begin(), new_names.end());
    new_names.erase(std::unique(new_names.begin(), new_names.end()), new_names.end());
    auto has = [](const auto& set, auto v) { return std::binary_search(set.begin(), set.end(), v); };
    if (static_cast<double>(unreadable) > static_cast<double>(total) * 0.01)
        return ListApplyError::failed(fmt::format("{} unreadable items of {}", unreadable, total));
    report.skipped_items = unreadable;
    if (positions.empty()) {
        LOG_INFO("[CatalogRefresh] {}: empty list, table kept", name);
        report.outcome = ListOutcome::Kept;
        return report;
    }
    if (auto c = check_refresh_provider(db, provider); !c) return c.error();
    if (read_table_error) return *read_table_error;

    if (kind != ListKind::Live && cur_tmdb_count >= 1 && new_tmdb_count < cur_tmdb_count / 2) {
        LOG_INFO("[CatalogRefresh] {}: TMDB ids dropped ({} → {}), table kept", name, cur_tmdb_count, new_tmdb_count);
        report.outcome = ListOutcome::Kept;
        return report;
    }
    for (auto id : unreadable_ids)
        if (!positions.count(id)) current.erase(id);

    // What each id's last readable item asks for, in list order.
    enum class Act : std::uint8_t { Move, Changed, Added };
    struct Plan {
        std::uint64_t position = 0;
        std::int64_t id = 0;
        Act act = Act::Move;
        bool search = false, cache = false, relink = false, is_new = false;
        std::uint64_t at = 0;  // the item's text in the file, when the list was followed
        std::uint32_t length = 0;
    };
    std::vector<Plan> plan;
    for (const auto& [id, n] : positions) {
        Plan pl;
        pl.position = n.position;
        pl.id = id;
        pl.at = n.at;
        pl.length = n.length;
        auto cur = current.find(id);
        if (cur != current.end()) {
            const CurrentRow c = cur->second;
            current.erase(cur);
            if (n.lossy) continue;  // a lossy item never overwrites a row
            if (n.row_fp != c.row_fp) {
                pl.act = Act::Changed;
                pl.search = n.name_fp != c.name_fp;
                pl.cache = kind == ListKind::Series && n.link_fp != c.link_fp;
                pl.relink = kind == ListKind::Live && n.link_fp != c.link_fp;
            } else if (c.sort_order != static_cast<std::int64_t>(n.position)) {
                pl.act = Act::Move;
            } else {
                continue;
            }
        } else {
            pl.act = Act::Added;
            if (kind != ListKind::Live && n.tmdb > 0) pl.is_new = !has(cur_tmdb, n.tmdb);
            else pl.is_new = !has(cur_names, n.name_fp);
        }
        plan.push_back(pl);
    }
    std::sort(plan.begin(), plan.end(), [](const Plan& a, const Plan& b) { return a.position < b.position; });

    using Clock = std::chrono::steady_clock;
    const auto planned = Clock::now();
    Clock::duration writing{}, reading_back{};  // the tail's shares, for the debug line below
    ChangeQueue queue(kind);
    auto write_batch = [&]() {
        const auto t = Clock::now();
        auto w = write_refresh_batch(queue, db, stop);
        writing += Clock::now() - t;
        return w;
    };
    bool written = false;
    // Queues one planned change with its row (Changed, Added), and writes the
    // queue once it is full.
    auto queue_change = [&](const Plan& pl, RefreshRow* row) -> std::optional<ListApplyError> {
        const std::int64_t position = static_cast<std::int64_t>(pl.position);
        if (pl.act == Act::Move) {
            ++report.moved;
            queue.changes.push_back(MoveChange{pl.id, position});
        } else if (!row) {
            return std::nullopt;
        } else if (pl.act == Act::Changed) {
            ++report.changed;
            if (pl.search) queue.search_ids.push_back(pl.id);
            if (pl.cache) queue.series_cache_ids.push_back(pl.id);
            queue.changes.push_back(UpsertChange{std::move(*row), position, pl.relink});
        } else {
            if (pl.is_new) ++report.new_items;
            ++report.added;
            queue.search_ids.push_back(pl.id);
            if (kind == ListKind::Series) queue.series_cache_ids.push_back(pl.id);
            queue.changes.push_back(UpsertChange{std::move(*row), position, kind == ListKind::Live});
        }
        if (queue.changes.size() >= kBatchChanges) {
            if (auto w = write_batch(); !w) return w.error();
            written = true;
            if (auto c = check_refresh_provider(db, provider); !c) return c.error();
        }
        return std::nullopt;
    };
    if (following) {
        // Each row to write read from its item's text in the file, one at a
        // time: the same row the walk saw.
        const int fd = ::open(list_file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return ListApplyError::failed(fmt::format("open list: {}", std::strerror(errno)));
        struct Close {
            int fd;
            ~Close() { ::close(fd); }
        } close_fd{fd};
        std::string text;
        for (std::size_t k = 0; k < plan.size(); ++k) {
            const Plan& pl = plan[k];
            if (auto e = poll_stop(k, stop)) return *e;
            std::optional<RefreshRow> row;
            if (pl.act != Act::Move) {
                const auto t = Clock::now();
                text.resize(pl.length);
                std::size_t got = 0;
                while (got < text.size()) {
                    const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(pl.at + got));
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) return ListApplyError::failed(fmt::format("read list: {}", std::strerror(errno)));
                    if (n == 0) break;
                    got += static_cast<std::size_t>(n);
                }
                text.resize(got);
                row = parse_refresh_item(kind, text);
                if (row && row->id != pl.id) row.reset();
                reading_back += Clock::now() - t;
            }
            if (auto e = queue_change(pl, row ? &*row : nullptr)) return *e;
        }
    } else if (rows_complete) {
        for (std::size_t k = 0; k < plan.size(); ++k) {
            const Plan& pl = plan[k];
            if (auto e = poll_stop(k, stop)) return *e;
            RefreshRow* row = nullptr;
            if (pl.act != Act::Move) {
                auto held = rows.find(pl.id);
                if (held != rows.end()) row = &held->second;
            }
            if (auto e = queue_change(pl, row)) return *e;
        }
    } else {
        // The rows were too many to hold: they are read again from the list,
        // each where its change falls in list order.
        std::size_t next = 0;
        auto again = walk_list_file(list_file, kind, stop,
                                    [&](std::uint64_t p, const std::optional<std::string_view>&,
                                        const RowView* row) -> std::optional<ListApplyError> {
            if (auto e = poll_stop(p, stop)) return e;
            if (next >= plan.size() || plan[next].position != p) return std::nullopt;
            const Plan& pl = plan[next++];
            std::optional<RefreshRow> r;
            if (pl.act != Act::Move && row && row->id == pl.id) r = row_of_view(*row);
            return queue_change(pl, r ? &*r : nullptr);
        }, utf8);
        if (!again) return again.error();
    }
    rows.clear();
    plan.clear();
    plan.shrink_to_fit();

    // Vanished rows.
    std::vector<std::int64_t> replaced, gone;
    for (const auto& [id, c] : current) {
        if ((c.tmdb > 0 && has(new_tmdb, c.tmdb)) || has(new_names, c.name_fp)) replaced.push_back(id);
        else gone.push_back(id);
    }
    if (!manual && !gone.empty() && static_cast<double>(gone.size()) > 0.2 * static_cast<double>(rows_read)) {
        LOG_WARN("[CatalogRefresh] {}: {} of {} titles gone without replacement, kept (manual refresh advised)", name,
                 gone.size(), rows_read);
        report.removal_skipped = true;
        gone.clear();
        if (auto w = write_meta(db, "catalog_manual_advised", "1"); !w)
            LOG_WARN("[CatalogRefresh] advice note failed: {}", w.error().text);
    }
    for (const auto* group : {&replaced, &gone}) {
        for (auto id : *group) {
            ++report.removed;
            queue.search_ids.push_back(id);
            queue.changes.push_back(DeleteChange{id});
            if (queue.changes.size() >= kBatchChanges) {
                if (auto w = write_batch(); !w) return w.error();
                written = true;
            }
        }
    }
    if (!queue.changes.empty()) {
        if (auto w = write_batch(); !w) return w.error();
        written = true;
    }
    report.outcome = written ? ListOutcome::Applied : ListOutcome::Unchanged;
    const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    LOG_DEBUG(
        "[CatalogRefresh] {}: compared and written in {} ms after its read (compared {} ms, rows read back {} "
        "ms, batches written {} ms)",
        name, ms(Clock::now() - read_ended), ms(planned - read_ended), ms(reading_back), ms(writing));
    return report;
}

StepResult<ListReport> apply_refresh_list(const fs::path& catalog, const fs::path& list_file,
                                          const std::string& provider, ListKind kind, bool manual,
                                          const StopTest& stop, StoredRows stored, ListUtf8 utf8, ListFeed* feed,
                                          std::future<StoredRows>* stored_later) {
    auto db = open_source_catalog(catalog);
    if (!db) return db.error();
    return refresh_list(*db, kind, list_file, manual, provider, stop, std::move(stored), utf8, feed, stored_later);
}

}  // namespace zoq::refresh
