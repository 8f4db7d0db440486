// Builds the application context from the build's constants, the generated
// asset tables and the compiled-in capability. Decodes the default window
// icon with gdk-pixbuf.
#include "shell/app_context.hpp"
#include "settings/update_check.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <utility>

#include "core/app.hpp"
#include "shell/navigation_filter.hpp"
#include "backend/capability.hpp"

namespace zoq::shell {
namespace {

// Domain of the hosted account service, whose realtime websockets the page opens.
constexpr std::string_view kHostedServiceDomain = "supabase.co";

// The policy: eleven directives in this order. The page's origin is the app's
// custom scheme, which 'self' covers; it is also named in connect-src as the
// counterpart of the asset origin. The bridge is a script message handler,
// not a network request, so no IPC origin is listed.
struct Directive {
    std::string_view name;
    std::string sources;
};
std::vector<Directive> policy() {
    return {
        {"default-src", "'self'"},
        {"script-src", "'self'"},
        {"style-src", "'self' 'unsafe-inline'"},
        {"font-src", "'self'"},
        {"img-src", "'self' http: https: data: blob: zoqposter:"},
        {"connect-src", "'self' " + std::string(kAppOrigin) + " http: https: wss://*." +
                            std::string(kHostedServiceDomain)},
        {"media-src", "'self' blob: http: https:"},
        {"object-src", "'none'"},
        {"frame-src", "'none'"},
        {"base-uri", "'self'"},
        {"form-action", "'none'"},
    };
}

constexpr const char* kBundleIcons[] = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                        "icons/icon.icns", "icons/icon.ico"};

Result<WindowIcon> decode_window_icon() {
    const EmbeddedAsset* png = find_asset(embedded_icons(), "/32x32.png");
    if (!png) return fail("the 32x32 bundle icon is not embedded");
    auto bytes = asset_bytes(*png);
    if (!bytes) return bytes.err();
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return fail("no PNG loader");
    GError* error = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), &error) &&
              gdk_pixbuf_loader_close(loader, &error);
    if (!ok) {
        std::string why = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        g_object_unref(loader);
        return fail("cannot decode the window icon: " + why);
    }
    GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader);
    WindowIcon icon;
    icon.width = gdk_pixbuf_get_width(pix);
    icon.height = gdk_pixbuf_get_height(pix);
    bool rgba8 = gdk_pixbuf_get_has_alpha(pix) && gdk_pixbuf_get_n_channels(pix) == 4 &&
                 gdk_pixbuf_get_bits_per_sample(pix) == 8;
    if (rgba8) {
        const guchar* px = gdk_pixbuf_read_pixels(pix);
        int stride = gdk_pixbuf_get_rowstride(pix);
        for (int y = 0; y < icon.height; ++y)
            icon.rgba.insert(icon.rgba.end(), px + y * stride, px + y * stride + icon.width * 4);
    }
    g_object_unref(loader);
    if (!rgba8 || icon.width != 32 || icon.height != 32) return fail("the window icon is not 32x32 RGBA");
    return icon;
}

}  // namespace

std::string content_security_policy(const std::vector<std::string>& script_digests) {
    std::string out;
    for (const Directive& d : policy()) {
        if (!out.empty()) out += "; ";
        out += d.name;
        out += ' ';
        out += d.sources;
        // style-src gets no digest or nonce: either would make the browser
        // ignore 'unsafe-inline' and refuse the page's inline styles.
        if (d.name == "script-src")
            for (const auto& digest : script_digests) out += " 'sha256-" + digest + "'";
    }
    return out;
}

Result<AppContext> generate_context() {
    AppContext ctx;
    ctx.product_name = std::string(core::kProductName);
    ctx.version = std::string(core::kVersion);
    ctx.identifier = std::string(core::kAppIdentifier);

    ctx.package.name = ctx.product_name;
    ctx.package.version = ctx.version;
    if (std::sscanf(ctx.version.c_str(), "%d.%d.%d", &ctx.package.version_major, &ctx.package.version_minor,
                    &ctx.package.version_patch) != 3)
        return fail("the version " + ctx.version + " is not a semantic version");
    ctx.package.authors = "Zoq Player";
    ctx.package.description = "Zoq Player — IPTV Player with embedded MPV";
    ctx.package.package_name = "zoqplayer";

    settings::UpdaterConfig updater = settings::updater_config();
    ctx.updater.endpoints = updater.endpoints;
    ctx.updater.pubkey = updater.pubkey;
    ctx.updater.install_mode = "passive";
    for (const char* icon : kBundleIcons) ctx.bundle_icons.emplace_back(icon);

    auto icon = decode_window_icon();
    if (!icon) return icon.err();
    ctx.window_icon = std::move(*icon);

    ctx.assets = &embedded_assets();
    if (!find_asset(*ctx.assets, "/index.html")) return fail("the page document /index.html is not embedded");
    std::vector<std::string> digests;
    for (std::size_t i = 0; i < ctx.assets->count; ++i)
        if (ctx.assets->items[i].script) digests.emplace_back(ctx.assets->items[i].sha256);
    ctx.csp = content_security_policy(digests);

    // Resolving the capability here makes a malformed one a start-up failure
    // rather than a fault at the first command.
    ctx.granted_commands = backend::capability::granted_count();
    return ctx;
}

}  // namespace zoq::shell
