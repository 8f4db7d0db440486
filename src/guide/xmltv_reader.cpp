// The streaming XMLTV reader; see the header. Logs under the guide's target.
#include "guide/xmltv_reader.hpp"
#include "core/text.hpp"

#include <pthread.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <variant>

#include "unicode/text.hpp"
#include "core/log.hpp"
#include "guide/channel_table.hpp"
#include "guide/matcher.hpp"
#include "guide/progress.hpp"
#include "guide/staging.hpp"
#include "guide/tables.hpp"
#include "guide/xmltv_time.hpp"
#include "guide/log_target.hpp"

namespace zoq::guide {
namespace {
// These caps count bytes, not characters, and apply while the text arrives piece by piece; what
// comes past a cap is dropped, but the element itself is still accepted.
constexpr std::size_t kTitleCap = 1024;
constexpr std::size_t kDescCap = 8192;
constexpr std::size_t kDisplayNameCap = 1024;
// A longer id or channel value is ignored as if it were absent instead of being cut, since a
// shortened id could equal the id of another channel.
constexpr std::size_t kMaxAttrValue = 256;
constexpr std::uint64_t kAbortPollEvents = 65536;
// Also polled each time this much more of the document has been read: a
// few large events (long texts, tags of many attributes) take as long as
// many small ones.
constexpr std::uint64_t kAbortPollBytes = 1u << 20;
constexpr std::size_t kGzipInput = 32768;
// What the tokenizer asks of its source at a time. zlib copies the output of
// every inflate call into its 32 KiB window: with 256 KiB asked for, it copies
// an eighth of the document instead of all of it (a bare inflate of a 1.2 GB
// guide: 2.9-3.1 s against 3.8-4.3 s with 8 KiB).
constexpr std::size_t kReadChunk = 256u << 10;

// Appends the longest prefix of `piece` that fits under `cap` and ends on a
// character boundary.
void append_capped(std::string& target, std::string_view piece, std::size_t cap) {
    // Also keeps the unsigned subtraction below from wrapping round.
    if (target.size() >= cap) return;
    std::size_t room = cap - target.size();
    if (piece.size() <= room) {
        target.append(piece);
        return;
    }
    // piece[cut] is the first byte left out, and it exists because the piece is longer than the
    // room. While it is a continuation byte (10xxxxxx) the cut would split a character, so it
    // moves back to the lead byte. With room 3 and the bytes 61 62 E2 82 AC, piece[3] is 82 and
    // piece[2] is E2, so cut ends at 2 and only "ab" is added.
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(piece[cut]) & 0xC0) == 0x80) --cut;
    target.append(piece.substr(0, cut));
}

// Accepts one leading plus sign. Empty input, a character that is no digit of the base, and a
// value above 32 bits all give nullopt.
std::optional<std::uint32_t> parse_u32(std::string_view digits, int base) {
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        v = v * base + d;
        // Checked after every digit, so v is at most 0xFFFFFFFF before the next multiplication and
        // v * 16 + 15 stays well inside 64 bits.
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

std::string as_written(std::string_view name) { return "&" + std::string(name) + ";"; }

}  // namespace

// Never fails: a name it does not know, or a number that is no character, comes back as it stood
// in the document. An unknown "nbsp" therefore stays in the text as the six characters "&nbsp;".
std::string decode_xml_entity(std::string_view name) {
    if (name == "quot") return "\"";
    if (name == "apos") return "'";
    if (name == "amp") return "&";
    if (name == "lt") return "<";
    if (name == "gt") return ">";
    if (!name.empty() && name[0] == '#') {
        // "#x41" is read in base 16 from "41" and gives 65, the letter A; "#65" gives the same in
        // base 10. A bare "#" or "#x" leaves no digits, so cp stays empty and the name is returned
        // as written.
        std::optional<std::uint32_t> cp;
        if (name.size() >= 2 && (name[1] == 'x' || name[1] == 'X'))
            cp = parse_u32(name.substr(2), 16);
        else
            cp = parse_u32(name.substr(1), 10);
        // Surrogates (D800 to DFFF) and values above 10FFFF have no valid UTF-8 form, so they must
        // not reach the encoder.
        if (cp && *cp <= 0x10FFFF && !(*cp >= 0xD800 && *cp <= 0xDFFF)) {
            std::string out;
            core::append_utf8(out, *cp);
            return out;
        }
    }
    return as_written(name);
}

