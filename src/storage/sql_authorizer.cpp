// What stands between the page's SQL and SQLite: the after-connect hook that
// installs the authorizer, the authorizer's decision table, and the value
// conversions JSON -> bound parameter and result value -> JSON.
#include <emmintrin.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "storage/db_registry.hpp"
#include "storage/file_ops.hpp"
#include "core/text.hpp"

namespace zoq::storage {
namespace {

// ASCII case-insensitive comparison with a lower-case reference of the same length.
bool name_is(const char* name, std::string_view reference) {
    if (!name) return false;
    std::size_t n = std::strlen(name);
    if (n != reference.size()) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != reference[i]) return false;
    }
    return true;
}

// SQL functions the page may never call: loading native code, and the
// tokenizer registration that takes raw pointers.
constexpr std::string_view kRefusedFunctions[] = {"load_extension", "fts3_tokenizer"};

}  // namespace

int authorize_action(void*, int action, const char* arg1, const char* arg2, const char*, const char*) {
    switch (action) {
        case SQLITE_CREATE_TEMP_TRIGGER:
        case SQLITE_CREATE_TEMP_VIEW:
        case SQLITE_CREATE_TRIGGER:
        case SQLITE_CREATE_VIEW:
        case SQLITE_ATTACH:
        case SQLITE_DETACH:
            return SQLITE_DENY;
        case SQLITE_PRAGMA:
            // Only a plain read of data_version; the schema name before it is not looked at.
            if (arg2 != nullptr || arg1 == nullptr) return SQLITE_DENY;
            return name_is(arg1, "data_version") ? SQLITE_OK : SQLITE_DENY;
        case SQLITE_FUNCTION: {
            const char* name = arg2 ? arg2 : arg1;
            if (!name) return SQLITE_OK;
            for (auto refused : kRefusedFunctions)
                if (name_is(name, refused)) return SQLITE_DENY;
            return SQLITE_OK;
        }
        default:
            return SQLITE_OK;
    }
}

Result<void, DbError> install_authorizer(sqlite3* db) {
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    int rc = sqlite3_set_authorizer(db, authorize_action, nullptr);
    if (rc != SQLITE_OK)
        return DbError{DbError::Kind::Configuration, rc,
                       "SQLite authorizer not installed (code " + std::to_string(rc) + ")"};
    return {};
}

int bind_json_values(sqlite3_stmt* stmt, const Json& values, std::size_t offset) {
    int count = sqlite3_bind_parameter_count(stmt);
    for (int i = 1; i <= count; ++i) {
        std::size_t index = offset + static_cast<std::size_t>(i) - 1;
        if (index >= values.size()) break;
        const Json& v = values[index];
        switch (v.type()) {
            case Json::value_t::null:
                sqlite3_bind_null(stmt, i);
                break;
            case Json::value_t::number_integer:
                sqlite3_bind_int64(stmt, i, v.get<std::int64_t>());
                break;
            case Json::value_t::number_unsigned: {
                auto u = v.get<std::uint64_t>();
                if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    sqlite3_bind_int64(stmt, i, static_cast<sqlite3_int64>(u));
                else
                    sqlite3_bind_double(stmt, i, static_cast<double>(u));
                break;
            }
            case Json::value_t::number_float:
                sqlite3_bind_double(stmt, i, v.get<double>());
                break;
            case Json::value_t::string: {
                // The JSON array outlives the statement's run, so no copy.
                const auto& s = v.get_ref<const std::string&>();
                sqlite3_bind_text64(stmt, i, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
                break;
            }
            case Json::value_t::boolean:
                sqlite3_bind_text(stmt, i, v.get<bool>() ? "true" : "false", -1, SQLITE_STATIC);
                break;
            default: {
                std::string text = v.dump();
                sqlite3_bind_text64(stmt, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                break;
            }
        }
    }
    return count;
}

namespace {

// Appends a TEXT value as a JSON string, or null when it is not valid UTF-8.
// One pass, 16 bytes at a time, finds whether any byte must be escaped (a
// control byte, '"' or '\\') or checked (above 0x7F); most catalogue texts
// need neither and are copied as they are.
void append_text_json(JsonBytes& out, std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    int escape = 0, high = 0;
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
        __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
        // Bytes 0x00-0x1F: unsigned max with 0x1F leaves them at 0x1F.
        __m128i ctrl = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
        escape |= _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, slash), ctrl));
        high |= _mm_movemask_epi8(v);
    }
    for (; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        escape |= c < 0x20 || c == '"' || c == '\\';
        high |= c >= 0x80;
    }
    if (high && !core::is_valid_utf8(text)) {
        append_bytes(out, "null");
        return;
    }
    if (!escape) {
        out.push_back('"');
        append_bytes(out, text);
        out.push_back('"');
        return;
    }
    thread_local std::string escaped;
    escaped.clear();
    core::append_json_string(escaped, text);
    append_bytes(out, escaped);
}

}  // namespace

Status append_column_json(JsonBytes& out, sqlite3_stmt* stmt, int column) {
    switch (sqlite3_column_type(stmt, column)) {
        case SQLITE_INTEGER: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(sqlite3_column_int64(stmt, column)));
            append_bytes(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
            return {};
        }
        case SQLITE_TEXT: {
            const char* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
            append_text_json(out, std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))));
            return {};
        }
        case SQLITE_FLOAT: {
            // The JSON library's own shortest round-trip form, as dump() writes it.
            const double d = sqlite3_column_double(stmt, column);
            if (!std::isfinite(d)) {
                append_bytes(out, "null");
                return {};
            }
            char buf[64];
            char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
            append_bytes(out, std::string_view(buf, static_cast<std::size_t>(end - buf)));
            return {};
        }
        case SQLITE_NULL:
            append_bytes(out, "null");
            return {};
        default: {
            // Blobs are rare enough to go through the tree form.
            auto value = column_to_json(stmt, column);
            if (!value) return value.err();
            append_bytes(out, value->dump());
            return {};
        }
    }
}

Result<Json> column_to_json(sqlite3_stmt* stmt, int column) {
    switch (sqlite3_column_type(stmt, column)) {
        case SQLITE_NULL:
            return Json(nullptr);
        case SQLITE_INTEGER:
            return Json(static_cast<std::int64_t>(sqlite3_column_int64(stmt, column)));
        case SQLITE_FLOAT: {
            double d = sqlite3_column_double(stmt, column);
            if (!std::isfinite(d)) return Json(nullptr);
            return Json(d);
        }
        case SQLITE_TEXT: {
            const char* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
            std::string_view text(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
            if (!core::is_valid_utf8(text)) return Json(nullptr);
            return Json(std::string(text));
        }
        case SQLITE_BLOB: {
            const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, column));
            int n = sqlite3_column_bytes(stmt, column);
            Json bytes = Json::array();
            bytes.get_ref<Json::array_t&>().reserve(static_cast<std::size_t>(n));
            for (int k = 0; k < n; ++k) bytes.push_back(p[k]);
            return bytes;
        }
        default: {
            const char* declared = sqlite3_column_decltype(stmt, column);
            return fail(std::string("unsupported datatype: ") + (declared ? declared : "UNKNOWN"));
        }
    }
}

}  // namespace zoq::storage
