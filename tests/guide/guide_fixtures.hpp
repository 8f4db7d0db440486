// Shared pieces of the guide tests: a catalogue file in a temporary folder
// with live channels made by SQL, guide documents built from programme
// lines, gzip packing, and a recorder of "epg-progress" events.
#pragma once

#include <sqlite3.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "catalog/database.hpp"
#include "core/app.hpp"
#include "fixture_http.hpp"
#include "harness_client.hpp"

#include "gzip_text.hpp"
#include "xmltv_time.hpp"

namespace zoq::test {

inline const std::string kGuideDbName = "zoqplayer_0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.db";

// 2024-06-01 12:00:00 UTC, the "now" of the reader tests.
inline constexpr std::int64_t kNow = 1717243200;

// The wall clock's "now", in seconds: the sync tests build guides around it.
inline std::int64_t now_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A guide file served as bytes of no particular type.
inline Reply bytes_reply(std::string body) { return Reply::text(200, std::move(body), "application/octet-stream"); }

inline std::string channel_xml(const std::string& id, const std::string& name) {
    return "<channel id=\"" + id + "\"><display-name>" + name + "</display-name></channel>\n";
}

inline std::string programme_xml(const std::string& channel, std::int64_t start, std::int64_t stop,
                                 const std::string& inner) {
    return "<programme start=\"" + xmltv_time(start) + "\" stop=\"" + xmltv_time(stop) + "\" channel=\"" + channel +
           "\">" + inner + "</programme>\n";
}

inline std::string guide_doc(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE tv SYSTEM \"xmltv.dtd\">\n<tv>\n" + body + "</tv>\n";
}

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline void sql_exec(const std::filesystem::path& db, const std::string& sql) {
    sqlite3* h = nullptr;
    sqlite3_open(db.c_str(), &h);
    char* err = nullptr;
    if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string e = err ? err : "?";
        sqlite3_free(err);
        sqlite3_close(h);
        throw std::runtime_error("sql: " + e + " in " + sql);
    }
    sqlite3_close(h);
}

// Rows of a query, each as its columns' texts ("NULL" for null).
inline std::vector<std::vector<std::string>> sql_rows(const std::filesystem::path& db, const std::string& sql) {
    sqlite3* h = nullptr;
    sqlite3_open(db.c_str(), &h);
    sqlite3_stmt* st = nullptr;
    std::vector<std::vector<std::string>> rows;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                const unsigned char* t = sqlite3_column_text(st, i);
                row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
            }
            rows.push_back(std::move(row));
        }
    } else {
        rows.push_back({"ERROR", sqlite3_errmsg(h)});
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return rows;
}

inline std::string sql_value(const std::filesystem::path& db, const std::string& sql) {
    auto rows = sql_rows(db, sql);
    return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

// A catalogue file made through the catalogue layer, with live channels
// given as (id, name, tvg-id or "", category id or "") rows.
struct LiveSpec {
    std::int64_t id;
    std::string name;
    std::string tvg;
    std::string category;
    std::string geo;  // "" for NULL
};

inline void make_catalog(const std::filesystem::path& db, const std::vector<LiveSpec>& live,
                         const std::vector<std::pair<std::string, std::string>>& categories = {}) {
    { auto opened = catalog::open_catalog_db(db); }
    std::string sql = "BEGIN;";
    auto q = [](const std::string& s) {
        std::string out = "'";
        for (char c : s) {
            if (c == '\'') out += "''";
            else out += c;
        }
        return out + "'";
    };
    for (const LiveSpec& l : live)
        sql += "INSERT INTO live (id, name, epg_channel_id, category_id, geo_hint) VALUES (" + std::to_string(l.id) +
               "," + q(l.name) + "," + (l.tvg.empty() ? "NULL" : q(l.tvg)) + "," +
               (l.category.empty() ? "NULL" : q(l.category)) + "," + (l.geo.empty() ? "NULL" : q(l.geo)) + ");";
    for (const auto& [id, name] : categories)
        sql += "INSERT INTO categories (id, name, type) VALUES (" + q(id) + "," + q(name) + ",'live');";
    sql += "COMMIT;";
    sql_exec(db, sql);
}

// An application handle that keeps every event.
class EventLog {
public:
    EventLog()
        : app_([this](std::string_view name, const Json& payload) {
              std::lock_guard<std::mutex> lock(mutex_);
              events_.emplace_back(std::string(name), payload);
          }) {}
    core::App& app() { return app_; }
    std::vector<std::tuple<std::string, unsigned, unsigned long long>> progress() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::tuple<std::string, unsigned, unsigned long long>> out;
        for (auto& [name, p] : events_)
            if (name == "epg-progress")
                out.emplace_back(p["phase"].get<std::string>(), p["progress"].get<unsigned>(),
                                 p["count"].get<unsigned long long>());
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, Json>> events_;
    core::App app_;
};

}  // namespace zoq::test
