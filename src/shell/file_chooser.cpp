// The shell's file chooser. WebKit hands over only the MIME types of an
// input's accept list (its ".m3u"-style extensions stay in the page), and its
// own dialog sets them as an unnamed filter that the dialog does not list.
// The shell's dialog lists a named filter of the accepted files, in force
// when it opens, with the name patterns of the accepted types (so that a
// playlist is shown even where the system's MIME database does not know the
// type), then a filter of every file.
//
// The dialog is freed on a later turn of the main loop, never in its own
// response handler: the click or key press that closed it is still being
// delivered when the response is emitted, and a dialog destroyed under it
// leaves GTK delivering the rest of that event to an unrealised widget
// ("gtk_widget_event: assertion 'WIDGET_REALIZED_FOR_EVENT (widget, event)'
// failed").
#include "shell/file_chooser.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>

#include "core/log.hpp"
#include "shell/log_target.hpp"

namespace zoq::shell {
namespace {
// The accepted types the chooser knows the file names of.
struct FileKind {
    std::string_view mime_type;
    std::string_view label;
    std::array<std::string_view, 2> patterns;
};
constexpr FileKind kFileKinds[] = {
    {"audio/x-mpegurl", "M3U", {"*.m3u", "*.m3u8"}},
    {"application/vnd.apple.mpegurl", "M3U", {"*.m3u", "*.m3u8"}},
};

void add_once(std::vector<std::string>& list, std::string_view item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.emplace_back(item);
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

struct Pending {
    WebKitFileChooserRequest* request;  // one reference, dropped when answered
};

void on_response(GtkNativeDialog* dialog, int response, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        std::vector<const char*> paths;
        for (GSList* it = files; it; it = it->next) paths.push_back(static_cast<const char*>(it->data));
        paths.push_back(nullptr);
        webkit_file_chooser_request_select_files(pending->request, paths.data());
        g_slist_free_full(files, g_free);
    } else {
        webkit_file_chooser_request_cancel(pending->request);
    }
    g_object_unref(pending->request);
    delete pending;
    g_signal_handlers_disconnect_by_func(dialog, reinterpret_cast<gpointer>(on_response), data);
    g_idle_add(
        [](gpointer d) -> gboolean {
            g_object_unref(d);
            return G_SOURCE_REMOVE;
        },
        dialog);
}

gboolean on_run_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer) {
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWindow* parent = gtk_widget_is_toplevel(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
    const bool multiple = webkit_file_chooser_request_get_select_multiple(request);
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(multiple ? "Select Files" : "Select File", parent,
                                                               GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
    gtk_file_chooser_set_select_multiple(chooser, multiple);

    std::vector<std::string> types;
    if (const gchar* const* accepted = webkit_file_chooser_request_get_mime_types(request))
        for (const gchar* const* t = accepted; *t; ++t) types.emplace_back(*t);
    if (!types.empty()) {
        AcceptFilter accepted = accept_filter(types);
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, accepted.name.c_str());
        for (const auto& p : accepted.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
        for (const auto& t : accepted.mime_types) gtk_file_filter_add_mime_type(filter, t.c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // the chooser takes the floating reference
        GtkFileFilter* all = gtk_file_filter_new();
        gtk_file_filter_set_name(all, "All files");
        gtk_file_filter_add_pattern(all, "*");
        gtk_file_chooser_add_filter(chooser, all);
        gtk_file_chooser_set_filter(chooser, filter);
    }
    if (const gchar* const* selected = webkit_file_chooser_request_get_selected_files(request); selected && *selected)
        gtk_file_chooser_select_filename(chooser, selected[0]);

    g_signal_connect(dialog, "response", G_CALLBACK(on_response),
                     new Pending{static_cast<WebKitFileChooserRequest*>(g_object_ref(request))});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    LOG_DEBUG("[Window] File chooser opened ({} accepted types)", types.size());
    return TRUE;
}

}  // namespace

AcceptFilter accept_filter(const std::vector<std::string>& mime_types) {
    AcceptFilter out;
    std::vector<std::string> labels, unnamed;
    for (const auto& type : mime_types) {
        add_once(out.mime_types, type);
        auto kind = std::find_if(std::begin(kFileKinds), std::end(kFileKinds),
                                 [&](const FileKind& k) { return k.mime_type == type; });
        if (kind == std::end(kFileKinds)) {
            add_once(unnamed, type);
            continue;
        }
        add_once(labels, kind->label);
        for (std::string_view p : kind->patterns) add_once(out.patterns, p);
    }
    std::vector<std::string> shown = out.patterns;
    shown.insert(shown.end(), unnamed.begin(), unnamed.end());
    out.name = (labels.empty() ? std::string("Files") : joined(labels)) + " (" + joined(shown) + ")";
    return out;
}

void attach_file_chooser(WebKitWebView* view) {
    g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_run_file_chooser), nullptr);
}

}  // namespace zoq::shell
