#include "storage/search_fold.hpp"

#include "storage/search_rank.hpp"

#include <array>

namespace zoq::storage {
namespace {

// What the page's normalisation makes of each character from U+0080 to
// U+00FF on its own: its compatibility decomposition lower-cased, without
// combining marks, with the page's letter replacements ("ae", "ss", "th"...),
// and without anything that is not a letter, a digit or white space (" ").
// Character by character is exact for a text of these characters alone: the
// decomposition and the lower-casing of each depend on it alone, and the
// marks they bring are all removed. The page's unit tests check the same
// table against the normalisation itself.
constexpr std::array<std::string_view, 128> kLatin1 = {
    "",  "",  "",  "",  "",   "",         "",   "",    // 80
    "",  "",  "",  "",  "",   "",         "",   "",    // 88
    "",  "",  "",  "",  "",   "",         "",   "",    // 90
    "",  "",  "",  "",  "",   "",         "",   "",    // 98
    " ", "",  "",  "",  "",   "",         "",   "",    // A0
    " ", "",  "a", "",  "",   "",         "",   " ",   // A8
    "",  "",  "2", "3", " ",  "\xce\xbc", "",   "",    // B0
    " ", "1", "o", "",  "14", "12",       "34", "",    // B8
    "a", "a", "a", "a", "a",  "a",        "ae", "c",   // C0
    "e", "e", "e", "e", "i",  "i",        "i",  "i",   // C8
    "d", "n", "o", "o", "o",  "o",        "o",  "",    // D0
    "o", "u", "u", "u", "u",  "y",        "th", "ss",  // D8
    "a", "a", "a", "a", "a",  "a",        "ae", "c",   // E0
    "e", "e", "e", "e", "i",  "i",        "i",  "i",   // E8
    "d", "n", "o", "o", "o",  "o",        "o",  "",    // F0
    "o", "u", "u", "u", "u",  "y",        "th", "y",   // F8
};

// Appends one character's form; white space waits for the next kept character.
void append(std::string& out, bool& space, std::string_view form) {
    if (form.empty()) return;
    if (form == " ") {
        space = true;
        return;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.append(form);
}

}  // namespace

std::optional<std::string> fold_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool space = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
                const char kept = static_cast<char>(c);
                append(out, space, std::string_view(&kept, 1));
            } else if (c == ' ' || (c >= '\t' && c <= '\r')) {
                space = true;
            }
            // Anything else is removed and joins what stands on either side of it.
            continue;
        }
        // U+0080 to U+00FF in UTF-8: 0xC2 or 0xC3, then a continuation byte.
        if ((c != 0xC2 && c != 0xC3) || i + 1 >= text.size()) return std::nullopt;
        const unsigned char next = static_cast<unsigned char>(text[i + 1]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        append(out, space, kLatin1[((c & 0x01) << 6) | (next & 0x3F)]);
        ++i;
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
    auto folded = fold_name(std::string_view(text ? text : "", text ? static_cast<std::size_t>(bytes) : 0));
    if (!folded) {
        sqlite3_result_null(ctx);
        return;
    }
    sqlite3_result_text64(ctx, folded->data(), folded->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

Result<void, DbError> install_search_functions(sqlite3* db) {
    int rc = sqlite3_create_function_v2(db, "zoq_search_fold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                        nullptr, fold_function, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return DbError{DbError::Kind::Configuration, rc,
                       "SQLite search functions not installed (code " + std::to_string(rc) + ")"};
    return install_search_rank(db);
}

}  // namespace zoq::storage
