// Custom URI schemes on WebKitGTK: the app's scheme answered synchronously
// from the asset table, the program's schemes answered asynchronously from
// any thread (the answer is posted to the main thread).
#include "shell/schemes.hpp"

#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/log.hpp"
#include "shell/navigation_filter.hpp"
#include "shell/runtime.hpp"
#include "shell/log_target.hpp"

namespace zoq::shell {
namespace {
WebKitWebContext* g_context = nullptr;

std::string text_body(std::string_view s) { return std::string(s); }

void finish(WebKitURISchemeRequest* request, SchemeResponse answer) {
    auto* body = new std::string(std::move(answer.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    if (!answer.content_type.empty()) webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    if (!answer.headers.empty()) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void on_app_request(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto url = parse_navigation_url(uri ? uri : "");
    const char* path = webkit_uri_scheme_request_get_path(request);
    char* decoded = g_uri_unescape_string(path ? path : "", nullptr);
    std::string p = decoded ? decoded : "";
    g_free(decoded);
    const AppContext& ctx = context();
    SchemeResponse answer = answer_app_request(*ctx.assets, ctx.csp, url ? url->host : "", p);
    // Every file the page loads comes through here (its fonts among them,
    // fetched by the engine only when text is drawn with them).
    LOG_DEBUG("[Shell] App file {} answered {}", p, answer.status);
    finish(request, std::move(answer));
}

void on_async_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto& handler = *static_cast<AsyncSchemeHandler*>(data);
    SchemeRequest req;
    if (const char* s = webkit_uri_scheme_request_get_uri(request)) req.uri = s;
    if (const char* s = webkit_uri_scheme_request_get_path(request)) req.path = s;
    if (const char* s = webkit_uri_scheme_request_get_http_method(request)) req.method = s;
    const char* scheme = webkit_uri_scheme_request_get_scheme(request);
    g_object_ref(request);
    // The request object belongs to the main thread: the answer is posted there.
    handler(req, [request, what = std::string(scheme ? scheme : "") + ":" + req.path](SchemeResponse answer) {
        post_to_main([request, what, answer = std::move(answer)]() mutable {
            // The path only: a query may carry a provider's address and its secrets.
            if (core::log::enabled(core::log::Level::Debug, kLogTarget)) {
                std::string headers = "Content-Type " + answer.content_type;
                for (const auto& [name, value] : answer.headers) headers += ", " + name + " " + value;
                LOG_DEBUG("[Shell] {} answered {} ({})", what, answer.status, headers);
            }
            finish(request, std::move(answer));
            g_object_unref(request);
        });
    });
}

void register_scheme(WebKitSecurityManager* security, const std::string& name) {
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
}

// Without a GPU render node the GL that WebKit composites with is Mesa's
// software one, and Skia's GPU painting then only compiles its shaders and
// rasterises on the processor the slow way: the web view's first frame after
// the window maps came seconds late (the window black meanwhile). Skia paints
// on the processor instead; the layers are still composited with GL, so the
// page keeps drawing over the video layer. A choice made in the environment
// is left alone.
void paint_on_cpu_without_gpu() {
    constexpr const char* kCpuPainting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
    if (std::getenv(kCpuPainting)) return;
    if (has_gpu_render_node()) return;
    g_setenv(kCpuPainting, "1", FALSE);
    LOG_INFO("[Shell] No GPU render node: the web view paints on the CPU");
}

}  // namespace

bool has_gpu_render_node() {
    std::error_code ec;
    for (const auto& node : std::filesystem::directory_iterator("/dev/dri", ec))
        if (node.path().filename().string().rfind("renderD", 0) == 0) return true;
    return false;
}

SchemeResponse answer_app_request(const AssetTable& assets, std::string_view csp, std::string_view host,
                                  std::string_view path) {
    if (host != kAppHost) return {404, "text/plain", {}, text_body("not found")};
    const EmbeddedAsset* asset = resolve_asset(assets, path);
    if (!asset) return {404, "text/plain", {}, text_body("not found")};
    auto bytes = asset_bytes(*asset);
    if (!bytes) {
        LOG_ERROR("[Shell] {}", bytes.error());
        return {500, "text/plain", {}, text_body("embedded file unreadable")};
    }
    SchemeResponse out{200, std::string(content_type_for(asset->path)), {}, std::move(*bytes)};
    if (is_html_path(asset->path)) out.headers.emplace_back("Content-Security-Policy", std::string(csp));
    return out;
}

void init_web_context(std::vector<UriScheme> schemes) {
    paint_on_cpu_without_gpu();
    // Page data (local storage, IndexedDB) is kept with the application's
    // data; caches go to the local (cache) folder. Each run with its own XDG
    // folders gets its own web view data.
    auto data_dir = core::app_config_dir();
    auto cache_dir = core::app_local_data_dir();
    WebKitWebsiteDataManager* manager = nullptr;
    if (data_dir && cache_dir) {
        std::string data = (*data_dir / "webview").string();
        std::string cache = (*cache_dir / "webview").string();
        manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                  cache.c_str(), nullptr);
    } else {
        LOG_WARN("[Shell] No data folder for the web view; its data is not kept");
        manager = webkit_website_data_manager_new_ephemeral();
    }
    g_context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(g_context);
    register_scheme(security, std::string(kAppScheme));
    webkit_web_context_register_uri_scheme(g_context, std::string(kAppScheme).c_str(), on_app_request, nullptr, nullptr);
    for (auto& s : schemes) {
        register_scheme(security, s.name);
        auto* handler = new AsyncSchemeHandler(std::move(s.handler));
        webkit_web_context_register_uri_scheme(
            g_context, s.name.c_str(), on_async_request, handler,
            [](gpointer p) { delete static_cast<AsyncSchemeHandler*>(p); });
    }
}

WebKitWebContext* web_context() { return g_context; }

}  // namespace zoq::shell
