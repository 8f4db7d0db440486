// The web context every web view of the shell shares: its data folders, the
// app's own scheme serving the embedded page, and the program's asynchronous
// schemes ("zoqposter").
#pragma once

#include <string_view>
#include <vector>

#include "shell/assets.hpp"
#include "shell/types.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace zoq::shell {

inline constexpr std::string_view kPosterScheme = "zoqposter";

// Creates the web context (main thread, once) and registers the schemes:
// all of them secure and CORS-enabled, so that the page on the app's scheme
// may load from them.
void init_web_context(std::vector<UriScheme> schemes);
WebKitWebContext* web_context();

// How the app's scheme answers a request for path on its host: the file
// chosen by the asset lookup rules, with the content-security policy on
// HTML documents; 404 for another host.
SchemeResponse answer_app_request(const AssetTable& assets, std::string_view csp, std::string_view host,
                                  std::string_view path);

// Whether the machine has a GPU render node; without one every GL context
// is Mesa's software one.
bool has_gpu_render_node();

}  // namespace zoq::shell
