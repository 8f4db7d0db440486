// One prepared SQLite statement (Statement), the engine's error value
// (DbError, returned as Result<T, DbError>) and `exec` for a text of
// statements without parameters. The lowest piece of the SQLite layer: every
// statement of the program is prepared, bound, stepped and finalized through
// it. Calls SQLite only.
//
// The binds and column reads are inline and add nothing to SQLite's own calls,
// so that the insert loops over hundreds of thousands of rows cost what bare
// SQLite calls cost.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/result.hpp"

namespace zoq::storage {

// An error of the database layer.
struct DbError {
    enum class Kind {
        Database,       // reported by the engine; `code` is its extended result code
        PoolTimedOut,   // no connection within the pool's acquire time-out
        PoolClosed,     // the pool was closed
        Io,             // a file operation around the engine failed
        Configuration,  // a hook or setting failed
        Conversion,     // a result value without a JSON form
    };
    Kind kind = Kind::Database;
    int code = 0;
    std::string message;

    // "error returned from database: (code: N) message" for engine errors,
    // the bare message otherwise.
    std::string text() const;
};

// The engine's error for a failed call on `db` (code and message of the handle).
DbError sqlite_error(sqlite3* db, int rc);
// The same as one text: "error returned from database: (code: N) message".
std::string sqlite_error_text(sqlite3* db, int rc);

// True when the engine reported SQLITE_CORRUPT or SQLITE_NOTADB (any extended
// code of the two families, judged on the low 8 bits). Pool errors: false.
bool is_corruption_error(const DbError& error);

// What one step of a statement gave.
enum class Step : std::uint8_t { Row, Done, Error };

// The storage class of a column's value in the current row.
enum class ColumnType : int {
    Integer = SQLITE_INTEGER,
    Real = SQLITE_FLOAT,
    Text = SQLITE_TEXT,
    Blob = SQLITE_BLOB,
    Null = SQLITE_NULL,
};

// One prepared statement, finalized when destroyed. Move-only; a moved-from
// or default-made Statement holds nothing and finalizes nothing. Parameters
// are numbered from 1, result columns from 0.
class Statement {
public:
    Statement() = default;
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)), rc_(other.rc_) {}
    Statement& operator=(Statement&& other) noexcept {
        if (this != &other) {
            sqlite3_finalize(stmt_);
            stmt_ = std::exchange(other.stmt_, nullptr);
            rc_ = other.rc_;
        }
        return *this;
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Prepares the first statement of `sql`; `tail`, when given, receives the
    // rest of the text. A text holding no statement (blanks or comments only)
    // gives an empty Statement. The engine's error otherwise.
    static Result<Statement, DbError> prepare(sqlite3* db, std::string_view sql, std::string_view* tail = nullptr);
    // The same for a statement a cache keeps and runs many times
    // (SQLITE_PREPARE_PERSISTENT).
    static Result<Statement, DbError> prepare_persistent(sqlite3* db, std::string_view sql,
                                                         std::string_view* tail = nullptr);

    explicit operator bool() const { return stmt_ != nullptr; }
    sqlite3_stmt* handle() const { return stmt_; }

    // ---- parameters ----

    void bind_int64(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
    void bind_real(int index, double value) { sqlite3_bind_double(stmt_, index, value); }
    void bind_null(int index) { sqlite3_bind_null(stmt_, index); }
    // A copy of the text, taken now: the caller's text may go at once.
    void bind_text(int index, std::string_view text) {
        sqlite3_bind_text64(stmt_, index, data_of(text), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    // The caller's text itself, without a copy: it must stay in place until
    // the parameter is bound again, the bindings are cleared or the statement
    // ends. For the loops that write many rows held by the caller.
    void bind_static_text(int index, std::string_view text) {
        sqlite3_bind_text64(stmt_, index, data_of(text), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    // NULL for an empty optional, else the value.
    void bind_int64_or_null(int index, std::optional<std::int64_t> value) {
        if (value) bind_int64(index, *value);
        else bind_null(index);
    }
    void bind_real_or_null(int index, std::optional<double> value) {
        if (value) bind_real(index, *value);
        else bind_null(index);
    }
    template <class T>
    void bind_text_or_null(int index, const std::optional<T>& text) {
        if (text) bind_text(index, *text);
        else bind_null(index);
    }
    template <class T>
    void bind_static_text_or_null(int index, const std::optional<T>& text) {
        if (text) bind_static_text(index, *text);
        else bind_null(index);
    }
    // Binds values to the parameters from `first` on, in order, each as its
    // type says: an integer, a real or a text (copied, as bind_text); an empty
    // optional as NULL. The index after the last one bound, so that a row
    // whose columns depend on its kind binds in a few runs.
    template <class... V>
    int bind_values(int first, const V&... values) {
        (bind_value(first++, values), ...);
        return first;
    }

    // ---- running ----

    // One step: a row is ready, the statement has run to its end, or it
    // failed (see error()).
    Step step() {
        rc_ = sqlite3_step(stmt_);
        if (rc_ == SQLITE_ROW) return Step::Row;
        if (rc_ == SQLITE_DONE) return Step::Done;
        return Step::Error;
    }
    // Back to the start for another run; the bindings stay.
    void reset() { sqlite3_reset(stmt_); }
    // Every parameter back to NULL (and borrowed texts let go).
    void clear_bindings() { sqlite3_clear_bindings(stmt_); }
    // The engine's error of the last failed step, read from the connection:
    // ask before anything else runs on it.
    DbError error() const;

    // ---- columns of the current row ----

    int column_count() const { return sqlite3_column_count(stmt_); }
    ColumnType column_type(int column) const { return static_cast<ColumnType>(sqlite3_column_type(stmt_, column)); }
    bool column_is_null(int column) const { return column_type(column) == ColumnType::Null; }
    std::int64_t column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }
    double column_double(int column) const { return sqlite3_column_double(stmt_, column); }
    // The value as text (a number in SQLite's text form, NULL as empty),
    // valid until the next step, reset or the statement's end.
    std::string_view column_text(int column) const {
        const unsigned char* t = sqlite3_column_text(stmt_, column);
        if (!t) return {};
        return {reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
    }
    std::string column_string(int column) const { return std::string(column_text(column)); }

private:
    template <class V>
    void bind_value(int index, const V& value) {
        if constexpr (requires { value.has_value(); }) {
            if (value) bind_value(index, *value);
            else bind_null(index);
        } else if constexpr (std::is_floating_point_v<V>) {
            bind_real(index, value);
        } else if constexpr (std::is_integral_v<V>) {
            bind_int64(index, static_cast<std::int64_t>(value));
        } else {
            bind_text(index, std::string_view(value));
        }
    }

    explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
    static Result<Statement, DbError> prepare_with(sqlite3* db, std::string_view sql, unsigned flags,
                                                   std::string_view* tail);
    // A view without data (a default-made one) is still a text: SQLite would
    // bind a null pointer as NULL.
    static const char* data_of(std::string_view text) { return text.data() ? text.data() : ""; }

    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_OK;
};

// Runs a text of statements without parameters, one after the other. The
// first failing statement ends the run (those before it keep their effect)
// and gives the engine's error.
Result<void, DbError> exec(sqlite3* db, const char* sql);

}  // namespace zoq::storage
