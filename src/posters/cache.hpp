// The poster thumbnail cache on disk and the "zoqposter" scheme that serves
// it: where the folder is, how a thumbnail file is named from its source URL
// and width, when a cached file is valid, and how a scheme request is
// answered. The scheme only reads the cache; it never downloads or queues.
// Calls core (folders, task pool, text helpers) only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zoq::core {
class App;
}  // namespace zoq::core

namespace zoq::posters {

inline constexpr std::uint32_t kPosterMinWidth = 92;
inline constexpr std::uint32_t kPosterMaxWidth = 500;

// The "posters" folder of the local application folder, or nothing when that
// folder cannot be resolved. Never created here.
std::optional<std::filesystem::path> posters_dir(const core::App& app);

// The posters folder opened without following a link: its descriptor
// (made first when `create`), or -1 with errno set (ELOOP when a link stands
// in its place: thumbnails are then neither written, read nor swept there).
int open_posters_folder(const std::filesystem::path& folder, bool create);
// Whether a symbolic link stands in place of the folder.
bool posters_folder_is_link(const std::filesystem::path& folder);

// 92..500.
std::uint32_t clamp_poster_width(std::uint32_t width);

// "<16 hex digits of FNV-1a 64 of "WIDTH|URL">-WIDTH.jpg"; the caller clamps.
std::string poster_file_name(std::uint32_t width, std::string_view url);

// The whole file when it is at least 5 bytes and starts FF D8 and ends FF D9;
// nothing when it cannot be read; an invalid file is deleted.
std::optional<std::string> read_cached_poster(const std::filesystem::path& path);

// The text begins with "http://" or "https://", ignoring ASCII case.
bool is_http_url(std::string_view text);

// One answer of the scheme. Every answer carries exactly the two headers
// Content-Type and Cache-Control, in that order.
struct PosterResponse {
    int status = 404;
    std::string content_type;
    std::string body;
    std::string_view cache_control() const { return status == 200 ? "max-age=604800" : "no-store"; }
};
using PosterResponder = std::function<void(PosterResponse)>;

// The decision on one request's path-and-query text ("/185?u=https%3A...").
PosterResponse build_poster_response(const std::filesystem::path& folder, std::string_view path_and_query);

// The same without a folder answers 500; calls respond exactly once.
void poster_response_blocking(std::string path_and_query, std::optional<std::filesystem::path> folder,
                              const PosterResponder& respond);

// The path-and-query text of a request URI ("zoqposter://localhost/185?u=..."
// gives "/185?u=..."): "/" when it has an empty path, the empty text when the
// URI has no path-and-query at all. The fragment is not part of it.
std::string uri_path_and_query(std::string_view uri);

// The scheme handler: resolves the folder and answers on the blocking pool;
// returns at once.
void handle_poster_uri_request(const core::App& app, std::string_view uri, PosterResponder respond);

}  // namespace zoq::posters
