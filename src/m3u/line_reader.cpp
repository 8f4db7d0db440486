// The playlist line reader (see line_reader.hpp): the file, gzip and capped
// streams, the line loop with its directive handling, and the entry data
// JSON. The list is streamed through fixed buffers and never held whole.
#include "m3u/line_reader.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/json_text.hpp"
#include "unicode/text.hpp"
#include "storage/file_ops.hpp"

namespace zoq::m3u {
namespace {

std::string kind_text(int error) {
    return std::string(storage::error_kind_text(std::error_code(error, std::generic_category())));
}

// Reads up to n bytes from a descriptor, retrying interrupted reads.
Result<std::size_t> read_fd(int fd, char* buffer, std::size_t n) {
    for (;;) {
        ssize_t got = ::read(fd, buffer, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return fail("read list: " + kind_text(errno));
    }
}

class FileStream : public ByteStream {
public:
    explicit FileStream(int fd) : fd_(fd) {}
    ~FileStream() override { ::close(fd_); }
    Result<std::size_t> read(char* buffer, std::size_t capacity) override { return read_fd(fd_, buffer, capacity); }

private:
    int fd_;
};

// gzip members one after the other to the end of the file. The stop is
// asked at the end of each member: a file of many empty members gives no
// byte for a long time, so the reader's own polls never come.
class GzipStream : public ByteStream {
public:
    GzipStream(int fd, std::function<bool()> stop) : fd_(fd), stop_(std::move(stop)) {
        std::memset(&z_, 0, sizeof z_);
        ok_ = inflateInit2(&z_, 15 + 16) == Z_OK;
    }
    ~GzipStream() override {
        if (ok_) inflateEnd(&z_);
        ::close(fd_);
    }

    Result<std::size_t> read(char* buffer, std::size_t capacity) override {
        if (!ok_) return fail("gzip decoder could not start");
        if (done_ || capacity == 0) return std::size_t{0};
        z_.next_out = reinterpret_cast<Bytef*>(buffer);
        z_.avail_out = static_cast<uInt>(capacity);
        while (z_.avail_out == capacity) {
            if (z_.avail_in == 0) {
                auto got = read_fd(fd_, in_, sizeof in_);
                if (!got) return got.err();
                if (*got == 0) {
                    if (member_ended_) {
                        done_ = true;
                        break;
                    }
                    return fail("unexpected end of gzip stream");
                }
                z_.next_in = reinterpret_cast<Bytef*>(in_);
                z_.avail_in = static_cast<uInt>(*got);
            }
            if (member_ended_) {
                // More bytes after a finished member: the next member starts here.
                inflateReset(&z_);
                member_ended_ = false;
            }
            int rc = inflate(&z_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                member_ended_ = true;
                if (stop_ && stop_()) return fail(std::string(kReadingStopped));
            } else if (rc == Z_BUF_ERROR) {
                continue;  // needs more input
            } else if (rc != Z_OK) {
                return fail(std::string("invalid gzip data: ") + (z_.msg ? z_.msg : "corrupt stream"));
            }
        }
        return capacity - z_.avail_out;
    }

private:
    int fd_;
    std::function<bool()> stop_;
    z_stream z_;
    bool ok_ = false;
    bool member_ended_ = false;
    bool done_ = false;
    char in_[32 * 1024];
};

class CappedStream : public ByteStream {
public:
    CappedStream(std::unique_ptr<ByteStream> inner, std::uint64_t budget)
        : inner_(std::move(inner)), remaining_(budget) {}
    Result<std::size_t> read(char* buffer, std::size_t capacity) override {
        auto got = inner_->read(buffer, capacity);
        if (!got) return got;
        if (*got > remaining_) return fail("list too large once decompressed");
        remaining_ -= *got;
        return got;
    }

private:
    std::unique_ptr<ByteStream> inner_;
    std::uint64_t remaining_;
};

}  // namespace

std::unique_ptr<ByteStream> capped_stream(std::unique_ptr<ByteStream> inner, std::uint64_t budget) {
    return std::make_unique<CappedStream>(std::move(inner), budget);
}

Result<std::unique_ptr<ByteStream>> open_list_reader(const std::filesystem::path& list_path,
                                                    std::function<bool()> stop) {
    int fd = ::open(list_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail("open list: " + kind_text(errno));
    char magic[2];
    std::size_t have = 0;
    while (have < 2) {
        auto got = read_fd(fd, magic + have, 2 - have);
        if (!got) {
            ::close(fd);
            return got.err();
        }
        if (*got == 0) break;
        have += *got;
    }
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        int error = errno;
        ::close(fd);
        return fail("open list: " + kind_text(error));
    }
    std::unique_ptr<ByteStream> stream;
    if (have == 2 && static_cast<unsigned char>(magic[0]) == 0x1F && static_cast<unsigned char>(magic[1]) == 0x8B)
        stream = std::make_unique<GzipStream>(fd, std::move(stop));
    else
        stream = std::make_unique<FileStream>(fd);
    return capped_stream(std::move(stream), kDecompressedBudget);
}

std::string m3u_entry_data_json(const M3uEntry& entry) {
    std::string out;
    out.reserve(entry.url.size() + 64);
    out += '{';
    if (entry.referrer) {
        out += "\"referrer\":";
        core::append_json_string(out, *entry.referrer);
        out += ',';
    }
    out += "\"source\":\"m3u\",\"url\":";
    core::append_json_string(out, entry.url);
    if (entry.user_agent) {
        out += ",\"user_agent\":";
        core::append_json_string(out, *entry.user_agent);
    }
    if (entry.year) {
        out += ",\"year\":";
        out += std::to_string(*entry.year);
    }
    out += '}';
    return out;
}

namespace {

// The line loop's state between lines.
class LineLoop {
public:
    explicit LineLoop(ReadContext& context) : context_(context) {}

