// What stands between the page's SQL and SQLite: the after-connect hook that
// installs the authorizer, the authorizer's decision table, and the value
// conversions JSON -> bound parameter and result value -> JSON.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "storage/db_registry.hpp"
#include "storage/file_ops.hpp"
#include "core/text.hpp"

namespace zoq {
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

Status append_column_json(std::string& out, sqlite3_stmt* stmt, int column) {
    switch (sqlite3_column_type(stmt, column)) {
        case SQLITE_INTEGER: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(sqlite3_column_int64(stmt, column)));
            out.append(buf, r.ptr);
            return {};
        }
        case SQLITE_TEXT: {
            const char* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
            std::string_view text(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
            if (!is_valid_utf8(text)) out += "null";
            else append_json_string(out, text);
            return {};
        }
        default: {
            // Null, real and blob values are rare enough to go through the tree form.
            auto value = column_to_json(stmt, column);
            if (!value) return value.err();
            out += value->dump();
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
            if (!is_valid_utf8(text)) return Json(nullptr);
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

}  // namespace zoq
