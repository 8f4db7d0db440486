// The bounded list readers: the array and object forms, the markup prefix,
// the item caps, the entry size bound, the 1 % tolerance, malformed JSON
// anywhere refusing the list, the stream reader of category lists, and the
// indexed walk of entries agreeing with the validating scanner.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "xtream_json/indexed_walk.hpp"
#include "xtream_json/json_scanner.hpp"
#include "xtream_json/list_readers.hpp"
#include "xtream_json/record_text.hpp"

namespace zoq::xtream_json {
namespace {

// Sets the index window of the list readers for a scope: 0 leaves every
// entry to the scanner, a tiny window makes windows cut strings, escapes and
// characters and entries run past their window.
class IndexWindow {
public:
    // The setter returns the window it replaces, and that value is kept for the destructor. Nested
    // scopes therefore unwind to the outer setting and a test that returns early leaves no window
    // behind.
    explicit IndexWindow(std::size_t bytes) : saved_(json_scan::set_index_window_for_tests(bytes)) {}
    ~IndexWindow() { json_scan::set_index_window_for_tests(saved_); }
    // A copy would put the saved window back a second time, possibly in the middle of another
    // scope.
    IndexWindow(const IndexWindow&) = delete;
    IndexWindow& operator=(const IndexWindow&) = delete;

private:
    std::size_t saved_;
};

// The windows every comparison runs under, beside the scanner alone (0).
constexpr std::size_t kWindows[] = {json_scan::kDefaultIndexWindow, 1, 7, 16, 64, 1000};

// Turns a result into one comparable string. Acceptance gets a fixed text, so a table can mix
// accepted and refused bodies.
template <class T>
std::string error_text(const ListResult<T>& r) {
    auto* e = std::get_if<ListError>(&r);
    return e ? e->text() : std::string("(accepted)");
}

// Returns a reference into r, so the result must be kept in a variable for as long as the list is
// used. For a refused list it records a failure with the error text and returns an empty list, so
// the caller can go on without a null check.
template <class T>
const ParsedList<T>& accepted(const ListResult<T>& r) {
    static const ParsedList<T> none;
    auto* p = std::get_if<ParsedList<T>>(&r);
    EXPECT_NE(p, nullptr) << error_text(r);
    return p ? *p : none;
}

// Ids and names count up from the given start: films(2, 5) gives the films 5 and 6, named F5 and
// F6. The last byte is the closing bracket, and many tests insert further entries just before it.
std::string films(std::size_t n, std::size_t from = 0) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        out += fmt::format(R"({{"stream_id":{},"name":"F{}"}})", from + i, from + i);
    }
    return out + "]";
}

// The bad entries are nulls and come first. categories(1, 2) gives two nulls and then a category
// with id 2, so the good ids start at the number of bad entries.
std::string categories(std::size_t good, std::size_t bad) {
    std::string out = "[";
    for (std::size_t i = 0; i < good + bad; ++i) {
        if (i) out += ',';
        out += i < bad ? std::string("null") : fmt::format(R"({{"category_id":{},"category_name":"C"}})", i);
    }
    return out + "]";
}

