// The command bridge between the page and the back end. Commands: a WebKit
// script message handler with reply ("zoq"), reached only through the
// shell's bridge object `__ZOQ_IPC__`, which a user script defines in the
// top frame before the page's scripts run. Events: emitted from any thread,
// queued in order and delivered on the main thread to the page's listeners.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "shell/types.hpp"

typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _JSCContext JSCContext;
typedef struct _JSCValue JSCValue;
typedef struct _GBytes GBytes;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;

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

// Answers a script message with a reply's JSON text (taken, and released as
// soon as the page's string holds a copy). WebKit serialises the value for
// the page at once. The string is made in the message's own context, where
// it stays until that context's next collection: a JavaScript context (and
// virtual machine) of its own for each large text, dropped right after,
// kept less resident, but WebKit's allocator stopped the program inside
// the reply ("deallocation did fail") in 6 of 17 rounds of a 300,000-title
// login and resume (bench/README.md, bench_session).
void return_reply_text(WebKitScriptMessageReply* reply, JSCContext* context, GBytes* text);
// A reply text longer than this is held and read by the page in parts of
// about this size (cut at the next comma, see ReplyParts): each of WebKit's
// copies on the way (the string, its serialised form, the message buffers)
// is then one part, not the whole text. The fewer bytes on their way, the
// lower both processes' peaks: for a 100 MB reply the web process grew by
// 3.4-4.0x the reply with 1 MiB parts against 3.9-4.3x with 4 MiB parts (the
// back end 1.2-1.3x against 1.4-1.6x), in the same time; at 512 KiB
// the transfer was slower (bench/README.md, bench_bridge).
inline constexpr std::size_t kReplyPartBytes = 1u << 20;
// The part size in use: kReplyPartBytes, or what a test set. Returns the
// previous size; 0 restores the default.
std::size_t set_reply_part_bytes_for_tests(std::size_t bytes);
std::size_t reply_part_bytes();

// Queues an event for every listening page. Any thread; order is kept.
void emit_event(std::string_view event, const Json& payload);
// Main thread: delivers the events queued so far now, in order, rather than
// at the delivery task's turn (for an emitter already on the main loop, so
// its events do not wait for the loop's next turn, possibly behind a paint).
void deliver_queued_events();

// "event": listen and unlisten.
Plugin event_plugin();

}  // namespace zoq::shell
