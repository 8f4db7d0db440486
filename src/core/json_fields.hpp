// Records' JSON objects from field tables: one row per key, in the order the
// object keeps (replies reach the page as text, keys in that order), with how
// the value is read from the record; one writer serves every table. The
// catalogue's column tables (catalog/columns.hpp) do the same for rows.
//
// A report's JSON form is its table, e.g.
//     constexpr JsonField<GuideSyncResult> kGuideSyncFields[] = {
//         {"programs_count", json_field<&GuideSyncResult::programs_count>},
//         ...
//     };
//     Json GuideSyncResult::to_json() const { return json_object(*this, kGuideSyncFields); }
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json_text.hpp"
#include "core/member_of.hpp"

namespace zoq::core {

template <class R>
using JsonReader = Json (*)(const R& record);

template <class R>
struct JsonField {
    std::string_view key;
    JsonReader<R> read;
};

// The record's object: every key of the table, in the table's order.
template <class R>
Json json_object(const R& record, std::span<const JsonField<std::type_identity_t<R>>> fields) {
    Json out = Json::object();
    for (const auto& f : fields) out[std::string(f.key)] = f.read(record);
    return out;
}

// A list of records, each as its object.
template <class R>
Json json_array(const std::vector<R>& records, std::span<const JsonField<std::type_identity_t<R>>> fields) {
    Json out = Json::array();
    for (const auto& r : records) out.push_back(json_object(r, fields));
    return out;
}

// ---- readers for field tables ----

namespace json_field_detail {
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
}  // namespace json_field_detail

// A field as JSON holds it (a number keeps its signedness, a list of texts is
// an array); an optional field is null when absent.
template <auto M>
Json json_field(const ClassOf<M>& r) {
    const auto& v = r.*M;
    if constexpr (json_field_detail::kIsOptional<std::remove_cvref_t<decltype(v)>>)
        return v ? Json(*v) : Json(nullptr);
    else
        return Json(v);
}

// A field through a function of its own: an enum's text, a nested list.
template <auto M, auto F>
Json json_field_via(const ClassOf<M>& r) {
    return Json(F(r.*M));
}

}  // namespace zoq::core
