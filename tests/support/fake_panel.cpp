// The fake Xtream panel: list generators with a realistic field mix and the
// odd shapes of real panels, and the player_api.php handler on the fixture
// server (credential check, per-action scripts of replies).
#include "fake_panel.hpp"
#include "gzip_text.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <iterator>

namespace zoq::test {
namespace {

// Builds JSON lists that depend on a PanelCatalog alone and answers HTTP requests with them. The
// FakePanel constructor generates one body per action and then starts the server, whose threads
// call answer(). There a request passes the path check, the credential check, the action's
// responder, its script and last the generated body, and the first that applies replies. The mutex
// guards the maps a test may change while the server runs; the generated bodies stay fixed after
// construction. Quirky items are those at multiples of quirk_every, so 0, 7 and 14 for 7.
bool quirky(const PanelCatalog& c, std::size_t i) { return c.quirk_every != 0 && i % c.quirk_every == 0; }

// A generated list of `count` items, `item_bytes` a rough size of one: each
// item is written with its index, its id (first_id + index) and its category
// (1 to categories, in turn).
template <class WriteItem>
std::string generate_list(const PanelCatalog& c, std::size_t count, std::size_t item_bytes, WriteItem write_item) {
    std::string out;
    out.reserve(count * item_bytes + 2);
    for (std::size_t i = 0; i < count; ++i) {
        out += i == 0 ? "[" : ",";
        // With first_id 100 and 5 categories, item 6 gets id 106 and category 6 % 5 + 1 = 2. The
        // max keeps the modulus from being zero when the catalogue has no categories; the items
        // then name category 1.
        write_item(out, i, c.first_id + static_cast<std::int64_t>(i), i % std::max<std::size_t>(c.categories, 1) + 1);
    }
    // With no items the loop wrote no opening bracket, so the empty list needs both here.
    out += count == 0 ? "[]" : "]";
    return out;
}

}  // namespace

std::string generate_movies_json(const PanelCatalog& c) {
    return generate_list(c, c.movies, 520, [&](std::string& out, std::size_t i, std::int64_t id, std::size_t cat) {
        const bool tmdb = c.tmdb_every != 0 && i % c.tmdb_every == 0;
        // With the default steps of 7 and 2, item 7 has a null icon and a null tmdb, and item 14
        // has an array icon and tmdb 10014 as a number.
        if (quirky(c, i)) {
            // Ids and numbers as texts or the other way round, nulls, an array for the icon.
            fmt::format_to(std::back_inserter(out),
                           R"({{"num":{},"name":{},"stream_type":"movie","stream_id":" {} ","stream_icon":{},)"
                           R"("rating":7.5,"rating_5based":3.75,"tmdb":{},"added":{},"is_adult":"0",)"
                           R"("category_id":{},"category_ids":[{}],"container_extension":null,"custom_sid":null,)"
                           R"("direct_source":""}})",
                           i + 1, 1000 + i, id, i % 2 ? "null" : R"(["http://img.test/a.jpg"])",
                           tmdb ? std::to_string(10000 + i) : "null", 1600000000 + i, cat, cat);
        } else {
            // The first piece needs the J delimiter because the name ends in a bracket and a
            // quote, which would close a plain raw string. The remainders keep months in 1 to 9
            // and days in 10 to 19, so the fixed digits give valid dates: item 1 is released
            // 1951-02-11 and rated 6.1.
            fmt::format_to(std::back_inserter(out),
                           R"J({{"num":{},"name":"Film numéro {} ({})","stream_type":"movie","stream_id":{},)J"
                           R"("stream_icon":"http://img.panel.test/t/p/w600_and_h900_bestv2/{:012x}.jpg",)"
                           R"("rating":"{}.{}","rating_5based":{}.5,"tmdb":"{}","added":"{}","is_adult":0,)"
                           R"("category_id":"{}","category_ids":[{}],"container_extension":"{}","custom_sid":"",)"
                           R"("direct_source":"","trailer":"https://www.youtube.com/watch?v={:011x}",)"
                           R"("title":"Film numéro {}","year":"{}","release_date":"{}-0{}-1{}",)"
                           R"("genre":"Action, Aventure, Science-Fiction","episode_run_time":"{}",)"
                           R"("cast":"Acteur Un, Actrice Deux, Acteur Trois","director":"Réalisatrice {}",)"
                           R"("backdrop":"http://img.panel.test/t/p/w1280/{:012x}.jpg"}})",
                           i + 1, i, 1950 + i % 75, id, i * 2654435761u, 5 + i % 5, i % 10, 2 + i % 3,
                           tmdb ? std::to_string(10000 + i) : "", 1600000000 + i, cat, cat,
                           i % 3 ? "mkv" : "mp4", i * 40503u, i, 1950 + i % 75, 1950 + i % 75, 1 + i % 9, i % 10,
                           80 + i % 60, i % 97, i * 2246822519u);
        }
    });
}

std::string generate_series_json(const PanelCatalog& c) {
    const std::string plot =
        "Une famille ordinaire découvre un secret qui bouleverse sa vie ; entre trahisons, alliances et "
        "révélations, chacun doit choisir son camp avant qu'il ne soit trop tard. Une saga portée par une "
        "distribution remarquable, tournée entre Paris, Lisbonne et Montréal, avec une musique originale "
        "et une photographie saluées par la critique. Saison après saison, l'intrigue gagne en ampleur, "
        "les personnages secondaires prennent de l'épaisseur et les fausses pistes se multiplient. Quand un "
        "ancien associé refait surface avec des documents compromettants, l'équilibre fragile de la famille "
        "vole en éclats : procès, exils et réconciliations tardives rythment une fin de saison haletante, "
        "jusqu'à un dernier épisode qui redistribue toutes les cartes et ouvre la voie à une suite attendue.";
    return generate_list(c, c.series, 1500, [&](std::string& out, std::size_t i, std::int64_t id, std::size_t cat) {
        const bool tmdb = c.tmdb_every != 0 && i % c.tmdb_every == 0;
        // Quirky series swap types: the id becomes text, while last_modified, rating and
        // category_id become numbers, and the TMDB id moves to tmdb_id. The placeholder before
        // category_id takes a whole field with its own comma, so a series without a TMDB id still
        // gives valid JSON.
        fmt::format_to(std::back_inserter(out),
                       R"({{"num":{},"name":"Série {}","series_id":{},"cover":"http://img.panel.test/s/{:010x}.jpg",)"
                       R"("plot":"{}","cast":"Acteur Un, Actrice Deux, Acteur Trois","director":"Réalisatrice {}",)"
                       R"("genre":"Drame / Thriller","releaseDate":"20{:02}-0{}-1{}","last_modified":{},)"
                       R"("rating":{},"rating_5based":4,"backdrop_path":["http://img.panel.test/b/{:08x}.jpg"],)"
                       R"("youtube_trailer":"","episode_run_time":"45",{}"category_id":{},"category_ids":[{}]}})",
                       i + 1, i, quirky(c, i) ? fmt::format("\"{}\"", id) : std::to_string(id), i * 2246822519u,
                       plot, i % 97, i % 24, 1 + i % 9, i % 10,
                       quirky(c, i) ? std::to_string(1600000000 + i) : fmt::format("\"{}\"", 1600000000 + i),
                       quirky(c, i) ? "8" : "\"8.1\"", i * 3266489917u,
                       tmdb ? (quirky(c, i) ? fmt::format("\"tmdb_id\":{},", 20000 + i)
                                            : fmt::format("\"tmdb\":\"{}\",", 20000 + i))
                            : std::string(),
                       quirky(c, i) ? std::to_string(cat) : fmt::format("\"{}\"", cat), cat);
    });
}

std::string generate_live_json(const PanelCatalog& c) {
    // Both arrays have five entries and share the index i % 5, so a prefix stays with its name:
    // items 2 and 7 are both [UK] Sky Sports [VIP], followed by their index.
    static const char* const kTags[] = {"|FR| ", "FR | ", "[UK] ", "", "DE: "};
    static const char* const kNames[] = {"TF1 HD", "France 2 (FHD)", "Sky Sports [VIP]", "Arte", "Das Erste"};
    return generate_list(c, c.live, 380, [&](std::string& out, std::size_t i, std::int64_t id, std::size_t cat) {
        fmt::format_to(std::back_inserter(out),
                       R"({{"num":{},"name":"{}{} {}","stream_type":"live","stream_id":{},)"
                       R"("stream_icon":{},"epg_channel_id":{},"added":"{}","is_adult":0,)"
                       R"("category_id":"{}","category_ids":[{}],"custom_sid":"","tv_archive":{},)"
                       R"("direct_source":"","tv_archive_duration":0}})",
                       i + 1, kTags[i % 5], kNames[i % 5], i, quirky(c, i) ? fmt::format("\"{}\"", id) : std::to_string(id),
                       quirky(c, i) ? "null" : fmt::format("\"http://logo.panel.test/{}.png\"", i),
                       quirky(c, i) ? "null" : fmt::format("\"ch{}.fr\"", i), 1600000000 + i, cat, cat, i % 2);
    });
}

std::string generate_categories_json(const PanelCatalog& c, std::string_view kind) {
    std::string out = "[";
    // Ids run from 1 to categories, the range generate_list hands out, so the category of an item
    // is found in this list unless categories is 0.
    for (std::size_t i = 0; i < c.categories; ++i) {
        if (i) out += ',';
        // Some panels number categories, others quote the numbers.
        fmt::format_to(std::back_inserter(out), R"({{"category_id":{},"category_name":"{} {}","parent_id":0}})",
                       i % 2 ? std::to_string(i + 1) : fmt::format("\"{}\"", i + 1), kind, i + 1);
    }
    return out + "]";
}

std::string as_object_form(const std::string& array_json) {
    // Re-cut the top-level elements of a generated array (no nested arrays of
    // objects there, so the split on depth is enough).
    std::string out = "{";
    // depth counts the brackets open inside the current element, so a comma at depth 0 separates
    // two elements. The scan starts at 1, past the opening bracket the input must begin with.
    int depth = 0;
    bool in_string = false;
    std::size_t index = 0, start = 1;
    for (std::size_t i = 1; i < array_json.size(); ++i) {
        char ch = array_json[i];
        if (in_string) {
            // The character after a backslash is stepped over, so an escaped quote does not end
            // the text.
            if (ch == '\\') ++i;
            else if (ch == '"') in_string = false;
            continue;
        }
        if (ch == '"') in_string = true;
        else if (ch == '{' || ch == '[') ++depth;
        else if (ch == '}' || ch == ']') {
            // This bracket closes the array. The last element has no comma after it and is written
            // here; for [] i equals start and the result is {}.
            if (depth == 0) {
                if (i > start) out += fmt::format("{}\"{}\":{}", index ? "," : "", index, array_json.substr(start, i - start));
                break;
            }
            --depth;
        } else if (ch == ',' && depth == 0) {
            out += fmt::format("{}\"{}\":{}", index ? "," : "", index, array_json.substr(start, i - start));
            ++index;
            start = i + 1;
        }
    }
    return out + "}";
}

// A percent sign counts as an escape only with two characters after it, so a trailing one is
// copied as it is. %26 becomes byte 0x26, the ampersand, and the loop skips its two digits.
std::string form_decode(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '+') out += ' ';
        else if (v[i] == '%' && i + 2 < v.size()) {
            out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += v[i];
        }
    }
    return out;
}

