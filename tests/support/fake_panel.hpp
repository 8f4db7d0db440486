// A fake Xtream panel for tests and benchmarks, on top of the loopback
// fixture server: answers player_api.php by `action` with generated lists of
// any size (with the odd shapes real panels send: numbers as text and text as
// numbers, nulls, arrays where texts belong), refuses wrong credentials with
// {"user_info":{"auth":0}}, and plays a script of replies per action for
// faults (status sequences, empty lists, oversized lengths, drip-fed bodies,
// stalls, markup or a BOM before the JSON, the object form).
//
//     FakePanel panel({.movies = 500, .series = 20, .live = 30});
//     panel.script("get_series", {Reply::text(500, "oops"), FakePanel::json(panel.series_json())});
//     h.call("ingest_catalog", {{"host", panel.host()}, ...});
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fixture_http.hpp"

namespace zoq::test {

// What the generated lists hold.
struct PanelCatalog {
    std::size_t movies = 0;
    std::size_t series = 0;
    std::size_t live = 0;
    std::size_t categories = 5;  // per category list
    // One entry in this many carries the odd shapes (0: none).
    std::size_t quirk_every = 7;
    // Films carrying a TMDB id: one in this many (1: all).
    std::size_t tmdb_every = 2;
    std::int64_t first_id = 1;   // first stream id of each stream list
};

// The generated JSON texts (deterministic for a given catalogue).
std::string generate_movies_json(const PanelCatalog& c);
std::string generate_series_json(const PanelCatalog& c);
std::string generate_live_json(const PanelCatalog& c);
std::string generate_categories_json(const PanelCatalog& c, std::string_view kind);  // "vod", "series", "live"
// [a, b] -> {"0": a, "1": b}: the object form some panels use.
std::string as_object_form(const std::string& array_json);

class FakePanel {
public:
    struct Options {
        std::string username = "panel-user";
        std::string password = "s3cr&t P@ss";
        bool tls = false;
    };

    explicit FakePanel(PanelCatalog catalog);
    FakePanel(PanelCatalog catalog, Options options);
    ~FakePanel();

    // The panel's address, as a user types it: "http://127.0.0.1:PORT".
    std::string host() const;
    const Options& options() const { return options_; }
    const PanelCatalog& catalog() const { return catalog_; }
    // The arguments of ingest_catalog for this panel's account, the catalogue
    // in db_name (refresh_catalog takes the same ones, and more).
    nlohmann::json account_args(const std::string& db_name, const std::string& host_suffix = "") const;

    // The default answer of each action (the generated list).
    std::string body_for(const std::string& action) const;
    // A script of replies for one action: each request takes the next, the
    // last repeats. Replaces the generated answer.
    void script(const std::string& action, std::vector<Reply> replies);

    // A reply made from each request of one action (after the credential
    // check), in place of a script or the generated answer.
    void respond(const std::string& action, FixtureHandler handler);

    // A reply made from each request for another path of the panel's server
    // (a stream address, say), in place of the 404 it answers by default.
    void serve(std::string path, FixtureHandler handler);

    static Reply json(std::string body) { return Reply::json(std::move(body)); }

    // A new version of one list (the refresh tests): the action answers
    // `body` from now on, gzip-compressed with "Content-Encoding: gzip" when
    // `gzip` is set and the request asked for it with "Accept-Encoding: gzip".
    void set_list(const std::string& action, std::string body, bool gzip = false);

    // Requests received for one action (all of them with an empty text).
    std::vector<FixtureRequest> requests(const std::string& action = "") const;
    FixtureHttpServer& server() { return *server_; }

private:
    Reply answer(const FixtureRequest& request);

    PanelCatalog catalog_;
    Options options_;
    std::map<std::string, std::string> bodies_;
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<Reply>> scripts_;
    std::map<std::string, std::size_t> served_;
    std::map<std::string, FixtureHandler> responders_;
    std::map<std::string, FixtureHandler> paths_;
    std::unique_ptr<FixtureHttpServer> server_;
};

// ---- list versions (the refresh tests) ----

// The gzip form of a body.
std::string gzip_bytes(std::string_view body);
// A new version of a generated list (array form): `edit` sees every item with
// its position and may change it, or answer false to drop it; `extra` items
// are appended at the end.
std::string list_version(const std::string& list_json,
                         const std::function<bool(std::size_t, nlohmann::json&)>& edit,
                         const std::vector<nlohmann::json>& extra = {});

// Percent-decoding of a query value ("+" as space), to check what reached the panel.
std::string form_decode(std::string_view value);

}  // namespace zoq::test
