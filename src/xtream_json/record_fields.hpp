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

template <class R> struct Fields;

template <>
struct Fields<catalog::XtreamMovie> {
    using R = catalog::XtreamMovie;
    static constexpr std::string_view required = "stream_id";
    static constexpr std::array<FieldSpec<R>, 8> table = {{
        {"stream_id", "stream_id", Reader::Id, 0, &R::stream_id},
        {"name", "name", Reader::Text, 1, nullptr, &R::name},
        {"stream_icon", "stream_icon", Reader::Loose, 2, nullptr, &R::stream_icon},
        {"category_id", "category_id", Reader::Loose, 3, nullptr, &R::category_id},
        {"tmdb", "tmdb", Reader::OptScalar, 4, nullptr, nullptr, &R::tmdb},
        {"added", "added", Reader::Loose, 5, nullptr, &R::added},
        {"rating", "rating", Reader::Loose, 6, nullptr, &R::rating},
        {"container_extension", "container_extension", Reader::Loose, 7, nullptr, &R::container_extension},
    }};
};

template <>
struct Fields<catalog::XtreamLive> {
    using R = catalog::XtreamLive;
    static constexpr std::string_view required = "stream_id";
    static constexpr std::array<FieldSpec<R>, 5> table = {{
        {"stream_id", "stream_id", Reader::Id, 0, &R::stream_id},
        {"name", "name", Reader::Text, 1, nullptr, &R::name},
        {"stream_icon", "stream_icon", Reader::Loose, 2, nullptr, &R::stream_icon},
        {"category_id", "category_id", Reader::Loose, 3, nullptr, &R::category_id},
        {"epg_channel_id", "epg_channel_id", Reader::Loose, 4, nullptr, &R::epg_channel_id},
    }};
};

template <>
struct Fields<catalog::XtreamCategory> {
    using R = catalog::XtreamCategory;
    static constexpr std::string_view required = "category_id";
    static constexpr std::array<FieldSpec<R>, 2> table = {{
        {"category_id", "category_id", Reader::KeyScalar, 0, nullptr, nullptr, nullptr, &R::category_id},
        {"category_name", "category_name", Reader::NameText, 1, nullptr, nullptr, nullptr, nullptr,
         &R::category_name},
    }};
};

template <>
struct Fields<catalog::XtreamSeries> {
    using R = catalog::XtreamSeries;
    static constexpr std::string_view required = "series_id";
    static constexpr std::array<FieldSpec<R>, 8> table = {{
        {"series_id", "series_id", Reader::Id, 0, &R::series_id},
        {"name", "name", Reader::Text, 1, nullptr, &R::name},
        {"cover", "cover", Reader::Loose, 2, nullptr, &R::cover},
        {"category_id", "category_id", Reader::Loose, 3, nullptr, &R::category_id},
        {"tmdb_id", "tmdb_id", Reader::OptScalar, 4, nullptr, nullptr, &R::tmdb_id},
        {"tmdb", "tmdb_id", Reader::OptScalar, 4, nullptr, nullptr, &R::tmdb_id},
        {"last_modified", "last_modified", Reader::Loose, 5, nullptr, &R::last_modified},
        {"rating", "rating", Reader::Loose, 6, nullptr, &R::rating},
    }};
};

}  // namespace zoq::xtream_json::parser_detail