FakePanel::FakePanel(PanelCatalog catalog) : FakePanel(std::move(catalog), Options{}) {}

FakePanel::FakePanel(PanelCatalog catalog, Options options) : catalog_(std::move(catalog)), options_(std::move(options)) {
    // The bodies must be in place before the server starts, because answer() reads bodies_ without
    // the mutex.
    bodies_["get_vod_streams"] = generate_movies_json(catalog_);
    bodies_["get_series"] = generate_series_json(catalog_);
    bodies_["get_live_streams"] = generate_live_json(catalog_);
    bodies_["get_vod_categories"] = generate_categories_json(catalog_, "vod");
    bodies_["get_series_categories"] = generate_categories_json(catalog_, "series");
    bodies_["get_live_categories"] = generate_categories_json(catalog_, "live");
    FixtureHttpServer::Options server_options;
    server_options.tls = options_.tls;
    // The handler holds a bare this, so the panel must outlive the server's threads.
    server_ = std::make_unique<FixtureHttpServer>([this](const FixtureRequest& r) { return answer(r); },
                                                  server_options);
}

// Stopping joins the connection threads, so no answer() is still running when the maps and the
// mutex go away.
FakePanel::~FakePanel() { server_->stop(); }

std::string FakePanel::host() const { return server_->origin(); }

