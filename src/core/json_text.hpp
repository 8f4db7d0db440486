// The JSON value type, and the JSON text of replies: pre-encoded replies and
// the shared string escaper.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zoq::core {

// The JSON value of commands, replies and events. Objects keep their keys in
// insertion order, so records reach the page with their keys in the order the
// code writes them (report fields, row columns).
using Json = nlohmann::ordered_json;

// A reply that is already encoded as JSON text (large row sets are written
// straight into text rather than built as a tree). The transports send the
// text as it is; bodies make such a reply with encoded_reply and the
// transports turn any reply into text with reply_text.
Json encoded_reply(std::string json_text);
// The same from bytes written straight into the reply's own buffer: they are
// taken over, not copied (a large row set then exists once in memory).
Json encoded_reply(std::vector<std::uint8_t> json_bytes);
// Reserves room for a large reply's bytes before they are written (see
// json_text.cpp: the room is asked for in huge pages).
void reserve_reply_bytes(std::vector<std::uint8_t>& bytes, std::size_t size);
std::string reply_text(const Json& value);
// Appends s as a JSON string literal (s must be valid UTF-8).
void append_json_string(std::string& out, std::string_view s);
// The same with every non-ASCII character escaped (\uXXXX), for large
// replies: pure ASCII text reaches the page as a compact 8-bit string.
void append_ascii_json_string(std::string& out, std::string_view s);

}  // namespace zoq::core

// The JSON value of every command, reply and event, named in zoq itself so
// that every folder's signatures say `Json`.
namespace zoq {
using core::Json;
}  // namespace zoq