// ---- byte sources ----

Result<std::string_view> BufferedFileReader::peek() {
    // Refills only once every buffered byte was taken. The view does not advance head_, so a later
    // read hands out the same bytes again; an empty view means the end of the file. The next
    // refill overwrites the bytes a view points to.
    if (head_ == tail_) {
        head_ = tail_ = 0;
        for (;;) {
            ssize_t n = ::read(fd_, buf_.data(), buf_.size());
            // A signal arrived before any data was moved; the file itself did not fail.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(std::strerror(errno));
            tail_ = static_cast<std::size_t>(n);
            break;
        }
    }
    return std::string_view(buf_.data() + head_, tail_ - head_);
}

// May return fewer bytes than asked for: what is buffered is handed out without topping it up from
// the file, and 0 means the end. The direct read is taken only when the buffer is empty, since
// otherwise bytes already peeked at would be overtaken by later ones.
Result<std::size_t> BufferedFileReader::read(char* out, std::size_t n) {
    if (head_ == tail_) {
        if (n >= buf_.size()) {  // large reads bypass the buffer
            for (;;) {
                ssize_t r = ::read(fd_, out, n);
                if (r < 0 && errno == EINTR) continue;
                if (r < 0) return fail(std::strerror(errno));
                return static_cast<std::size_t>(r);
            }
        }
        auto p = peek();
        if (!p) return p.err();
    }
    std::size_t k = std::min(n, tail_ - head_);
    std::memcpy(out, buf_.data() + head_, k);
    head_ += k;
    return k;
}

// Input left over from one read is used by the next, and zlib keeps a pointer into `in` meanwhile.
// zlib also ties its inner state to the address of the z_stream, so a State must stay where it was
// initialised.
struct GzipSource::State {
    z_stream z{};
    std::vector<unsigned char> in = std::vector<unsigned char>(kGzipInput);
    bool input_done = false;
    bool member_done = false;  // the last member ended; more input starts a new one
    bool failed = false;
};

GzipSource::GzipSource(core::ByteSource& inner, std::function<bool()> stop)
    : inner_(inner), stop_(std::move(stop)), state_(new State) {
    // 15 allows the full 32 KiB window; adding 16 makes zlib expect a gzip header and trailer, so
    // a raw or zlib-wrapped stream is rejected.
    inflateInit2(&state_->z, 15 + 16);
}

GzipSource::~GzipSource() {
    inflateEnd(&state_->z);
    delete state_;
}

// Returns as soon as there is some output, so a short result is not the end; 0 comes only after a
// member has closed and no input is left. Corrupt data sets `failed`, which every later call
// reports again, while an error of the inner source or a stop request does not set it.
Result<std::size_t> GzipSource::read(char* out, std::size_t n) {
    State& s = *state_;
    if (s.failed) return fail("corrupt gzip stream");
    s.z.next_out = reinterpret_cast<Bytef*>(out);
    s.z.avail_out = static_cast<uInt>(n);
    // inflate can use up input without giving a byte, for instance while it reads a header.
    // Returning 0 at that point would look like the end of the document.
    while (s.z.avail_out == n) {
        if (s.z.avail_in == 0 && !s.input_done) {
            auto got = inner_.read(reinterpret_cast<char*>(s.in.data()), s.in.size());
            if (!got) return got.err();
            if (*got == 0)
                s.input_done = true;
            else {
                s.z.next_in = s.in.data();
                s.z.avail_in = static_cast<uInt>(*got);
            }
        }
        if (s.member_done) {
            if (s.z.avail_in == 0 && s.input_done) return std::size_t{0};
            if (s.z.avail_in == 0) continue;
            // A gzip file may hold several members in a row. The reset leaves the unread input in
            // place, so decoding goes on at the next member's header.
            inflateReset(&s.z);
            s.member_done = false;
        }
        int rc = inflate(&s.z, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            s.member_done = true;
            // Empty members give no output, so a long run of them would keep this loop busy
            // without returning to the caller, whose own abort poll would not run. Output of this
            // call is given up when the stop is reported.
            if (stop_ && stop_()) return fail(std::string(kGzipStopped));
        } else if (rc == Z_BUF_ERROR && s.z.avail_in == 0 && s.input_done && s.z.avail_out == n) {
            // The input ended inside a member. What could be decoded was returned by earlier
            // calls, so this shows up only on the read after them. An input of zero bytes ends
            // here too, because member_done starts as false.
            s.failed = true;
            return fail("corrupt gzip stream: unexpected end of compressed data");
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            s.failed = true;
            return fail(std::string("corrupt gzip stream: ") + (s.z.msg ? s.z.msg : "invalid data"));
        }
    }
    return n - s.z.avail_out;
}