// An object counts as a list if it is empty or if its key is a plain number; an empty key, a sign
// or a twenty-digit key is refused. The error points at the key's closing quote: in {"user_info":
// that is column 12. Columns restart after a line break, so the bad escape on the second line is
// at column 26, the letter after the backslash.
TEST(ListReaders, WholeAnswerShapes) {
    struct Case {
        std::string body;
        std::string result;  // "(accepted)" or the error text
    } cases[] = {
        {"[]", "(accepted)"},
        {"{}", "(accepted)"},
        {"  [ ]  \n", "(accepted)"},
        {"", "unreadable list: EOF while parsing a value at line 1 column 0"},
        {"   ", "unreadable list: EOF while parsing a value at line 1 column 3"},
        {"null", "unreadable list: invalid type: null, expected a list at line 1 column 4"},
        {R"("x")", "unreadable list: invalid type: string \"x\", expected a list at line 1 column 3"},
        {"12", "unreadable list: invalid type: integer `12`, expected a list at line 1 column 2"},
        {R"({"user_info":{"auth":0}})", "unreadable list: an object that is not a list at line 1 column 12"},
        {R"({"12345678901234567890":{"stream_id":1}})", "unreadable list: an object that is not a list at line 1 column 23"},
        {R"({"":{"stream_id":1}})", "unreadable list: an object that is not a list at line 1 column 3"},
        {R"({"-1":{"stream_id":1}})", "unreadable list: an object that is not a list at line 1 column 5"},
        {"[] []", "unreadable list: trailing characters at line 1 column 4"},
        {"[]x", "unreadable list: trailing characters at line 1 column 3"},
        {"[{\"stream_id\":1},]", "unreadable list: trailing comma at line 1 column 18"},
        {"[{\"stream_id\":1} {}]", "unreadable list: expected `,` or `]` at line 1 column 18"},
        {"[{\"stream_id\":1", "unreadable list: EOF while parsing an object at line 1 column 15"},
        {"[\n{\"stream_id\":1,\"name\":\"a\\qb\"}]", "unreadable list: invalid escape at line 2 column 26"},
        {"\xEF\xBB\xBF[]", "unreadable list: expected value at line 1 column 1"},
        {"<!DOCTYPE html><html><body>[{\"a\":1}]</body></html>", "unreadable list: expected value at line 1 column 1"},
        {"<html><head></head>{\"a\":1}", "unreadable list: expected value at line 1 column 1"},
        {"<br /><b>Warning</b>: x in y.php on line 3<br />\n[]", "(accepted)"},
        {"<b>Notice</b> [1,2]", "unreadable list: expected value at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(parse_movie_list(c.body)), c.result) << c.body;
}

TEST(ListReaders, ObjectFormKeepsTextOrderAndRepeats) {
    // Keys are checked for form and otherwise ignored. The entries come in the order of the text,
    // not of the numbers, the key "2" gives two films, and leading zeros as in "0007" are
    // accepted.
    auto r = parse_movie_list(R"({"2":{"stream_id":30},"0":{"stream_id":10},"0007":{"stream_id":20},"2":{"stream_id":40}})");
    const auto& list = accepted(r);
    ASSERT_EQ(list.items.size(), 4u);
    EXPECT_EQ(list.items[0].stream_id, 30);
    EXPECT_EQ(list.items[1].stream_id, 10);
    EXPECT_EQ(list.items[2].stream_id, 20);
    EXPECT_EQ(list.items[3].stream_id, 40);
}

TEST(ListReaders, MarkupPrefixIsSkippedOnlyForWarnings) {
    const std::string warning = "<br />\n<b>Warning</b>:  mysqli_connect(): in /var/www/player_api.php<br />\n";
    auto r = parse_movie_list(warning + films(3));
    EXPECT_EQ(accepted(r).items.size(), 3u);
    // The result is the offset at which the list starts, here right after the warning. An offset
    // of 0 means that nothing is skipped, so the JSON error is then reported at the markup itself.
    EXPECT_EQ(skip_leading_markup(warning + "[]"), warning.size());
    EXPECT_EQ(skip_leading_markup("[{\"a\":1}]"), 0u);
    EXPECT_EQ(skip_leading_markup("<p>[a]</p>"), 0u);   // a bracket followed by a letter is no JSON
    EXPECT_EQ(skip_leading_markup("<"), 0u);
    // Tags of a real page stop the search even in capitals, so the brackets after the script are
    // not taken for a list.
    EXPECT_EQ(skip_leading_markup("<SCRIPT>x</SCRIPT>[]"), 0u);
    // The search is bounded to the first 64 KiB.
    std::string late = "<b>" + std::string(70000, 'x') + "</b>[]";
    // The list starts at offset 70007 (3 + 70000 + 4), beyond the 65536 bytes that are searched,
    // so it is not found.
    EXPECT_EQ(skip_leading_markup(late), 0u);
}

// Exactly one percent is still accepted: 1 of 100 and 2 of 200 pass, while 1 of 50 and 2 of 100
// are refused. The empty list has no share to work out and is accepted.
TEST(ListReaders, OnePercentTolerance) {
    struct Case {
        std::size_t good, bad;
        std::string result;
    } cases[] = {
        {49, 1, "1 unreadable items of 50"},
        {99, 1, "(accepted)"},
        {98, 2, "2 unreadable items of 100"},
        {198, 2, "(accepted)"},
        {0, 0, "(accepted)"},
    };
    for (const auto& c : cases) {
        auto r = parse_category_list(categories(c.good, c.bad));
        EXPECT_EQ(error_text(r), c.result) << c.good << "+" << c.bad;
        if (c.result == "(accepted)") {
            // An accepted list still tells how many entries it left out, so a caller can report
            // them.
            EXPECT_EQ(accepted(r).unreadable, c.bad);
            EXPECT_EQ(accepted(r).items.size(), c.good);
        }
    }
}

TEST(ListReaders, UnreadableEntriesAreCountedNotFatal) {
    // 200 films, two of them unreadable as records (no id; a name that is an
    // array), within the tolerance.
    std::string body = films(198);
    // Takes off the closing bracket so that entries can be appended; the text added next brings
    // its own.
    body.pop_back();
    body += R"(,{"name":"no id"},{"stream_id":5,"name":[1]}])";
    // The result is stored in its own variable because accepted() returns a reference into it.
    const auto parsed = parse_movie_list(body);
    const auto& list = accepted(parsed);
    EXPECT_EQ(list.items.size(), 198u);
    EXPECT_EQ(list.unreadable, 2u);
    // A series entry with both tmdb keys is one unreadable entry among 100.
    std::string series = "[";
    for (int i = 0; i < 99; ++i) series += fmt::format(R"({{"series_id":{}}},)", i);
    // The 99 entries before it each end in a comma, so this one completes the array. One
    // unreadable entry in 100 is just within the tolerance.
    series += R"({"series_id":1,"tmdb":1,"tmdb_id":1}])";
    EXPECT_EQ(accepted(parse_series_list(series)).unreadable, 1u);
}

TEST(ListReaders, MalformedEntryRefusesTheWholeList) {
    std::string body = films(50);
    // The byte E9 starts a longer UTF-8 character but a quote follows. This makes the text itself
    // invalid, so the tolerance for unreadable records does not apply and the other 50 films are
    // refused with it.
    body.insert(body.size() - 1, ",{\"stream_id\":1,\"name\":\"caf\xE9\"}");
    EXPECT_EQ(error_text(parse_movie_list(body)).rfind("unreadable list: invalid unicode code point at line 1", 0), 0u)
        << error_text(parse_movie_list(body));
    // The control byte is joined in from an ordinary literal, since a raw literal would hold the
    // four characters of the escape and not the byte.
    std::string control = R"([{"stream_id":1,"name":"a)" + std::string("\x01") + R"("}])";
    EXPECT_EQ(error_text(parse_movie_list(control)).rfind(
                  "unreadable list: control character (\\u0000-\\u001F) found while parsing a string", 0),
              0u);
}

TEST(ListReaders, EntrySizeBound) {
    // Pads the name so that the whole entry, braces and quotes included, has the wanted size. The
    // size must be at least that of the head and tail together.
    auto entry_of = [](std::size_t size) {
        std::string head = R"({"stream_id":1,"name":")";
        std::string tail = "\"}";
        return head + std::string(size - head.size() - tail.size(), 'n') + tail;
    };
    std::string exactly = entry_of(kMaxEntryBytes);
    // Checks the builder itself, since a size off by one would put both cases below on the same
    // side of the bound.
    ASSERT_EQ(exactly.size(), kMaxEntryBytes);
    // One entry at the bound among 99 small ones is read; one byte over is skipped.
    std::string at_bound = films(99);
    at_bound.insert(at_bound.size() - 1, "," + exactly);
    EXPECT_EQ(accepted(parse_movie_list(at_bound)).items.size(), 100u);
    std::string over = films(99);
    over.insert(over.size() - 1, "," + entry_of(kMaxEntryBytes + 1));
    const auto parsed = parse_movie_list(over);
    const auto& list = accepted(parsed);
    // The oversized entry is left out and counted, and the entries around it are still read. The 1
    // in 100 stays within the tolerance.
    EXPECT_EQ(list.items.size(), 99u);
    EXPECT_EQ(list.unreadable, 1u);
    // Entries that are not objects are counted too.
    std::string mixed = films(297);
    // An array, a string and a number make 3 unreadable entries of 300, exactly one percent.
    mixed.insert(mixed.size() - 1, R"(,[1],"x",7)");
    EXPECT_EQ(error_text(parse_movie_list(mixed)), "(accepted)");
    EXPECT_EQ(accepted(parse_movie_list(mixed)).unreadable, 3u);
}

TEST(ListReaders, ItemCaps) {
    // Categories: exactly the cap is read, one more refuses whatever follows.
    std::string cap = categories(kCategoryListCap, 0);
    EXPECT_EQ(accepted(parse_category_list(cap)).items.size(), kCategoryListCap);
    std::string over = cap;
    // The entry after the cap is followed by text that is not JSON. The answer is the cap error,
    // which shows that reading stops there and never reaches the later fault.
    over.insert(over.size() - 1, R"(,{"category_id":1},this is not JSON)");
    EXPECT_EQ(error_text(parse_category_list(over)), "more than 50000 items");
    // A malformed entry before the cap wins over it.
    std::string early_fault = "[{\"x\":}," + cap.substr(1);
    EXPECT_EQ(error_text(parse_category_list(early_fault)).rfind("unreadable list: expected value", 0), 0u);
}

TEST(ListReaders, FilmAndLiveCaps) {
    std::string movies = films(kMovieListCap);
    EXPECT_EQ(accepted(parse_movie_list(movies)).items.size(), kMovieListCap);
    // The list holds exactly the cap, so one more film, even a minimal one, turns the accepted
    // list into a refused one.
    movies.insert(movies.size() - 1, ",{\"stream_id\":1}");
    EXPECT_EQ(error_text(parse_movie_list(movies)), "more than 500000 items");
    // The film builder serves here too, because the refusal depends on the number of entries
    // alone. The cap for channels is lower than that for films.
    std::string live = films(kLiveListCap + 1);
    EXPECT_EQ(error_text(parse_live_list(live)), "more than 200000 items");
}

TEST(ListReaders, ConsumedPartsMayBeGivenBackWithoutChangingPlaces) {
    // Some 20 MiB of entries over many lines, then a fault: the reader hands
    // back what it has read, and the fault is still placed right although
    // the handed-back bytes are overwritten.
    std::string body = "[\n";
    for (int i = 0; i < 200000; ++i) body += fmt::format("{{\"stream_id\":{},\"name\":\"{}\"}},\n", i, std::string(90, 'n'));
    body += "{\"stream_id\":1,\"name\":\"x\" \"y\"}]";
    // The reference comes from a run without the callback, on text that stays whole.
    const std::string expected = error_text(parse_movie_list(body));
    ASSERT_NE(expected.find(" at line 200002 column "), std::string::npos) << expected;
    // The callback overwrites the text being parsed, so it works on a copy and body remains as the
    // reference.
    std::string copy = body;
    std::size_t given_back = 0;
    // The reader promises not to look at anything before the offset again. Filling that part with
    // zero bytes would make a later look backwards, for instance to count lines, change the error
    // and fail the test.
    auto r = parse_movie_list(copy, [&](std::size_t offset) {
        std::fill(copy.begin() + static_cast<std::ptrdiff_t>(given_back), copy.begin() + static_cast<std::ptrdiff_t>(offset), '\0');
        given_back = offset;
    });
    // 8 << 20 is 8388608 bytes. Without this check the test would also pass if the callback were
    // hardly called.
    EXPECT_GT(given_back, 8u << 20);
    EXPECT_EQ(error_text(r), expected);
}

// A stream that hands out its text in small pieces, then optionally fails.
class PieceSource : public core::ByteSource {
public:
    PieceSource(std::string text, std::size_t piece, std::optional<std::string> error = std::nullopt)
        : text_(std::move(text)), piece_(piece), error_(std::move(error)) {}
    // Follows the contract of a byte source: some bytes, then 0 at the end. An error comes by
    // itself after the whole text has been handed out, so the reader has seen each byte before it.
    Result<std::size_t> read(char* buffer, std::size_t capacity) override {
        if (pos_ == text_.size()) {
            if (error_) return fail(*error_);
            return std::size_t{0};
        }
        // At most one piece, at most what the buffer holds and at most what is left. With a piece
        // size above 0 this is never 0 before the end, so it can't be mistaken for the end of the
        // stream.
        std::size_t n = std::min({piece_, capacity, text_.size() - pos_});
        std::copy_n(text_.data() + pos_, n, buffer);
        pos_ += n;
        return n;
    }

private:
    std::string text_;
    std::size_t piece_;
    std::optional<std::string> error_;
    std::size_t pos_ = 0;
};

TEST(CategoryStreamReader, SameResultsAsTheBodyReader) {
    // Large enough that the reader's buffer has to be refilled and shifted many times, with
    // entries cut at arbitrary bytes.
    const std::string big = categories(20000, 0);  // several refills and compactions
    for (const std::string& body : {big, std::string("{\"1\":{\"category_id\":\"a\",\"category_name\":\"A\"}}"),
                                    categories(49, 1), std::string("[\n{\"category_id\":1}\n,]"),
                                    std::string(""), std::string("[] x")}) {
        // Pieces of seven bytes split keys, numbers and strings, so the reader must resume inside
        // a token.
        PieceSource src(body, 7);
        auto streamed = read_category_list(src);
        auto whole = parse_category_list(body);
        EXPECT_EQ(error_text(streamed), error_text(whole)) << body.substr(0, 60);
        if (auto* p = std::get_if<ParsedList<catalog::XtreamCategory>>(&streamed)) {
            // The streamed list was accepted and the error texts agree, so whole holds a list as
            // well and can be read directly.
            EXPECT_EQ(p->items.size(), std::get<0>(whole).items.size());
        }
    }
}

TEST(CategoryStreamReader, StreamErrorCarriesItsText) {
    PieceSource before("", 4, "connection reset");
    // With no byte read there is no place to name, so the error text stands alone.
    EXPECT_EQ(error_text(read_category_list(before)), "unreadable list: connection reset");
    PieceSource after("[{\"category_id\":1}", 4, "connection reset");
    // The eighteen bytes handed out before the failure give column 18, the last byte that was
    // read.
    EXPECT_EQ(error_text(read_category_list(after)), "unreadable list: connection reset at line 1 column 18");
}

// The list readers take each record from what their scan noted, without
// parsing the entry again; a lone record is read by the parser. Both must
// give the same record, refuse the same entries and drop the same fields.
__attribute__((no_sanitize("null"))) bool take_loose_flag() { return std::exchange(LOOSE_FIELD_DROPPED, false); }

// Gathers the fields of a record as a tuple of references, so two records compare with one ==. A
// field that is not listed here is not compared, so a new field of a record must be added. The
// record must outlive the tuple.
auto fields(const catalog::XtreamMovie& m) {
    return std::tie(m.stream_id, m.name, m.stream_icon, m.category_id, m.tmdb, m.added, m.rating,
                    m.container_extension);
}
auto fields(const catalog::XtreamSeries& s) {
    return std::tie(s.series_id, s.name, s.cover, s.category_id, s.tmdb_id, s.last_modified, s.rating);
}
auto fields(const catalog::XtreamLive& l) {
    return std::tie(l.stream_id, l.name, l.stream_icon, l.category_id, l.epg_channel_id);
}
auto fields(const catalog::XtreamCategory& c) { return std::tie(c.category_id, c.category_name); }

// Reads the entry alone for a reference, then as the first of 200 in a list, once per index
// window. Both ways must agree on the fields, on refusal and on whether a loose field was dropped.
template <class R>
void expect_list_reads_as_record(const std::string& entry, ListResult<R> (*parse_list)(std::string_view)) {
    SCOPED_TRACE(entry);
    // Reading the flag also clears it. This call throws away what an earlier parse left, so that
    // the next reading belongs to this entry.
    take_loose_flag();
    const Result<R> alone = record_from_item_text<R>(entry);
    const bool alone_dropped = take_loose_flag();
    // 199 readable entries beside it, so that a refusal stays within the tolerance.
    std::string list = "[" + entry;
    // The filler has the id key of each record type, so it is readable whichever type is being
    // tested. If the first entry is refused, that is 1 in 200, within the tolerance.
    for (int i = 0; i < 199; ++i) list += R"(,{"stream_id":1,"series_id":1,"category_id":1})";
    list += "]";
    // Window 0 goes first: it leaves the list to the scanner alone, so a failure there is not the
    // index's doing.
    std::vector<std::size_t> windows = {0};
    windows.insert(windows.end(), std::begin(kWindows), std::end(kWindows));
    for (std::size_t window : windows) {
        SCOPED_TRACE(fmt::format("index window {}", window));
        IndexWindow scope(window);
        const auto listed = parse_list(list);
        // Taken right after the parse, before another window's run can set the flag.
        const bool listed_dropped = take_loose_flag();
        const auto& read = accepted(listed);
        if (alone.ok()) {
            // The assertions stop here on a mismatch, because front() below needs at least one
            // item.
            ASSERT_EQ(read.unreadable, 0u);
            ASSERT_EQ(read.items.size(), 200u);
            EXPECT_TRUE(fields(read.items.front()) == fields(*alone));
        } else {
            EXPECT_EQ(read.unreadable, 1u) << alone.error();
            EXPECT_EQ(read.items.size(), 199u);
        }
        EXPECT_EQ(listed_dropped, alone_dropped);
    }
}

TEST(ListReaders, RecordsAreThoseOfTheRecordReader) {
    // Six hundred nested arrays as the value of an unknown key. How deep such a value may go must
    // not depend on the path that reads the entry.
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    const std::vector<std::string> films = {
        R"({"stream_id":1,"name":"A"})",
        R"( { "stream_id" : 2 , "name" : "W" , "rating" : "7" } )",
        R"({"stream_id":"3","name":"caf\u00e9 \"x\" \\ \/ \n\t\b\f\r","stream_icon":"http:\/\/i.test\/a.jpg"})",
        R"({"stream_id":4,"name":"\ud83c\udfac film","added":"a\u0000b"})",
        R"({"stream\u005fid":5,"n\u0061me":"escaped keys"})",
        R"({"stream_id":6,"stream\u005fid":7})",
        R"({"stream_id":8,"name":"x","name":"y"})",
        R"({"stream_id":8.0,"name":12,"rating":7.50,"added":1e3,"category_id":-0,"tmdb":"123"})",
        R"({"stream_id":9,"name":true,"rating":false,"tmdb":true})",
        R"({"stream_id":10,"stream_icon":["x"],"category_id":{"a":1},"tmdb":[1]})",
        R"({"stream_id":11,"name":["x"]})",
        R"({"stream_id":12,"name":{}})",
        R"({"stream_id":null})",
        R"({"stream_id":"abc"})",
        R"({"stream_id":[1]})",
        R"({"stream_id":1.5})",
        R"({"stream_id":" 13 ","tmdb":null})",
        R"({"stream_id":"1\u0034"})",
        R"({"stream_id":123456789012345678901234567890})",
        R"({"stream_id":9007199254740993})",
        R"({"stream_id":-9223372036854775808,"tmdb":18446744073709551615})",
        R"({"name":"no id"})",
        R"({})",
        R"({"":1,"stream_id":14,"x":{"stream_id":99,"name":"inner"},"y":[{"name":"no"}]})",
        R"({"stream_id":15,"x":)" + deep + "}",
        R"({"stream_id":16,"name":"\u00e9t\u00e9)" + std::string(3000, 'z') + R"("})",
        // keys one byte off a known key, at its start, its end or in its middle
        R"({"stream_id":17,"nAme":"a","namE":"b","Name":"c","nam":"d","names":"e"})",
        R"({"stream_id":18,"stream_icoN":"a","Stream_icon":"b","category_iD":"c","stream_id ":1})",
        R"({"stream_id":19,"containeXYZxtension":"a","container_extensioN":"b","Container_extension":"c"})",
        R"({"stream_id":20,"container_eXtension":"a","container_extension":"mkv","tmdB":1,"rating_":2})",
        R"({"stream_id":21,"a":1,"ab":2,"abc":3,"abcd":4,"addeD":5,"rating":"8"})",
    };
    for (const auto& e : films) expect_list_reads_as_record<catalog::XtreamMovie>(e, parse_movie_list);
    // "tmdb" and "tmdb_id" fill the same field, so an entry with both has it twice and is refused.
    // The fourth entry spells the underscore as an escape to check that the key is decoded before
    // it is compared.
    for (const std::string e : {R"({"series_id":1,"tmdb":"5"})", R"({"series_id":2,"tmdb_id":6})",
                                R"({"series_id":3,"tmdb":"5","tmdb_id":6})", R"({"series_id":4,"tmdb\u005fid":null})",
                                R"({"series_id":5,"cover":["a"],"last_modified":1700000000,"rating":4.25})"})
        expect_list_reads_as_record<catalog::XtreamSeries>(e, parse_series_list);
    for (const std::string e : {R"({"stream_id":1,"epg_channel_id":"a.b","name":null})",
                                R"({"stream_id":2,"epg_channel_id":["x"]})"})
        expect_list_reads_as_record<catalog::XtreamLive>(e, parse_live_list);
    for (const std::string e : {R"({"category_id":null,"category_name":null})",
                                R"({"category_id":"1","category_name":"\u00c9"})", R"({"category_name":"x"})",
                                R"({"category_id":[2],"category_name":3})", R"({"category_id":4,"category_name":[]})"})
        expect_list_reads_as_record<catalog::XtreamCategory>(e, parse_category_list);
}

