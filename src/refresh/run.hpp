// The catalogue refresh: refresh_catalog brings an existing catalogue in step
// with the panel's lists, list by list, behind guards that keep a good
// catalogue when the provider answers badly; abort_catalog_refresh
// (core/dispatcher.cpp, request_refresh_abort) stops it. This header holds the
// run (run.cpp): the list download, the run itself and the command table.
//
// Steps of a run, each with a header of its own: provider check (store.hpp,
// which also holds the types every step shares), then per list an apply on
// the blocking pool (title_list.hpp for films, series and live channels;
// categories.hpp for the three category lists, and the final step with the
// guide relink). Also the per-source copy (catalog_split.hpp). Log target
// "zoqplayer_lib::catalog_refresh".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "core/result.hpp"
#include "net/http_client.hpp"
#include "refresh/store.hpp"
#include "xtream/ingest_run.hpp"

namespace zoq::refresh {

namespace fs = std::filesystem;

// ---- download ----

class ListFeed;  // title_list.hpp

struct ListDownloadError {
    enum class Kind { RateLimited, Stopped, Failed } kind = Kind::Failed;
    std::optional<std::uint64_t> retry_after;
    RefreshStop reason = RefreshStop::Page;
    std::string text;
};
// `feed`, when given, is told of the bytes as they are written (checked for
// UTF-8 as they arrive), so that the list can be read behind them, and of the
// download's end, whatever it is.
Result<std::uint64_t, ListDownloadError> download_refresh_list(const net::HttpClient& client, const std::string& url,
                                                              const fs::path& file, std::uint64_t run_id,
                                                              ListFeed* feed = nullptr);
std::optional<std::uint64_t> parse_retry_after(std::optional<std::string_view> value);
std::string io_error_kind_text(int errno_value);

// ---- the run ----

struct RefreshArgs {
    std::uint64_t run_id = 0;
    xtream::PanelArgs panel;
    std::optional<std::vector<std::string>> lists;
    std::optional<std::string> mode;
};
Result<RefreshReport> run_catalog_refresh(core::App& app, const RefreshArgs& args);
std::vector<std::string> refresh_plan(const std::optional<std::vector<std::string>>& lists);

// refresh_catalog, copy_catalog_to_source.
const CommandTable& refresh_commands();

}  // namespace zoq::refresh