    // false once the reading must end (cap, stop, failed write).
    bool handle(std::string_view raw);
    // End of the list (or of the reading after truncation).
    void finish() {
        if (pending_ && pending_->has_extinf) ++stats_.skipped.unreadable;
    }
    M3uLoadStats& stats() { return stats_; }
    bool ended_early() const { return ended_early_; }
    // The stop asked for between entries: lines that give no entry are
    // never counted by the ordinal, so the reading polls it by bytes too.
    bool stop_requested() {
        if (!context_.stop || !context_.stop()) return false;
        stats_.stopped = true;
        ended_early_ = true;
        return true;
    }

private:
    PendingM3uEntry& pending() {
        if (!pending_) pending_.emplace();
        return *pending_;
    }
    bool address_line(std::string_view line);

    ReadContext& context_;
    M3uLoadStats stats_;
    IdSet used_ids_, seen_url_hashes_;
    std::optional<PendingM3uEntry> pending_;
    bool first_line_ = true;
    bool ended_early_ = false;
};

bool LineLoop::handle(std::string_view raw) {
    // Most lines are valid UTF-8 and are used in place; others are repaired.
    std::string repaired;
    std::string_view line = raw;
    if (!core::is_valid_utf8(raw)) {
        repaired = core::to_valid_utf8(raw);
        line = repaired;
    }
    line = unicode::trim_unicode_space(line);
    if (first_line_) {
        while (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
        line = unicode::trim_unicode_space(line);
    }
    if (line.empty()) return true;
    const bool first = first_line_;
    first_line_ = false;
    if (line[0] != '#') return address_line(line);

    if (core::starts_with_ascii_ci(line, "#EXTM3U")) {
        if (first) stats_.header_seen = true;
        parse_extm3u_header(line.substr(7), stats_.guide_urls);
    } else if (core::starts_with_ascii_ci(line, "#EXTINF")) {
        PendingM3uEntry next = parse_extinf(line.substr(7));
        if (pending_) {
            if (pending_->has_extinf) {
                ++stats_.skipped.unreadable;
            } else {
                next.group = std::move(pending_->group);
                next.user_agent = std::move(pending_->user_agent);
                next.referrer = std::move(pending_->referrer);
            }
        }
        pending_ = std::move(next);
    } else if (core::starts_with_ascii_ci(line, "#EXTGRP:")) {
        std::string_view group = unicode::trim_unicode_space(line.substr(8));
        if (!group.empty()) pending().group = std::string(group);
    } else if (core::starts_with_ascii_ci(line, "#EXTVLCOPT:")) {
        std::string_view option = line.substr(11);
        std::size_t eq = option.find('=');
        if (eq != std::string_view::npos) {
            auto value = clean_header_value(option.substr(eq + 1));
            PendingM3uEntry& p = pending();
            std::string key = core::lower_ascii(unicode::trim_unicode_space(option.substr(0, eq)));
            if (value && (key == "http-referrer" || key == "http-referer")) p.referrer = std::move(value);
            else if (value && key == "http-user-agent") p.user_agent = std::move(value);
        }
    }
    return true;
}

bool LineLoop::address_line(std::string_view line) {
    if (stats_.entries >= kMaxEntries) {
        // The directives before this address belong to the entry the cap
        // leaves out, not to an entry without address.
        pending_.reset();
        stats_.truncated = true;
        return false;
    }
    PendingM3uEntry pending = pending_ ? std::move(*pending_) : PendingM3uEntry();
    pending_.reset();
    auto entry = classify_m3u_entry(line, std::move(pending), used_ids_, seen_url_hashes_, stats_);
    if (!entry) return true;
    ++stats_.entries;
    if (context_.write_failure) {
        stats_.stopped = true;
        ended_early_ = true;
        return false;
    }
    const std::uint64_t ordinal = ++*context_.ordinal;
    if (ordinal % 1000 == 0 && context_.stop && context_.stop()) {
        stats_.stopped = true;
        ended_early_ = true;
        return false;
    }
    if (auto failure = context_.write(std::move(*entry), ordinal, stats_)) {
        context_.write_failure = std::move(failure);
        stats_.stopped = true;
        ended_early_ = true;
        return false;
    }
    return true;
}

}  // namespace

Result<M3uLoadStats> read_m3u_lines(std::unique_ptr<ByteStream> stream, ReadContext& context) {
    LineLoop loop(context);
    std::string block(64 * 1024, '\0');
    std::string line;
    line.reserve(kMaxLineBytes);
    bool too_long = false;  // skipping the rest of an over-long line
    bool reading = true;
    while (reading) {
        // Once per block of 64 KiB, whatever its lines give.
        if (loop.stop_requested()) break;
        auto got = stream->read(block.data(), block.size());
        if (!got) {
            // A read that ended for the stop (a gzip member's end) is the stop.
            if (loop.stop_requested()) break;
            return got.err();
        }
        if (*got == 0) {
            if (too_long) ++loop.stats().skipped.long_lines;
            else if (!line.empty()) reading = loop.handle(line);
            break;
        }
        std::string_view chunk(block.data(), *got);
        while (!chunk.empty() && reading) {
            const char* lf = static_cast<const char*>(std::memchr(chunk.data(), '\n', chunk.size()));
            const std::size_t piece = lf ? static_cast<std::size_t>(lf - chunk.data()) : chunk.size();
            if (!too_long) {
                if (line.size() + piece > kMaxLineBytes) {
                    too_long = true;
                    line.clear();
                } else {
                    line.append(chunk.data(), piece);
                }
            }
            if (!lf) break;
            chunk.remove_prefix(piece + 1);
            if (too_long) {
                ++loop.stats().skipped.long_lines;
                too_long = false;
            } else {
                reading = loop.handle(line);
                line.clear();
            }
        }
    }
    // A stop or a failed write ends the reading without the end-of-list count.
    if (!loop.ended_early()) loop.finish();
    return std::move(loop.stats());
}

}  // namespace zoq::m3u