// Passes the bytes through unchanged while it keeps two limits: the total number of bytes, and the
// length of a stretch without "<", which since_last_lt carries over from one call to the next.
Result<std::size_t> CappedEpgReader::read(char* out, std::size_t n) {
    auto got = inner_.read(out, n);
    if (!got) return got;
    const std::size_t k = *got;
    if (k > remaining) return fail("EPG file too large once decompressed");
    remaining -= k;
    // The run that a "<" in this chunk ends is checked too, so that where
    // the chunks happen to split the input does not matter.
    const char* first = static_cast<const char*>(std::memchr(out, '<', k));
    if (first) {
        // For a chunk "ab<cd<efg" the 2 bytes before the first "<" complete the run carried over
        // from earlier chunks, and the count then restarts at 9 - 5 - 1 = 3 for the bytes after
        // the last one.
        if (since_last_lt + static_cast<std::uint64_t>(first - out) > kMaxTextRun)
            return fail("EPG file holds an endless text");
        const char* last = static_cast<const char*>(memrchr(out, '<', k));
        since_last_lt = static_cast<std::uint64_t>(out + k - last - 1);
    } else {
        since_last_lt += k;
    }
    if (since_last_lt > kMaxTextRun) return fail("EPG file holds an endless text");
    return k;
}

// ---- the pass ----
//
// Two threads: the reading thread inflates and tokenizes the document and
// builds the programmes; the calling thread, which owns the database
// connection, stages them. What the reading thread finds goes to the writing
// one in document order (programmes, the point where the channel filter is
// prepared, progress, log lines, then how the read ended), and the writing
// thread acts on it in that order, so that the first failure in the document
// is the one reported, with the same counts and log lines as a pass on one
// thread. Once the writing thread fails, the reading thread's later findings
// are dropped unseen.

