// One harness of an end-to-end suite in a temporary folder of its own (the
// folder outlives the harness: the members are destroyed in reverse order),
// with what the suites read back: the files of the data folder, one-value
// queries on the account's catalogue and the events sent. A suite derives its
// own session from it and adds only its commands and their arguments.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "db_file.hpp"
#include "harness_client.hpp"

namespace zoq::test {

// The account catalogue the sessions' commands write.
inline constexpr const char* kAccountDb = "zoqplayer_0b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5.db";

struct HarnessSession {
    TempDir dir;
    Harness h;
    // env: "NAME=value" entries for the harness.
    explicit HarnessSession(std::vector<std::string> env = {}) : h(dir.path(), std::move(env)) {}

    // A database file of the data folder, the account catalogue by default.
    std::filesystem::path db(const std::string& name = kAccountDb) const { return h.data_dir() / name; }
    // The first column of the first row of a query on the account catalogue.
    std::string query_one(const std::string& sql) const { return test::query_one(db(), sql); }
    // The data folder, made if missing, for a test that writes its own files there.
    std::filesystem::path made_data_dir() const {
        std::filesystem::create_directories(h.data_dir());
        return h.data_dir();
    }
    // The payloads of the events of that name received so far, in order.
    std::vector<nlohmann::json> events_named(std::string_view name) {
        std::vector<nlohmann::json> out;
        for (auto& [event, payload] : h.events())
            if (event == name) out.push_back(payload);
        return out;
    }
    // The payloads of "ingest-progress", the event of both ingestions.
    std::vector<nlohmann::json> progress() { return events_named("ingest-progress"); }
};

}  // namespace zoq::test
