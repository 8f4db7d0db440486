// Poster cache files and the "zoqposter" scheme: names, validation, and the
// answer to one request. File reads run on the blocking pool.
#include "posters/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include "core/app.hpp"
#include "core/task_pool.hpp"
#include "core/text.hpp"

namespace zoq::posters {
namespace {

// An answer without a body; any status other than 200 also makes cache_control() say "no-store",
// so a miss is asked for again.
PosterResponse plain(int status) { return {status, "text/plain", {}}; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded decoding of one name or value.
std::string form_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
                   hex_value(s[i + 2]) >= 0) {
            // "%2F" gives 2 * 16 + 15 = 47, a slash. An escape that is cut short or not
            // hexadecimal, such as "%4" at the end or "%zz", is kept as plain text.
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    // Checked after the whole text is decoded, because one character may be spread over several
    // escapes, as in "%C3%A9".
    return core::to_valid_utf8(out);
}

// The value of the first pair named exactly "u".
std::optional<std::string> query_u(std::string_view query) {
    for (std::string_view piece : core::split_text(query, '&')) {
        if (piece.empty()) continue;
        std::size_t eq = piece.find('=');
        // Without "=" the position is npos, so the whole piece is the name and the value is empty.
        // The first "u" decides even when its value is empty; later ones are not looked at.
        std::string_view name = piece.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        if (form_decode(name) == "u") return form_decode(value);
    }
    return std::nullopt;
}

// An optional single "+", then one or more digits, within 32 bits.
std::optional<std::uint32_t> parse_width(std::string_view s) {
    // from_chars takes no plus sign, so one is removed here; "++185" still fails at the digit
    // check.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The text is all digits by now, so this catches values too large for 32 bits, such as
    // 4294967296.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::filesystem::path> posters_dir(const core::App&) {
    auto local = core::app_local_data_dir();
    if (!local) return std::nullopt;
    return *local / "posters";
}

int open_posters_folder(const std::filesystem::path& folder, bool create) {
    if (create) {
        // The cache folder above may itself sit behind a link (a home folder
        // moved to another disk); only the posters folder's own name is judged.
        std::error_code ignored;
        // The error can be ignored: if the parent is still missing, mkdir below fails and its
        // errno reaches the caller.
        std::filesystem::create_directories(folder.parent_path(), ignored);
        // EEXIST is also reported when a file or a link has the name, so it is the open below that
        // decides, refusing both. The caller owns the returned descriptor and must close it.
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    }
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool posters_folder_is_link(const std::filesystem::path& folder) {
    // symlink_status looks at the link itself, not its target. A missing folder is not a link and
    // gives false.
    std::error_code ec;
    return std::filesystem::is_symlink(std::filesystem::symlink_status(folder, ec));
}

std::uint32_t clamp_poster_width(std::uint32_t width) {
    if (width < kPosterMinWidth) return kPosterMinWidth;
    if (width > kPosterMaxWidth) return kPosterMaxWidth;
    return width;
}

std::string poster_file_name(std::uint32_t width, std::string_view url) {
    // The hashed key for width 185 is "185|" followed by the URL. Any change to the key or to the
    // name's format makes the files already cached unreachable.
    std::string key = std::to_string(width);
    key.push_back('|');
    key.append(url);
    std::uint64_t hash = 0xcbf29ce484222325ull;
    // The bytes are taken as unsigned: a negative char would be sign-extended and flip the upper
    // bits of the hash. The multiplication wraps modulo 2^64 by design of the hash.
    for (unsigned char byte : key) {
        hash ^= byte;
        hash *= 0x100000001b3ull;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name(16, '0');
    // Filled from the last digit to the first, so a small hash keeps its leading zeros and the
    // name has 16 digits.
    for (int i = 15; i >= 0; --i, hash >>= 4) name[static_cast<std::size_t>(i)] = kHex[hash & 0xf];
    name += '-';
    name += std::to_string(width);
    name += ".jpg";
    return name;
}

std::optional<std::string> read_cached_poster(const std::filesystem::path& path) {
    std::error_code ec;
    // Neither read nor deleted through a link, in place of the file or of its folder.
    if (posters_folder_is_link(path.parent_path()) ||
        !std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec)))
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A read error returns before the check below, so a file that could not be read in full is not
    // deleted as invalid.
    if (in.bad()) return std::nullopt;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    std::size_t n = bytes.size();
    // FF D8 and FF D9 are the JPEG start and end markers. A file cut off while being written
    // normally lacks the last pair; it is removed and counts as a miss. The length test comes
    // first, so the indexes are in range.
    if (n > 4 && byte(0) == 0xFF && byte(1) == 0xD8 && byte(n - 2) == 0xFF && byte(n - 1) == 0xD9) return bytes;
    in.close();
    std::filesystem::remove(path, ec);  // a second reader may have deleted it first
    return std::nullopt;
}

bool is_http_url(std::string_view text) {
    std::string head = core::lower_ascii(text.substr(0, 8));
    return head.starts_with("http://") || head.starts_with("https://");
}

PosterResponse build_poster_response(const std::filesystem::path& folder, std::string_view path_and_query) {
    std::size_t q = path_and_query.find('?');
    if (q == std::string_view::npos) return plain(400);
    std::string_view width_part = path_and_query.substr(0, q);
    while (!width_part.empty() && width_part.front() == '/') width_part.remove_prefix(1);
    while (!width_part.empty() && width_part.back() == '/') width_part.remove_suffix(1);
    auto width = parse_width(width_part);
    if (!width) return plain(400);
    auto url = query_u(path_and_query.substr(q + 1));
    if (!url || !is_http_url(*url)) return plain(400);
    // The width is clamped before naming, so "/50?u=..." looks for a name ending in "-92.jpg".
    // Whoever writes the files has to clamp in the same way or they are not found.
    auto bytes = read_cached_poster(folder / poster_file_name(clamp_poster_width(*width), *url));
    if (!bytes) return plain(404);
    return {200, "image/jpeg", std::move(*bytes)};
}

void poster_response_blocking(std::string path_and_query, std::optional<std::filesystem::path> folder,
                              const PosterResponder& respond) {
    if (!folder) return respond(plain(500));
    PosterResponse answer;
    try {
        answer = build_poster_response(*folder, path_and_query);
    } catch (...) {
        answer = plain(404);  // a read that throws is a cache miss, and every request gets its answer
    }
    // Outside the try block, so an exception from respond itself cannot lead to a second answer.
    respond(std::move(answer));
}

std::string uri_path_and_query(std::string_view uri) {
    std::size_t hash = uri.find('#');
    if (hash != std::string_view::npos) uri = uri.substr(0, hash);
    std::size_t colon = uri.find(':');
    std::string_view rest = colon == std::string_view::npos ? uri : uri.substr(colon + 1);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        std::size_t end = rest.find_first_of("/?");
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    if (rest.empty()) return {};
    if (rest.front() == '?') return "/" + std::string(rest);
    return std::string(rest);
}

void handle_poster_uri_request(const core::App& app, std::string_view uri, PosterResponder respond) {
    auto folder = posters_dir(app);
    // The path text is copied out of uri before the task is queued, so the view need not outlive
    // this call.
    core::rt::spawn_blocking([pq = uri_path_and_query(uri), folder = std::move(folder),
                              respond = std::move(respond)]() { poster_response_blocking(pq, folder, respond); });
}

}  // namespace zoq::posters
