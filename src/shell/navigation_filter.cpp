// The navigation filter: the shell asks it before every navigation of the
// window "main". URLs are split with libcurl's URL API.
#include "shell/navigation_filter.hpp"

#include <curl/curl.h>

#include <memory>

#include "core/log.hpp"

namespace zoq::shell {
namespace {
constexpr std::string_view kLogTarget = "zoqplayer_lib::navigation";

bool is_scheme_char(char c, bool first) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string get_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(u, part, &text, flags) != CURLUE_OK || !text) return {};
    std::string out = text;
    curl_free(text);
    return out;
}

}  // namespace

Result<NavigationUrl> parse_navigation_url(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail("not an absolute URL");
    NavigationUrl out;
    for (std::size_t i = 0; i < colon; ++i) {
        char c = url[i];
        if (!is_scheme_char(c, i == 0)) return fail("not an absolute URL");
        out.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    // A URL without "//" after its scheme (about:blank, mailto:x) has no host.
    if (url.substr(colon + 1, 2) != "//") return out;

    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return fail("out of memory");
    std::string text(url);
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return fail("malformed URL");
    out.host = get_part(u.get(), CURLUPART_HOST);
    // CURLU_NO_DEFAULT_PORT drops a port equal to the scheme's default (":80"
    // on http), as a WHATWG parser does.
    std::string port = get_part(u.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
    if (!port.empty()) out.port = static_cast<unsigned>(std::stoul(port));
    return out;
}

bool is_app_origin(const NavigationUrl& url) {
    return url.scheme == kAppScheme && url.host == kAppHost && !url.port;
}

bool navigation_filter(const NavigationUrl& url) {
    if (is_app_origin(url)) return true;
    LOG_WARN("[Navigation] Refused in the app window: {}://{}", url.scheme, url.host);
    return false;
}

}  // namespace zoq::shell
