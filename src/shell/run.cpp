// The program's entry `run`: installs logging, builds the desktop shell with
// its plug-ins in order, the poster scheme, the managed state, the start-up
// hook and the command handler, builds the application context on its own
// thread, and runs the event loop. setup_app opens the window "main";
// on_run_event closes the databases on the final exit event.
#include <pthread.h>

#include <exception>
#include <optional>

#include "shell/run.hpp"
#include "core/app.hpp"
#include "backend/capability.hpp"
#include "core/dispatcher.hpp"
#include "core/log.hpp"
#include "backend/startup.hpp"
#include "posters/cache.hpp"
#include "shell/navigation_filter.hpp"
#include "shell/plugins.hpp"
#include "shell/schemes.hpp"
#include "shell/builder.hpp"
#include "shell/runtime.hpp"
#include "shell/window.hpp"
#include "settings/webview_tuning.hpp"

namespace zoq::shell {
namespace {
constexpr std::string_view kLogTarget = "zoqplayer_lib";

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// The "zoqposter" scheme: cached thumbnails, read on the blocking pool; the
// shell posts the answer to the main thread.
void poster_uri_request(const shell::SchemeRequest& request, shell::SchemeResponder respond) {
    static const core::App no_events(nullptr);
    posters::handle_poster_uri_request(no_events, request.uri,
                                       [respond = std::move(respond)](posters::PosterResponse answer) {
                                           std::string cache_control(answer.cache_control());
                                           respond({answer.status,
                                                    answer.content_type,
                                                    {{"Cache-Control", std::move(cache_control)}},
                                                    std::move(answer.body)});
                                       });
}

struct ContextResult {
    std::optional<Result<shell::AppContext>> result;
    std::string failure;
};

void* context_thread(void* data) {
    auto* out = static_cast<ContextResult*>(data);
    try {
        out->result = create_context();
    } catch (const std::exception& e) {
        out->failure = e.what();
    } catch (...) {
        out->failure = "unknown failure";
    }
    return nullptr;
}

// Builds the context on a thread with an 8 MiB stack and waits for it.
shell::AppContext build_context() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStackBytes);
    ContextResult out;
    pthread_t thread;
    if (pthread_create(&thread, &attr, context_thread, &out) != 0) shell::fatal("unable to create thread with 8MiB stack");
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    if (out.result && !*out.result) out.failure = out.result->error();
    if (!out.failure.empty())
        shell::fatal("The generated application context failed during its creation: " + out.failure);
    shell::AppContext ctx = std::move(out.result->value());
    LOG_INFO("[App] Application context ready ({} page files, {} commands granted)", ctx.assets->count,
             ctx.granted_commands);
    return ctx;
}

}  // namespace

// The application context of the shell.
Result<shell::AppContext> create_context() { return shell::generate_context(); }

// The program's own plug-in: no set-up work and no command on this platform,
// so the shell answers any call to it as an unknown command.
shell::Plugin mobile_plugin_init() {
    shell::Plugin plugin;
    plugin.name = "zoq-android";
    return plugin;
}

Status setup_app(core::App& app) {
    // 1-5: folders, settings, leftovers, sweep, poster service.
    auto settings = backend::run_startup_work(app);
    if (!settings) return settings.err();

    // 6: the window "main".
    if (!settings->hardware_acceleration) LOG_INFO("[App] WebView2 GPU acceleration DISABLED (--disable-gpu)");
    shell::WindowConfig main;
    main.label = "main";
    main.url = std::string(kAppPageUrl);
    main.title = std::string(core::kProductName);
    main.width = 1280;
    main.height = 800;
    main.resizable = true;
    main.visible = false;  // the page shows it when its first screen is ready
    main.transparent = true;
    main.decorations = true;
    main.hardware_acceleration = settings->hardware_acceleration;
    main.navigation_handler = navigation_filter;
    ZOQ_TRY(shell::create_window(main));

    shell::ShellWindow* main_window = shell::find_window("main");
    std::shared_ptr<core::WebView> main_view = main_window ? main_window->handle : nullptr;
    // 7. Memory purge task of the web view.
    settings::start_memory_auto_purge(main_view);
    // 8. One-shot clean-up of orphaned players: nothing to do here.
    //    The players run inside this process (libmpv), so none can outlive a
    //    crashed run and there is no leftover player process to look for.
    // 9. Opaque start-up background of the web view.
    settings::apply_startup_background(main_view);
    return {};
}

void on_run_event(core::App& app, shell::RunEvent event) {
    if (event != shell::RunEvent::Exit) return;
    LOG_INFO("[App] Exit: closing every database");
    backend::close_databases_at_exit(app);
    LOG_INFO("[App] Databases closed");
}

[[noreturn]] void run() {
    core::log::init_logging();                                                  // 1
    shell::Builder builder;                                               // 2
    builder.plugin(shell::process_plugin())                               // 3
        .plugin(shell::os_plugin())
        .plugin(shell::opener_plugin())                                   // 4
        .plugin(mobile_plugin_init())                                     // 5
        .plugin(shell::updater_plugin(settings::update_version_comparator))          // 6
        .plugin(shell::player_controller_plugin());
    builder.register_asynchronous_uri_scheme(std::string(shell::kPosterScheme), poster_uri_request);  // 7
    backend::install_managed_state(builder.app());
    // The shell checks the capability and routes plug-in commands before the
    // dispatcher invoke_handler sees a call (shell_invoke).
    builder.setup(setup_app).invoke_handler(backend::invoke_from_page);
    shell::AppContext context = build_context();                          // 8
    builder.build(std::move(context)).run(on_run_event);                  // 9, 10
}

}  // namespace zoq::shell
