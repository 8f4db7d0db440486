// The floor the catalogue-writing benchmarks measure themselves against: the
// same rows, built beforehand, through one prepared INSERT per table in one
// transaction, with no guards.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "catalog/columns.hpp"
#include "catalog/database.hpp"
#include "storage/statement.hpp"

namespace zoq::bench {

// One table of the floor: its INSERT and the cells of its rows, one row after
// the other, in parameter order.
struct FloorTable {
    std::string sql;
    std::size_t width = 0;  // parameters per row
    std::vector<catalog::Cell> cells;
};

// Writes the tables' rows into `db`; with `with_indexes`, then re-creates the
// indexes and truncates the write-ahead log, as every catalogue write does
// after its commit. The number of rows written.
inline std::size_t bare_insert_loop(catalog::CatalogDb& db, std::span<const FloorTable> tables, bool with_indexes) {
    sqlite3* h = db.handle();
    std::size_t rows = 0;
    sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (const FloorTable& t : tables) {
        if (t.width == 0) continue;
        storage::Statement s = std::move(storage::Statement::prepare(h, t.sql)).value();
        for (std::size_t row = 0; row + t.width <= t.cells.size(); row += t.width) {
            for (std::size_t k = 0; k < t.width; ++k) catalog::bind_cell(s, static_cast<int>(k + 1), t.cells[row + k]);
            (void)s.step();
            s.reset();
            ++rows;
        }
    }
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    if (with_indexes) {
        (void)catalog::create_catalog_indexes(db);
        sqlite3_exec(h, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
    }
    return rows;
}

}  // namespace zoq::bench
