#include "storage/search_fold.hpp"

namespace zoq::storage {

std::optional<std::string> fold_ascii_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool space = false;  // a run of white space waits for the next kept character
    for (unsigned char c : text) {
        if (c > 0x7F) return std::nullopt;
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            if (space && !out.empty()) out.push_back(' ');
            space = false;
            out.push_back(static_cast<char>(c));
        } else if (c == ' ' || (c >= '\t' && c <= '\r')) {
            space = true;
        }
        // Anything else is removed and joins what stands on either side of it.
    }
    return out;
}

namespace {

void fold_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
        sqlite3_result_null(ctx);
        return;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const int bytes = sqlite3_value_bytes(argv[0]);
    auto folded = fold_ascii_name(std::string_view(text ? text : "", text ? static_cast<std::size_t>(bytes) : 0));
    if (!folded) {
        sqlite3_result_null(ctx);
        return;
    }
    sqlite3_result_text64(ctx, folded->data(), folded->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

Result<void, DbError> install_search_functions(sqlite3* db) {
    int rc = sqlite3_create_function_v2(db, "zoq_search_fold_ascii", 1,
                                        SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr, fold_function,
                                        nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return DbError{DbError::Kind::Configuration, rc,
                       "SQLite search functions not installed (code " + std::to_string(rc) + ")"};
    return {};
}

}  // namespace zoq::storage