// Entries every walk must treat as the scanner does: accepted ones give the
// same members, refused ones are left to the scanner (and so get its error
// text at its place).
const std::vector<std::string>& walk_cases() {
    // Built on the first call and then shared by reference between the two tests that use it.
    static const std::vector<std::string> cases = {
        // accepted
        R"({"stream_id":1,"name":"A"})",
        "{ \"stream_id\" : 2 ,\n\t\"name\" :\r\n \"W\" }",
        R"({})",
        R"({"a":{},"b":[],"c":[[]],"d":{"e":[{}]}})",
        R"({"stream_id":3,"name":"x}y},{\"z\":\"}","icon":"}"})",  // braces inside strings: cuts retried
        R"({"stream_id":4,"name":"\u00e9t\u00e9 \ud83c\udfac \" \\ \/ \b\f\n\r\t"})",
        "{\"stream_id\":5,\"name\":\"caf\xC3\xA9 \xF0\x9F\x8E\xAC \xE2\x82\xAC}\"}",
        R"({"stream\u005fid":6,"n\u0061me":"escaped keys","":"empty key"})",
        R"({"stream_id":-0,"a":0,"b":-12.5e-3,"c":1E+2,"d":0.25,"e":123456789012345678901234567890,"f":1e-400})",
        R"({"stream_id":7,"a":true,"b":false,"c":null,"d":[true,false,null,1,"x"]})",
        R"({"stream_id":8,"category_ids":[1,2,3],"x":{"y":{"z":[{"w":"v"}]}}})",
        R"({"stream_id":9,"name":")" + std::string(3000, 'n') + R"("})",
        R"([1,2])",
        R"("a string entry")",
        R"(17)",
        R"(null)",
        std::string(100, '[') + std::string(100, ']'),                                        // deeper than the walk keeps
        R"({"stream_id":10,"x":)" + std::string(600, '[') + std::string(600, ']') + "}",  // deeper than the member reader
        // refused
        R"({"stream_id":1,"name":"a\qb"})",
        R"({"stream_id":1,"name":"a\u12"})",
        R"({"stream_id":1,"name":"a\u12G4"})",
        R"({"stream_id":1,"name":"\udc00"})",
        R"({"stream_id":1,"name":"\ud800"})",
        R"({"stream_id":1,"name":"\ud800\u0041"})",
        R"({"stream_id":1,"name":"\ud800x"})",
        "{\"stream_id\":1,\"name\":\"a\x01b\"}",
        "{\"stream_id\":1,\"name\":\"a\x1F\"}",
        "{\"stream_id\":1,\"name\":\"caf\xE9\"}",
        "{\"stream_id\":1,\"name\":\"\xED\xA0\x80\"}",
        "{\"stream_id\":1,\"name\":\"x\"\xC3\xA9}",
        "{\"stream_id\":1\x0B}",
        R"({"stream_id":01})",
        R"({"stream_id":1.})",
        R"({"stream_id":-})",
        R"({"stream_id":1e})",
        R"({"stream_id":1e999})",
        R"({"stream_id":)" + std::string(400, '9') + "}",
        R"({"stream_id":12abc})",
        R"({"stream_id":12 34})",
        R"({"stream_id":+1})",
        R"({"stream_id":.5})",
        R"({"stream_id":tru})",
        R"({"stream_id":truex})",
        R"({"stream_id":nul})",
        R"({"stream_id":falsy})",
        R"({"stream_id":1,})",
        R"({"stream_id":[1,]})",
        R"({"stream_id":1 "name":"x"})",
        R"({"stream_id" 1})",
        R"({"stream_id"::1})",
        R"({"stream_id":})",
        R"({stream_id:1})",
        R"({1:1})",
        R"({"a":"b":"c"})",
        R"({"a":[1}})",
        R"({"a":{"b":1]})",
        R"({"a":1}})",
        R"({"a":"x"y"})",
        R"({"a":"x""y"})",
        R"({"a":1}x)",
        R"({"a":\u0041})",
        R"({"a":1,"b")",
        R"({"a":"abc)",
        R"({"a":"abc\)",
        R"({"a":)",
        R"({)",
    };
    return cases;
}

