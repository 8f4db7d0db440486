// Fixture helpers of the storage tests: valid database names, plain SQLite
// files made without the storage layer, and small file utilities.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace zoq::test {

inline const std::string kAccountUuid = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
inline const std::string kOtherAccountUuid = "11111111-2222-4333-8444-555555555555";
inline const std::string kSourceUuid = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
inline const std::string kSourceUuid2 = "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff";

inline const std::string kAccountDb = "zoqplayer_" + kAccountUuid + ".db";
inline const std::string kIndexDb = "zoqidx_" + kAccountUuid + ".db";
inline const std::string kSourceDb = "zoqcat_" + kAccountUuid + "_" + kSourceUuid + ".db";
inline const std::string kSourceDb2 = "zoqcat_" + kAccountUuid + "_" + kSourceUuid2 + ".db";
inline const std::string kOtherSourceDb = "zoqcat_" + kOtherAccountUuid + "_" + kSourceUuid + ".db";

inline bool file_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes = "") {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates (or opens) a database with plain SQLite and runs sql on it.
inline void make_db(const std::filesystem::path& p, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(p.c_str(), &db);
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string e = err ? err : "";
        sqlite3_free(err);
        sqlite3_close(db);
        throw std::runtime_error("fixture sql failed: " + e);
    }
    sqlite3_close(db);
}

// The first column of the first row of a query, as text ("" when none).
inline std::string query_text(const std::filesystem::path& p, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(stmt, 0);
        out = t ? reinterpret_cast<const char*>(t) : "";
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

// An old-format catalogue: categories keyed by id alone, without sort_order.
inline const char* kOldCatalogSql = R"(
    CREATE TABLE categories (id TEXT PRIMARY KEY, name TEXT NOT NULL, type TEXT NOT NULL);
    CREATE TABLE movies (stream_id INTEGER PRIMARY KEY, name TEXT, category_id TEXT);
    CREATE TABLE series (series_id INTEGER PRIMARY KEY, name TEXT, category_id TEXT);
    CREATE TABLE live (stream_id INTEGER PRIMARY KEY, name TEXT, category_id TEXT);
    CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);
    INSERT INTO meta VALUES ('lastUpdate', '1700000000');
)";

}  // namespace zoq::test