nlohmann::json FakePanel::account_args(const std::string& db_name, const std::string& host_suffix) const {
    return {{"host", host() + host_suffix}, {"username", options_.username}, {"password", options_.password},
            {"dbName", db_name}, {"dnsProvider", "system"}};
}

// Looks only at the generated bodies: a script or responder does not change the result, and an
// unknown action gives an empty text.
std::string FakePanel::body_for(const std::string& action) const {
    auto it = bodies_.find(action);
    return it == bodies_.end() ? std::string() : it->second;
}

void FakePanel::script(const std::string& action, std::vector<Reply> replies) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_[action] = std::move(replies);
    // The count restarts with the new script, or its first replies would be skipped.
    served_[action] = 0;
}

// answer() looks for a responder before a script, so once one is set, a later script() for the
// same action is not reached.
void FakePanel::respond(const std::string& action, FixtureHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    responders_[action] = std::move(handler);
}

void FakePanel::serve(std::string path, FixtureHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    paths_[std::move(path)] = std::move(handler);
}

// Filters the server's log, which also holds requests refused for wrong credentials. A request
// with no action matches only the empty filter.
std::vector<FixtureRequest> FakePanel::requests(const std::string& action) const {
    std::vector<FixtureRequest> out;
    for (auto& r : server_->requests())
        if (action.empty() || r.query_param("action") == action) out.push_back(r);
    return out;
}