// Flattens a list to lines that compare as plain vectors: a refused list gives its error text as
// the one line, an accepted one its unreadable count and then one line per film. A difference then
// shows the very line in the test output.
template <class R>
std::vector<std::string> list_summary(const ListResult<R>& r) {
    std::vector<std::string> out;
    if (auto* e = std::get_if<ListError>(&r)) return {e->text()};
    const auto& list = std::get<ParsedList<R>>(r);
    out.push_back(fmt::format("unreadable {}", list.unreadable));
    for (const R& item : list.items) {
        // Absent fields print as "-". The TMDB value goes through number_text because it may have
        // been given as a number or as a string.
        out.push_back(fmt::format("{} {} {} {} {} {} {}", item.stream_id, item.name.value_or("-"),
                                  item.stream_icon.value_or("-"), item.category_id.value_or("-"),
                                  item.added.value_or("-"), item.rating.value_or("-"),
                                  item.tmdb ? catalog::number_text(*item.tmdb) : "-"));
    }
    return out;
}

// The scanner's result is the reference. The walk may leave an entry to the scanner, but when it
// accepts one it must give the same end, depth and members, since the list readers use them
// without a second check.
TEST(IndexedWalk, NotesWhatTheScannerNotesOrLeavesTheEntryToIt) {
    for (const std::string& entry : walk_cases()) {
        SCOPED_TRACE(entry.substr(0, 80));
        // The entry between others, so that its window starts before it.
        const std::string text = R"([{"a":1},)" + entry + R"(,{"b":2}])";
        // The bracket is at offset 0, the first entry fills 1 to 7 and the comma is at 8, so the
        // tested entry starts at 9. The first entry accordingly ends at 8, one past its brace.
        const std::size_t start = 9;
        json_scan::MemorySource src{text.data(), text.size()};
        json_scan::Scanner<json_scan::MemorySource> scan(src, true);
        // Switched on before the scan, since the members compared below are collected while the
        // value is read.
        scan.note_members(true);
        std::size_t scan_end = 0;
        json_scan::ScanError err;
        const bool scanned = scan.value(start, scan_end, err);
        for (std::size_t window : kWindows) {
            SCOPED_TRACE(fmt::format("index window {}", window));
            // A new walk for each window, as the walk keeps its index from one entry to the next.
            json_scan::IndexedWalk walk(text.data(), text.size(), window);
            // The neighbours are walked unless their window holds a fault
            // that stage 1 finds (a control character, bad UTF-8) or they
            // are longer than a tiny window.
            std::size_t first_end = 0;
            const bool first = walk.value(1, first_end);
            if (first) {
                EXPECT_EQ(first_end, 8u);
            }
            std::size_t end = 0;
            // A window of 16 may leave the 26 bytes of {"stream_id":1,"name":"A"} to the scanner,
            // but a window of 64 may not.
            if (!walk.value(start, end)) {
                // Refused: beside the long ones, the deep entries are the only
                // valid ones the walk leaves.
                EXPECT_TRUE(!scanned || scan.depth() > 64 || scan_end - start > window)
                    << "the walk refused a valid entry";
                // After a refusal there are no members to compare, and the list reader would go on
                // with the scanner from here.
                continue;
            }
            ASSERT_TRUE(scanned) << "the walk accepted an entry the scanner refuses: " << err.message;
            EXPECT_EQ(end, scan_end);
            EXPECT_EQ(walk.depth(), scan.depth());
            // Stops on a mismatch, because the loop reads both lists with the same index.
            ASSERT_EQ(walk.members().size(), scan.members().size());
            for (std::size_t m = 0; m < scan.members().size(); ++m) {
                const auto& a = walk.members()[m];
                const auto& b = scan.members()[m];
                // Compares offsets into the text and not the text itself, so a key or value that
                // is shifted by a byte is found even where the bytes look alike. The escape flags
                // tell the reader which parts need decoding.
                EXPECT_EQ(std::tie(a.key_begin, a.key_end, a.value_begin, a.value_end, a.key_escaped, a.value_escaped),
                          std::tie(b.key_begin, b.key_end, b.value_begin, b.value_end, b.key_escaped, b.value_escaped))
                    << "member " << m;
            }
            // The next entry is walked from the same index.
            if (text[end] != ',') continue;  // the list's own fault follows the entry
            std::size_t next_end = 0;
            const bool next = walk.value(end + 1, next_end);
            // The next entry is seven bytes long. The windows 1 and 7 are allowed to leave it to
            // the scanner, the larger ones have to walk it.
            if (window >= 16) {
                EXPECT_TRUE(next);
            }
            if (next) {
                // The last entry ends right before the closing bracket, which is the last byte of
                // the text.
                EXPECT_EQ(next_end, text.size() - 1);
            }
        }
    }
}

