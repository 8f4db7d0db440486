// A test clip for the player's tests and benchmark: ffmpeg's moving test
// pattern encoded at test time, and served with byte ranges as a stream server
// sends it (the player seeks by asking for ranges).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fixture_http.hpp"
#include "harness_client.hpp"

namespace zoq::test {

// Runs ffmpeg on its lavfi test source with `encode` (the source's options,
// the codec and container options) into a file named `name`, and returns the
// file's bytes, or an empty text when ffmpeg fails.
inline std::string make_clip(const std::string& encode, const std::string& name) {
    TempDir dir;
    const std::filesystem::path clip = dir.path() / name;
    const std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i " + encode + " '" + clip.string() + "'";
    if (std::system(cmd.c_str()) != 0) return std::string();
    std::ifstream in(clip, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The reply of a stream server holding `bytes`: all of it, or the range a
// "Range: bytes=from-[to]" header asks for (416 when it starts past the end).
inline Reply serve_byte_ranges(const FixtureRequest& req, const std::string& bytes, const std::string& type) {
    auto range = req.header("Range");
    std::size_t from = 0, to = bytes.size() - 1;
    if (range && range->rfind("bytes=", 0) == 0) {
        std::string bounds = range->substr(6);
        std::size_t dash = bounds.find('-');
        from = std::stoull(bounds.substr(0, dash));
        if (dash + 1 < bounds.size()) to = std::min<std::size_t>(to, std::stoull(bounds.substr(dash + 1)));
        if (from > to) return Reply::text(416, "");
    }
    Reply r = Reply::text(range ? 206 : 200, bytes.substr(from, to - from + 1), type);
    r.headers.push_back({"Accept-Ranges", "bytes"});
    if (range)
        r.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                                                  std::to_string(bytes.size())});
    return r;
}

}  // namespace zoq::test