Reply FakePanel::answer(const FixtureRequest& request) {
    if (request.path != "/player_api.php") {
        FixtureHandler other;
        {
            // The handler is copied under the lock and called after its release, so it may call
            // serve() or script() itself, and several can run at once.
            std::lock_guard<std::mutex> lock(mutex_);
            if (auto it = paths_.find(request.path); it != paths_.end()) other = it->second;
        }
        return other ? other(request) : Reply::text(404, "<html><body>Not Found</body></html>", "text/html");
    }
    const auto user = request.query_param("username");
    const auto pass = request.query_param("password");
    // The query values arrive percent-encoded and are decoded before the comparison; the default
    // password has characters a client must encode.
    if (!user || !pass || form_decode(*user) != options_.username || form_decode(*pass) != options_.password)
        return Reply::json(R"({"user_info":{"auth":0}})");
    const std::string action = request.query_param("action").value_or("");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A responder runs with the mutex held, so it must not call script(), respond(), serve()
        // or set_list() on this panel: that would lock the same mutex again.
        if (auto responder = responders_.find(action); responder != responders_.end())
            return responder->second(request);
        auto it = scripts_.find(action);
        if (it != scripts_.end() && !it->second.empty()) {
            std::size_t& n = served_[action];
            // With two replies, successive requests take 0, 1, 1 and so on. The reply is copied
            // out before the lock ends, since script() may replace the vector.
            const Reply& r = it->second[std::min(n, it->second.size() - 1)];
            ++n;
            return r;
        }
    }
    auto body = bodies_.find(action);
    if (body == bodies_.end()) return Reply::json(R"({"user_info":{"auth":1,"status":"Active"}})");
    return Reply::json(body->second);
}

}  // namespace zoq::test

namespace zoq::test {

void FakePanel::set_list(const std::string& action, std::string body, bool gzip) {
    // The list is compressed once, and copies of the handler share both texts by pointer.
    auto plain = std::make_shared<const std::string>(std::move(body));
    auto packed = gzip ? std::make_shared<const std::string>(gzip_bytes(*plain)) : nullptr;
    respond(action, [plain, packed](const FixtureRequest& request) {
        const auto accept = request.header("Accept-Encoding");
        if (packed && accept && accept->find("gzip") != std::string::npos) {
            Reply r = Reply::json(*packed);
            r.headers.emplace_back("Content-Encoding", "gzip");
            return r;
        }
        return Reply::json(*plain);
    });
}

std::string gzip_bytes(std::string_view body) { return gzip_member(std::string(body)); }

std::string list_version(const std::string& list_json, const std::function<bool(std::size_t, nlohmann::json&)>& edit,
                         const std::vector<nlohmann::json>& extra) {
    nlohmann::json items = nlohmann::json::parse(list_json);
    nlohmann::json out = nlohmann::json::array();
    std::size_t i = 0;
    for (auto& item : items) {
        // The position counts input items, dropped ones too: with the second of three dropped,
        // edit still sees 0, 1 and 2.
        if (edit(i++, item)) out.push_back(std::move(item));
    }
    for (const auto& e : extra) out.push_back(e);
    // nlohmann::json sorts object keys, so even an untouched item may come out with its fields in
    // another order.
    return out.dump();
}

}  // namespace zoq::test