TEST(IndexedWalk, ListsReadAsByTheScannerAlone) {
    // Each entry alone, then amid many others (its error in the middle of a
    // window, on a later line), in array form and in object form.
    std::string many;
    // Each name holds a closing brace, an opening brace and an escaped quote, so a walk that
    // looked for entry ends by braces alone would cut inside the string.
    for (int i = 0; i < 3000; ++i)
        many += fmt::format("{{\"stream_id\":{},\"name\":\"F}}{{\\\"{}\",\"stream_icon\":\"\\/i\\/{}.jpg\"}},\n", i, i, i);
    std::vector<std::string> bodies;
    for (const std::string& entry : walk_cases()) {
        bodies.push_back("[" + entry + "]");
        // Amid 6001 good entries a single unreadable one is within the tolerance, while alone it
        // is too large a share and refuses the list. The two forms therefore test different
        // outcomes for an entry such as null.
        bodies.push_back("[\n" + many + entry + ",\n" + many + "{\"stream_id\":1}]");
        bodies.push_back(R"({"0":)" + entry + R"(,"1":{"stream_id":2}})");
    }
    // Faults between entries and at the list's end.
    for (const std::string tail : {"]", ",]", "", ",", " x]", "] x", "}", ",{\"stream_id\":1}"}) {
        // The repeated entries end in a comma, so one more entry is needed before the tail. The
        // tail "]" completes a valid list; the others leave it open or put something wrong at or
        // after its end.
        bodies.push_back("[" + many + R"({"stream_id":1})" + tail);
    }
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body.size() > 200 ? body.substr(body.size() - 200) : body);
        std::vector<std::string> expected;
        {
            // An inner scope, so that the window of the reference run is put back before the loop
            // sets its own.
            IndexWindow scope(0);
            expected = list_summary(parse_movie_list(body));
        }
        for (std::size_t window : kWindows) {
            // The bodies with the repeated entries exceed 100000 bytes and skip the windows 1, 7
            // and 16. They still run with 64, 1000 and the default, and the short bodies run with
            // all of them.
            if (window < 64 && body.size() > 100000) continue;  // tiny windows over a large list take long
            IndexWindow scope(window);
            // The whole summary has to match, so a fault found through the index must carry the
            // same text, line and column as one found by the scanner.
            EXPECT_EQ(list_summary(parse_movie_list(body)), expected) << "index window " << window;
        }
    }
}

}  // namespace
}  // namespace zoq::xtream_json
