// The command bridge between the page and the back end. Commands: a WebKit
// script message handler with reply ("zoq"), reached only through the
// shell's bridge object `__ZOQ_IPC__`, which a user script defines in the
// top frame before the page's scripts run. Events: emitted from any thread,
// queued in order and delivered on the main thread to the page's listeners.
#pragma once

#include <string>
#include <string_view>

#include "shell/shell.hpp"

typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _JSCContext JSCContext;
typedef struct _JSCValue JSCValue;
typedef struct _GBytes GBytes;

namespace zoq::shell {

struct ShellWindow;

// The bridge object's script, carrying the view's secret.
std::string bridge_script(std::string_view token);

// Registers the message handler and the page scripts (bridge first, then the
// plug-ins' in order) on a window's content manager.
void attach_bridge(ShellWindow& window, WebKitUserContentManager* content);

// Whether a bridge message counts as a call from the top frame of the app's
// own origin: it carries the view's secret (only the top frame's bridge
// object has it) and the view shows a document of the app's origin.
bool is_local_call(std::string_view message_token, std::string_view view_token, std::string_view view_uri);

// The page's value for a reply's JSON text: a string built from its bytes
// (ASCII text gives an 8-bit string, the size of the text).
JSCValue* reply_value(JSCContext* context, GBytes* text);

// Queues an event for every listening page. Any thread; order is kept.
void emit_event(std::string_view event, const Json& payload);

// "event": listen and unlisten.
Plugin event_plugin();

}  // namespace zoq::shell