namespace {
// The channels read before the first programme: the link filter's input.
struct ChannelsSoFar {
    // A copy taken at the first programme tag. Channels listed after that point reach the writing
    // side only with the ReadEnd.
    std::vector<EpgChannel> channels;
};
struct ProgressPoint {
    std::uint32_t percent = 0;
    std::uint64_t staged = 0;
};
struct LogLine {
    core::log::Level level;
    std::string text;
};
using ReadItem = std::variant<EpgProgramme, ChannelsSoFar, ProgressPoint, LogLine>;

// How the read ended; a failure's own log line comes before it.
struct ReadEnd {
    // Being set is what marks a failure, even with an empty text. The channels and filtered_out
    // are filled in only when the read succeeded.
    std::optional<std::string> error;
    std::exception_ptr exception;
    std::vector<EpgChannel> channels;
    std::uint64_t filtered_out = 0;
};

// With the queue limit below, at most 16 * 1024 = 16384 items wait in the queue, besides the block
// being filled and the one being staged.
constexpr std::size_t kBlockItems = 1024;
// Blocks on their way: about 10 MiB of programmes with their texts.
constexpr std::size_t kBlocksQueued = 16;

// The bounded hand-over between the two threads.
class ReadQueue {
public:
    // Reading side: false once the writing side has stopped.
    bool push(std::vector<ReadItem>&& block) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Holds the reading thread back while the writing one lags, which bounds the memory.
        // stopped_ belongs in the condition: without it a reader waiting for room would sleep on
        // after the writer has given up.
        room_.wait(lock, [&] { return stopped_ || blocks_.size() < kBlocksQueued; });
        if (stopped_) return false;
        blocks_.push_back(std::move(block));
        ready_.notify_one();
        return true;
    }
    // Does not wait for room, so the reader can always end. The end is kept apart from the blocks,
    // and pop looks at it only when none are left, so it comes last.
    void finish(ReadEnd end) {
        std::lock_guard<std::mutex> lock(mutex_);
        end_ = std::move(end);
        ready_.notify_one();
    }
    // Writing side: the next block, or (once every block was taken) the end.
    std::variant<std::vector<ReadItem>, ReadEnd> pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return !blocks_.empty() || end_; });
        // end_ stays set after the move, so another call would return an emptied end at once. The
        // writing side must stop at the first ReadEnd it gets.
        if (blocks_.empty()) return std::move(*end_);
        std::vector<ReadItem> block = std::move(blocks_.front());
        blocks_.pop_front();
        room_.notify_one();
        return block;
    }
    // Final: stopped_ is not reset, so every later push returns false.
    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        blocks_.clear();
        room_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable room_, ready_;
    std::deque<std::vector<ReadItem>> blocks_;
    std::optional<ReadEnd> end_;
    bool stopped_ = false;
};

// The reading side's collection of items into blocks.
class ReadSink {
public:
    explicit ReadSink(ReadQueue& queue) : queue_(queue) { block_.reserve(kBlockItems); }
    // False once the writing side has stopped: the read ends unseen.
    bool add(ReadItem item) {
        // Items gather here so that the lock is taken once per block, not once per item. A stop is
        // therefore noticed only when a block fills up or is flushed: until then add returns true
        // whatever the writing side does.
        block_.push_back(std::move(item));
        return block_.size() < kBlockItems || flush();
    }
    bool flush() {
        if (block_.empty()) return true;
        const bool taken = queue_.push(std::move(block_));
        // A refused push leaves the items in block_, and this drops them. After an accepted one it
        // brings the moved-from vector back to a known empty state.
        block_.clear();
        block_.reserve(kBlockItems);
        return taken;
    }

private:
    ReadQueue& queue_;
    std::vector<ReadItem> block_;
};

// Flags instead of a stack of open elements tell where the pass stands, so unbalanced tags cannot
// make the state grow.
struct PassState {
    bool in_programme = false, in_title = false, in_desc = false, in_channel = false, in_display_name = false;
    bool saw_tv_end = false, first_programme_seen = false;
    std::string channel_id, display_name;
    std::string prog_channel, title;
    // Unset until the first piece of text arrives, so a description element without text counts as
    // none.
    std::optional<std::string> desc;
    std::int64_t start = 0, stop = 0;
    std::uint64_t staged = 0, filtered_out = 0, slips = 0, events = 0, last_progress_staged = 0;
    std::uint64_t last_slip_pos = 0;
    std::int64_t window_start = 0, window_end = 0;
};

void append_xml_text(PassState& p, std::string_view piece) {
    if (p.in_title) {
        append_capped(p.title, piece, kTitleCap);
    } else if (p.in_desc) {
        if (!p.desc) p.desc.emplace();
        append_capped(*p.desc, piece, kDescCap);
    } else if (p.in_display_name) {
        append_capped(p.display_name, piece, kDisplayNameCap);
    }
}

// A text piece appended when it is strict UTF-8 (dropped otherwise), with XML
// line ends (CR LF and lone CR to LF); straight from the tokenizer's buffer
// when it holds no CR.
void append_text_piece(PassState& p, std::string_view raw) {
    if (!core::is_valid_utf8(raw)) return;
    if (raw.find('\r') == std::string_view::npos) return append_xml_text(p, raw);
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // "a", CR, LF, "b", CR, "c" becomes "a", LF, "b", LF, "c": the LF after a CR is skipped so
        // that the pair gives one line end.
        if (raw[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        } else {
            out.push_back(raw[i]);
        }
    }
    append_xml_text(p, out);
}

