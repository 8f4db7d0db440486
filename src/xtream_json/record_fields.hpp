// Internal to the Xtream JSON readers: which keys of a list entry are read into
// which record field, and how. Shared by the record reader on simdjson
// (record_reader.inc) and the reader of the scanner's members
// (member_reader.cpp), so that both read the same keys the same way.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/records.hpp"

namespace zoq::xtream_json::parser_detail {

// How one known key is read.
enum class Reader : std::uint8_t {
    Id,          // read_stream_id, required
    Text,        // read_text_field
    Loose,       // read_loose_text_field
    OptScalar,   // read_json_scalar; null gives absent
    KeyScalar,   // read_json_scalar; null kept; required
    NameText,    // read_text_field; null gives the empty text
};

template <class R>
struct FieldSpec {
    std::string_view key;
    std::string_view name;  // the field's name in "duplicate field" texts
    Reader reader;
    std::uint8_t slot;      // fields sharing a slot are one field (series tmdb / tmdb_id)
    std::int64_t R::*id = nullptr;
    std::optional<std::string> R::*text = nullptr;
    std::optional<catalog::JsonScalar> R::*opt_scalar = nullptr;
    catalog::JsonScalar R::*scalar = nullptr;
    std::string R::*plain = nullptr;
};

// The rows of the tables below, one maker per reader: the key, the slot and
// the record field the value goes to. The field's name in texts is its key;
// scalar_key is given it, for a second key of a field keeps the first's name.
template <class R>
constexpr FieldSpec<R> id_key(std::string_view key, std::uint8_t slot, std::int64_t R::*field) {
    return {key, key, Reader::Id, slot, field};
}
template <class R>
constexpr FieldSpec<R> text_key(std::string_view key, std::uint8_t slot, std::optional<std::string> R::*field) {
    return {key, key, Reader::Text, slot, nullptr, field};
}
template <class R>
constexpr FieldSpec<R> loose_key(std::string_view key, std::uint8_t slot, std::optional<std::string> R::*field) {
    return {key, key, Reader::Loose, slot, nullptr, field};
}
template <class R>
constexpr FieldSpec<R> scalar_key(std::string_view key, std::string_view name, std::uint8_t slot,
                                  std::optional<catalog::JsonScalar> R::*field) {
    return {key, name, Reader::OptScalar, slot, nullptr, nullptr, field};
}

// Each record's keys. The first row, in slot 0, is the field every entry
// must have.
template <class R> struct Fields;

template <>
struct Fields<catalog::XtreamMovie> {
    using R = catalog::XtreamMovie;
    static constexpr std::array table = {
        id_key("stream_id", 0, &R::stream_id),
        text_key("name", 1, &R::name),
        loose_key("stream_icon", 2, &R::stream_icon),
        loose_key("category_id", 3, &R::category_id),
        scalar_key("tmdb", "tmdb", 4, &R::tmdb),
        loose_key("added", 5, &R::added),
        loose_key("rating", 6, &R::rating),
        loose_key("container_extension", 7, &R::container_extension),
    };
};

template <>
struct Fields<catalog::XtreamLive> {
    using R = catalog::XtreamLive;
    static constexpr std::array table = {
        id_key("stream_id", 0, &R::stream_id),
        text_key("name", 1, &R::name),
        loose_key("stream_icon", 2, &R::stream_icon),
        loose_key("category_id", 3, &R::category_id),
        loose_key("epg_channel_id", 4, &R::epg_channel_id),
    };
};

// A category's id keeps a null (KeyScalar) and its name reads null as empty
// (NameText): the two rows no other record has.
template <>
struct Fields<catalog::XtreamCategory> {
    using R = catalog::XtreamCategory;
    static constexpr std::array<FieldSpec<R>, 2> table = {{
        {"category_id", "category_id", Reader::KeyScalar, 0, nullptr, nullptr, nullptr, &R::category_id},
        {"category_name", "category_name", Reader::NameText, 1, nullptr, nullptr, nullptr, nullptr,
         &R::category_name},
    }};
};

// "tmdb" is read into tmdb_id as well: the same field under a second key.
template <>
struct Fields<catalog::XtreamSeries> {
    using R = catalog::XtreamSeries;
    static constexpr std::array table = {
        id_key("series_id", 0, &R::series_id),
        text_key("name", 1, &R::name),
        loose_key("cover", 2, &R::cover),
        loose_key("category_id", 3, &R::category_id),
        scalar_key("tmdb_id", "tmdb_id", 4, &R::tmdb_id),
        scalar_key("tmdb", "tmdb_id", 4, &R::tmdb_id),
        loose_key("last_modified", 5, &R::last_modified),
        loose_key("rating", 6, &R::rating),
    };
};

}  // namespace zoq::xtream_json::parser_detail
