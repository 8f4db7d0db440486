// The command table of the database layer: one row per command with its
// arguments and run mode; each body only unpacks its arguments and calls the
// function that does the work.
#include "storage/db_registry.hpp"
#include "storage/db_files.hpp"
#include "storage/full_reset.hpp"

namespace zoq::storage {
namespace {

ZoqDatabases& state(Call& call) { return *call.app.databases(); }

}  // namespace

const CommandTable& storage_commands() {
    static const CommandTable table = {
        {"zoq_db_load", {{"db", ArgType::Text}}, Runs::Task,
         [](Call& c) { return connect_database(c.app, state(c), c.text("db")); }},
        {"zoq_db_check", {{"db", ArgType::Text}}, Runs::Task,
         [](Call& c) { return db_check(c.app, c.text("db")); }},
        {"zoq_db_select", {{"db", ArgType::Text}, {"query", ArgType::Text}, {"values", ArgType::JsonArray}},
         Runs::Task,
         [](Call& c) { return db_select(state(c), c.text("db"), c.text("query"), c.json_array("values")); }},
        {"zoq_db_execute", {{"db", ArgType::Text}, {"query", ArgType::Text}, {"values", ArgType::JsonArray}},
         Runs::Task,
         [](Call& c) { return db_execute(state(c), c.text("db"), c.text("query"), c.json_array("values")); }},
        {"zoq_db_close", {{"db", ArgType::OptText}}, Runs::Task,
         [](Call& c) { return db_close(state(c), c.opt_text("db")); }},
        {"delete_source_catalog", {{"dbName", ArgType::Text}}, Runs::Task,
         [](Call& c) { return delete_source_catalog(c.app, state(c), c.text("dbName")); }},
        {"full_reset", {{"dbName", ArgType::Text}}, Runs::Task,
         [](Call& c) { return full_reset(c.app, state(c), c.text("dbName")); }},
    };
    return table;
}

}  // namespace zoq::storage