// Asked before a piece is checked or decoded, so that text outside these three elements costs no
// such work.
bool collecting(const PassState& p) { return p.in_title || p.in_desc || p.in_display_name; }

// The reading thread's pass over the document. Every failure is handed on
// as a log line and an end with its error; a stopped writing side ends the
// pass early with an end nobody reads.
ReadEnd read_guide(core::ByteSource& file, bool gzip, std::uint64_t file_size, std::int64_t now, ReadSink& sink) {
    // Each stage reads from the one declared before it, so this order also keeps the inner ones
    // alive longest. The cap sits behind the decoder and thus counts decompressed bytes.
    std::optional<GzipSource> gz;
    if (gzip) gz.emplace(file, [] { return epg_abort_requested(); });
    CappedEpgReader capped(gz ? static_cast<core::ByteSource&>(*gz) : file);
    XmlPullTokenizer parser(capped, kReadChunk);

    PassState p;
    // The window runs from one hour back (3600 s) to seven days ahead (604800 s).
    p.window_start = now - 3600;
    p.window_end = now + 604800;
    // Positions count decompressed bytes but file_size is the size as stored, so gzip is taken to
    // expand eightfold. A 100 MB gzip file at position 400 MB shows 400 / 800 = 50 percent.
    const double divisor = static_cast<double>(file_size) * (gzip ? 8.0 : 1.0);
    std::vector<EpgChannel> channels;
    channels.reserve(5000);

    ReadEnd end;
    // The flush sends the part-filled block too, so the writing side stages the programmes before
    // the failure and writes the log line before it meets the error. Whether the sink still
    // accepts them makes no difference, since the read ends either way.
    auto failed = [&](core::log::Level level, std::string line, std::string error) -> ReadEnd {
        sink.add(LogLine{level, std::move(line)});
        sink.flush();
        end.error = std::move(error);
        return std::move(end);
    };
    // The error is set, though empty, so that this end can never pass for a finished read.
    auto unheard = [&] {
        end.error = std::string();
        return std::move(end);
    };
    auto aborted = [&] {
        return failed(core::log::Level::Info, fmt::format("[EPG] Parse aborted by user after {} programs", p.staged),
                      std::string(kEpgAborted));
    };

    std::uint64_t next_abort_poll = kAbortPollBytes;
    for (;;) {
        const XmlEvent& ev = parser.next();
        if (ev.kind == XmlEventKind::EndOfDocument) break;
        switch (ev.kind) {
            case XmlEventKind::StartTag: {
                const std::string_view name = ev.name;
                if (name == "channel") {
                    // Cleared here so that nothing is carried over from a channel whose end tag
                    // was missing. Without a usable id attribute channel_id stays empty, and the
                    // end tag then adds no channel.
                    p.display_name.clear();
                    p.channel_id.clear();
                    XmlAttributeIterator attrs(ev.body);
                    std::string_view an, av;
                    while (attrs.next(an, av))
                        if (an == "id" && av.size() <= kMaxAttrValue) p.channel_id = unicode::utf8_repair(av);
                    p.in_channel = true;
                } else if (name == "display-name" && p.in_channel && p.display_name.empty()) {
                    // Entered only while no name has been collected, so later display names of the
                    // same channel do not extend or replace the first one with text.
                    p.in_display_name = true;
                } else if (name == "programme") {
                    // Must go out before any programme, because the writing side sets up its
                    // filter from it and then stages what follows. A guide without programme start
                    // tags never sends it.
                    if (!p.first_programme_seen && !sink.add(ChannelsSoFar{channels})) return unheard();
                    p.title.clear();
                    p.desc.reset();
                    p.prog_channel.clear();
                    // Zero stands for a missing time as well as for one that cannot be parsed; the
                    // check at the end tag turns both away.
                    p.start = p.stop = 0;
                    XmlAttributeIterator attrs(ev.body);
                    std::string_view an, av;
                    while (attrs.next(an, av)) {
                        if (an == "start" || an == "stop") {
                            // Repaired into a copy only when the bytes are not UTF-8.
                            std::string repaired;
                            if (!core::is_valid_utf8(av)) repaired = unicode::utf8_repair(av);
                            auto t = parse_xmltv_time(repaired.empty() ? av : std::string_view(repaired));
                            (an == "start" ? p.start : p.stop) = t ? *t : 0;
                        } else if (an == "channel" && av.size() <= kMaxAttrValue) {
                            p.prog_channel = unicode::utf8_repair(av);
                        }
                    }
                    p.first_programme_seen = true;
                    p.in_title = p.in_desc = false;
                    p.in_programme = true;
                } else if (name == "title" && p.in_programme) {
                    p.in_title = true;
                    p.in_desc = false;
                } else if (name == "desc" && p.in_programme) {
                    p.in_desc = true;
                    p.in_title = false;
                } else if (p.in_programme) {
                    // Another child element ends the collecting, and its end tag does not resume
                    // it: of <desc>a<b>c</b>d</desc> only "a" is kept.
                    p.in_title = p.in_desc = false;
                }
                break;
            }
            case XmlEventKind::EndTag: {
                const std::string_view name = ev.name;
                if (name == "tv") {
                    p.saw_tv_end = true;
                } else if (name == "title") {
                    p.in_title = false;
                } else if (name == "desc") {
                    p.in_desc = false;
                } else if (name == "display-name") {
                    p.in_display_name = false;
                } else if (name == "channel") {
                    if (!p.channel_id.empty()) {
                        // Tested before adding, so exactly kMaxGuideChannels are accepted and the
                        // next one with an id refuses the whole guide.
                        if (channels.size() >= kMaxGuideChannels)
                            return failed(core::log::Level::Warn,
                                          fmt::format("[EPG] Guide above {} channels: refused, old guide kept",
                                                      kMaxGuideChannels),
                                          "EPG: the guide received lists more than " +
                                              std::to_string(kMaxGuideChannels) + " channels, old guide kept");
                        channels.push_back(
                            {std::move(p.channel_id), std::string(unicode::trim_unicode_space(p.display_name))});
                        // Makes the moved-from id empty for certain, so a stray second </channel>
                        // adds nothing.
                        p.channel_id.clear();
                    }
                    p.in_display_name = p.in_channel = false;
                } else if (name == "programme" && p.in_programme) {
                    std::string_view title = unicode::trim_unicode_space(p.title);
                    std::optional<std::string> desc;
                    if (p.desc) {
                        // Moved on as it is when there is nothing to trim.
                        std::string_view d = unicode::trim_unicode_space(*p.desc);
                        if (!d.empty()) desc = d.size() == p.desc->size() ? std::move(*p.desc) : std::string(d);
                    }
                    // Keeps what overlaps the window, with both edges excluded. With now = 1000000
                    // the window is 996400 to 1604800: a programme that stops at 996400 or starts
                    // at 1604800 is left out, one from 996000 to 996401 stays.
                    const bool keep = p.stop > p.window_start && p.start < p.window_end && !p.prog_channel.empty() &&
                                      !title.empty() && p.start > 0 && p.stop > 0;
                    if (keep) {
                        EpgProgramme prog{std::move(p.prog_channel), std::string(title), std::move(desc), p.start,
                                          p.stop};
                        if (!sink.add(std::move(prog))) return unheard();
                        // Counts programmes handed to the sink, which is not the number stored:
                        // the writing side may still skip those of unlinked channels.
                        ++p.staged;
                    } else {
                        ++p.filtered_out;
                    }
                    p.in_title = p.in_desc = p.in_programme = false;
                }
                break;
            }
            case XmlEventKind::Text:
                if (collecting(p)) append_text_piece(p, ev.body);
                break;
            case XmlEventKind::Reference:
                // An unknown reference lands in the text as written, so its name has to be valid
                // UTF-8 as well; otherwise the reference is dropped.
                if (collecting(p) && core::is_valid_utf8(ev.name)) append_xml_text(p, decode_xml_entity(ev.name));
                break;
            case XmlEventKind::Error: {
                // The decoder stopped between gzip members for the abort.
                if (ev.fatal && ev.message == kGzipStopped) return aborted();
                const std::uint64_t pos = parser.position();
                // A slip is passed over only if the tokenizer has moved on since the last one. An
                // error reported again at the same position falls through to the failure below, so
                // the loop cannot spin on it. Only the first five slips get a log line; the total
                // follows after the loop.
                if (!ev.fatal && pos > p.last_slip_pos) {
                    ++p.slips;
                    if (p.slips <= 5 &&
                        !sink.add(LogLine{core::log::Level::Warn,
                                          fmt::format("[EPG] XML slip skipped after {} programs: {}", p.staged,
                                                      ev.message)}))
                        return unheard();
                    p.last_slip_pos = pos;
                    break;
                }
                return failed(core::log::Level::Warn,
                              fmt::format("[EPG] XML parse error after {} programs: {}", p.staged, ev.message),
                              "EPG file unreadable after " + std::to_string(p.staged) + " programs: " + ev.message);
            }
            default:
                break;  // empty tags, CDATA, comments, declarations
        }
        if (++p.events % kAbortPollEvents == 0 || parser.position() >= next_abort_poll) {
            // Either trigger moves the byte mark on, so the next poll by size comes a full
            // kAbortPollBytes after this one.
            next_abort_poll = parser.position() + kAbortPollBytes;
            if (epg_abort_requested()) return aborted();
        }
        // staged keeps its value over many events, so without the first comparison the same point
        // would be sent again at each event until the next programme is kept. It also rules out a
        // point at zero.
        if (p.staged > p.last_progress_staged && p.staged % kStagingBatch == 0) {
            if (epg_abort_requested()) return aborted();
            std::uint32_t percent = 0;
            if (file_size > 0) {
                // The eightfold guess can be too low, so the value is held at 99.
                double v = static_cast<double>(parser.position()) / divisor * 100.0;
                percent = v > 99.0 ? 99u : static_cast<std::uint32_t>(v);
            }
            if (!sink.add(ProgressPoint{percent, p.staged})) return unheard();
            p.last_progress_staged = p.staged;
        }
    }

    if (p.slips > 5 &&
        !sink.add(LogLine{core::log::Level::Warn, fmt::format("[EPG] {} XML slips skipped in all", p.slips)}))
        return unheard();
    // A download cut between two elements can be free of XML errors, so the missing end tag is the
    // only sign of it here.
    if (!p.saw_tv_end)
        return failed(core::log::Level::Warn,
                      fmt::format("[EPG] Guide file ends without </tv> after {} programs: cut download", p.staged),
                      "EPG file incomplete (cut after " + std::to_string(p.staged) + " programs)");
    if (channels.empty())
        return failed(core::log::Level::Warn, "[EPG] Guide without any channel: old guide kept",
                      "EPG: the guide received lists no channel, old guide kept");
    // The last block is seldom full and would otherwise never be sent.
    if (!sink.flush()) return unheard();
    end.channels = std::move(channels);
    end.filtered_out = p.filtered_out;
    return end;
}

