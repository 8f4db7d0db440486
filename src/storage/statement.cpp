// The statement type and the engine's error value; see the header.
#include "storage/statement.hpp"

namespace zoq::storage {

// ---- errors ----

std::string DbError::text() const {
    if (kind == Kind::Database)
        return "error returned from database: (code: " + std::to_string(code) + ") " + message;
    return message;
}

DbError sqlite_error(sqlite3* db, int rc) {
    DbError e;
    e.kind = DbError::Kind::Database;
    if (db) {
        e.code = sqlite3_extended_errcode(db);
        // The connection may have recorded no error for this failure; the caller's rc then stands
        // in, so a failure does not carry code 0.
        if (e.code == SQLITE_OK) e.code = rc;
        e.message = sqlite3_errmsg(db);
    } else {
        e.code = rc;
        e.message = sqlite3_errstr(rc);
    }
    return e;
}

std::string sqlite_error_text(sqlite3* db, int rc) { return sqlite_error(db, rc).text(); }

bool is_corruption_error(const DbError& error) {
    if (error.kind != DbError::Kind::Database) return false;
    // Extended codes keep the primary code in their low byte: SQLITE_CORRUPT_INDEX is 779, and 779
    // & 0xFF gives 11, SQLITE_CORRUPT.
    int low = error.code & 0xFF;
    return low == SQLITE_CORRUPT || low == SQLITE_NOTADB;
}

// ---- statements ----

Result<Statement, DbError> Statement::prepare_with(sqlite3* db, std::string_view sql, unsigned flags,
                                                   std::string_view* tail) {
    sqlite3_stmt* stmt = nullptr;
    const char* rest = nullptr;
    const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &stmt, &rest);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return sqlite_error(db, rc);
    }
    // The tail is a view into the caller's text, valid only as long as that text. For "SELECT 1;
    // SELECT 2" rest lies 9 characters in, leaving " SELECT 2".
    if (tail) *tail = rest ? sql.substr(static_cast<std::size_t>(rest - sql.data())) : std::string_view();
    // Blank or comment-only text succeeds with a null stmt, so callers must test for an empty
    // Statement.
    return Statement(stmt);
}

Result<Statement, DbError> Statement::prepare(sqlite3* db, std::string_view sql, std::string_view* tail) {
    return prepare_with(db, sql, 0, tail);
}

Result<Statement, DbError> Statement::prepare_persistent(sqlite3* db, std::string_view sql, std::string_view* tail) {
    return prepare_with(db, sql, SQLITE_PREPARE_PERSISTENT, tail);
}

// An empty statement has no connection to ask, so its error comes from rc_ alone.
DbError Statement::error() const { return sqlite_error(stmt_ ? sqlite3_db_handle(stmt_) : nullptr, rc_); }

Result<void, DbError> exec(sqlite3* db, const char* sql) {
    // Stops at the first failing statement; earlier ones keep their effect unless a transaction is
    // rolled back.
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return sqlite_error(db, rc);
    return {};
}

}  // namespace zoq::storage