void write_log_line(const LogLine& line) {
    if (core::log::enabled(line.level, kLogTarget)) core::log::write(line.level, kLogTarget, line.text);
}

}  // namespace

Result<XmltvParseCounts> parse_xmltv_into_db(catalog::CatalogDb& db, core::ByteSource& file, bool gzip,
                                             std::uint64_t file_size, const core::App* app,
                                             const XmltvReadOptions& options) {
    auto created = create_epg_staging(db);
    if (!created) return created.err();
    EpgStaging staging = std::move(created).value();

    if (gzip)
        LOG_INFO("[EPG] GZIP detected, streaming decompression + parsing...");
    else
        LOG_INFO("[EPG] Plain XML detected, streaming parsing...");
    // Read once, before the thread starts, so that every programme is measured against the same
    // window.
    const std::int64_t now = options.now ? *options.now : unix_now_seconds();

    ReadQueue queue;
    // The thread works on this function's locals by reference, so it must have ended before any of
    // them is destroyed.
    std::thread reader([&] {
        // Linux allows 15 characters and the terminator here; this name has 14.
        pthread_setname_np(pthread_self(), "zoq-guide-read");
        ReadSink sink(queue);
        ReadEnd end;
        try {
            end = read_guide(file, gzip, file_size, now, sink);
        } catch (...) {
            // An exception that left the thread's function would end the process, so it travels to
            // the calling thread instead. The half-built end is replaced first.
            end = ReadEnd{};
            end.exception = std::current_exception();
        }
        // Reached after a normal end and after an exception alike. Without it the writing side
        // would wait in pop for good.
        queue.finish(std::move(end));
    });
    // On every way out, the reading thread is stopped and waited for.
    struct ReaderStop {
        ReadQueue& queue;
        std::thread& thread;
        ~ReaderStop() {
            // The stop has to come first: the reader may be waiting in push for room that nobody
            // will make, and join would then never return. The join itself is needed because
            // destroying a running std::thread terminates the process.
            queue.stop();
            thread.join();
        }
    } reader_stop{queue, reader};

    bool note_set = false;
    std::size_t note_count = 0;
    ReadEnd end;
    for (;;) {
        auto next = queue.pop();
        if (auto* last = std::get_if<ReadEnd>(&next)) {
            end = std::move(*last);
            break;
        }
        for (ReadItem& item : std::get<std::vector<ReadItem>>(next)) {
            if (auto* prog = std::get_if<EpgProgramme>(&item)) {
                // Returning from here skips the rest of the queue; reader_stop then halts the
                // reader on the way out.
                if (Status st = stage_programme(staging, std::move(*prog)); !st) return st.err();
            } else if (auto* seen = std::get_if<ChannelsSoFar>(&item)) {
                auto outcome = prepare_channel_filter(db, seen->channels, app);
                if (!outcome) return outcome.err();
                if (!seen->channels.empty()) {
                    // Remembers how many channels the filter was prepared with, for the comparison
                    // after the commit.
                    note_set = true;
                    note_count = seen->channels.size();
                }
                staging.filter = std::move(outcome->filter);
                staging.pending_channels = std::move(outcome->pending);
            } else if (auto* point = std::get_if<ProgressPoint>(&item)) {
                emit_epg_progress(app, "parse", point->percent, point->staged);
            } else {
                write_log_line(std::get<LogLine>(item));
            }
        }
    }
    // Only now, with all earlier items handled, is the reader's failure passed on. Both returns
    // come before the commit, so a cut or refused guide never reaches it.
    if (end.exception) std::rethrow_exception(end.exception);
    if (end.error) return fail(std::move(*end.error));
    const std::vector<EpgChannel>& channels = end.channels;

    // Both values are read here because the commit takes the staging over by move.
    const bool filtered = staging.filter.has_value();
    const std::uint64_t unlinked = staging.unlinked_skipped;
    auto committed = commit_epg_staging(std::move(staging));
    if (!committed) return committed.err();
    XmltvParseCounts counts{committed->first, committed->second, end.filtered_out};
    if (filtered) LOG_INFO("[EPG] {} programs of unlinked channels not stored", unlinked);
    LOG_INFO("[EPG] Parsed {} programs ({} filtered out), {} channels", counts.programs_count, counts.filtered_out,
             counts.channels_count);
    emit_epg_progress(app, "insert", 100, counts.programs_count);
    // The list only grows, so equal counts mean that the filter step saw every channel, and this
    // part is skipped. With 300 channels before the first programme and 20 after it, 300 differs
    // from 320 and the full list is written and mapped here. The same happens for a guide without
    // programmes, where note_set stays false.
    if (!(note_set && note_count == channels.size())) {
        auto written = write_epg_channels(db, channels);
        if (!written) return written.err();
        emit_epg_progress(app, "mapping", 0, 0);
        auto mapped = map_epg_channels(db.handle(), app, false);
        if (!mapped) return mapped.err();
    }
    return counts;
}

}  // namespace zoq::guide
