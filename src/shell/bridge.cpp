// The command bridge and the event queue. Calls the shell's command handler
// (capability check, plug-in routing, dispatcher) and posts replies and
// events to the main thread, the only one that touches WebKit.
#include "shell/bridge.hpp"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>

#include "core/log.hpp"
#include "core/mapped_file.hpp"
#include "shell/navigation_filter.hpp"
#include "shell/window.hpp"
#include "shell/runtime.hpp"
#include "shell/log_target.hpp"

namespace zoq::shell {
namespace {
// Calls enter at on_message, which either serves the next part of a held reply or builds an
// invocation for handle_command. The invocation carries a responder that encodes the answer on
// whichever thread gives it and posts finish_reply to the main thread. There a short text goes out
// whole, while a long one is stored in the window's held_replies and fetched by further messages.
// Events take the other direction: emit_event fills a locked queue and deliver_events turns it
// into one script per window, using the listeners that listen and unlisten maintain. Windows are
// looked up again by label at each step, since one may close while a reply is pending.
constexpr const char* kHandlerName = "zoq";

// The shell's bridge object. It keeps the view's secret in its closure, so
// a frame of another origin (which cannot reach this object) cannot forge a
// call. Replies travel as JSON text; errors as plain text.
constexpr std::string_view kBridgeScript = R"js((() => {
  "use strict";
  if (window.__ZOQ_IPC__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zoq;
  if (!channel) return;
  const token = "@TOKEN@";
  const handlers = new Map();
  let nextHandler = 1;
  const asText = (err) => (err instanceof Error ? err.message : String(err));
  function invoke(cmd, args) {
    let message;
    try {
      message = JSON.stringify({ token, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (err) {
      return Promise.reject(asText(err));
    }
    return channel.postMessage(message).then(
      (reply) => (typeof reply === "string" ? JSON.parse(reply) : isHeld(reply) ? readParts(reply) : null),
      (err) => { throw asText(err); });
  }
  // A large reply comes as {held}: its text is read part by part, each
  // part ([more, spine, value], see the shell's ReplyParts) parsed and
  // joined while the next two are on their way. `more` counts the parts
  // that follow (2: two or more), so no part past the last is asked for.
  const isHeld = (reply) => reply !== null && typeof reply === "object" && typeof reply.held === "string";
  async function readParts({ held }) {
    const ask = (index) => channel.postMessage(JSON.stringify({ token, held, index }));
    let value;
    const pending = [ask(0)];
    let asked = 1;
    for (let index = 0; ; index++) {
      const part = await pending.shift();
      if (typeof part !== "string") throw "invalid reply part";
      const more = part.charCodeAt(1) - 48;  // "[0," "[1," "[2,"
      while (asked <= index + more) pending.push(ask(asked++));
      const parsed = JSON.parse(part);
      if (!Array.isArray(parsed) || (parsed.length !== 3 && parsed.length !== 4)) throw "invalid reply part";
      const [, spine, piece, codes] = parsed;
      if (codes !== undefined) decode(piece, codes);
      value = spine === null ? piece : joinPart(value, piece, spine);
      if (!(more > 0)) return value;
    }
  }
  // Puts back the strings of a part's coded arrays: each [path, texts]
  // names an array of indices into texts (null stays null).
  function decode(piece, codes) {
    if (!Array.isArray(codes)) throw "invalid reply part";
    for (const [path, texts] of codes) {
      let a = piece;
      for (const key of path) a = a !== null && typeof a === "object" ? a[key] : undefined;
      if (!Array.isArray(a) || !Array.isArray(texts)) throw "invalid reply part";
      for (let i = 0; i < a.length; i++) {
        const k = a[i];
        if (k !== null && typeof texts[k] !== "string") throw "invalid reply part";
        a[i] = k === null ? null : texts[k];
      }
    }
  }
  const put = (into, key, v) => {
    if (key === "__proto__") Object.defineProperty(into, key, { value: v, writable: true, enumerable: true, configurable: true });
    else into[key] = v;
  };
  // Adds b's members to a where they stand, but the one continued down the
  // spine (key: an object's key, null for an array's first element).
  const addMembers = (a, b, key) => {
    if (Array.isArray(a)) for (let i = key === null ? 1 : 0; i < b.length; i++) a.push(b[i]);
    else for (const k of Object.keys(b)) if (k !== key) put(a, k, b[k]);
  };
  // Down the spine each container's first member continues the current one
  // of the reply read so far (an object's member named by the spine, an
  // array's last element); every other member is added where it stands.
  function joinPart(into, piece, spine) {
    let a = into, b = piece;
    for (const key of spine) {
      const next = key === null ? a[a.length - 1] : a[key];
      addMembers(a, b, key);
      a = next;
      b = key === null ? b[0] : b[key];
    }
    addMembers(a, b, undefined);
    return into;
  }
  function addHandler(fn) {
    const id = nextHandler++;
    handlers.set(id, fn);
    return id;
  }
  function removeHandler(id) { handlers.delete(id); }
  function deliver(batch) {
    for (const [event, payload, targets] of batch) {
      for (const [id, handlerId] of targets) {
        const fn = handlers.get(handlerId);
        if (!fn) continue;
        try { fn({ event, id, payload }); } catch (err) { console.error("[Bridge] a listener of " + event + " failed:", err); }
      }
    }
  }
  Object.defineProperty(window, "__ZOQ_IPC__", {
    value: Object.freeze({ invoke, addHandler, removeHandler, deliver }),
    enumerable: false, configurable: false, writable: false,
  });
})();
)js";

// ---- replies ----

struct PendingReply {
    // This reference and the one on the context are taken in responder and dropped in
    // finish_reply.
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::string window;  // the calling window's label
    // Set by the first answer, from whichever thread it comes; later answers stop there.
    std::atomic<bool> answered{false};
};

// Serves both as the limit above which a reply is held and as the size given to ReplyParts. It
// cannot become 0, because the setter replaces 0 with the default.
std::atomic<std::size_t> g_part_bytes{kReplyPartBytes};

// Keeps a large reply's text in the window for the page to read in parts and
// answers with {held}. Takes the text; false (text kept) if the window is
// gone.
bool hold_reply(const PendingReply& p, GBytes* text) {
    ShellWindow* w = find_window(p.window);
    if (!w) return false;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(text, &size));
    std::string id = random_token();
    // The entry takes over the caller's reference to the text. The parts are built on a view of
    // that same memory, so text and parts are stored, and later erased, together. The final 0 is
    // the first index answer_part will accept.
    w->held_replies[id] = HeldReply{std::shared_ptr<GBytes>(text, g_bytes_unref),
                                    std::make_unique<ReplyParts>(std::string_view(data, size), reply_part_bytes()), 0};
    // This goes out as an object, not a string, which is how the page's isHeld tells it from an
    // ordinary reply.
    const std::string head = Json{{"held", id}}.dump();
    JSCValue* value = jsc_value_new_from_json(p.context, head.c_str());
    webkit_script_message_reply_return_value(p.reply, value);
    g_object_unref(value);
    return true;
}

// Hands the reply to WebKit and releases its text (taken).
void finish_reply(PendingReply& p, bool ok, GBytes* text, const std::string& error) {
    if (ok) {
        // A text of exactly the part size still goes out whole. If hold_reply returns false the
        // text is still owned here and return_reply_text releases it, so it is given up exactly
        // once on either path.
        if (g_bytes_get_size(text) <= reply_part_bytes() || !hold_reply(p, text))
            return_reply_text(p.reply, p.context, text);
    } else {
        webkit_script_message_reply_return_error_message(p.reply, error.c_str());
    }
    // These balance the references taken in responder and come last because both branches above
    // still use the reply or its context.
    webkit_script_message_reply_unref(p.reply);
    g_object_unref(p.context);
}

// Bytes owned by a GBytes without a copy.
template <class Owner>
GBytes* owned_bytes(Owner owner) {
    // The owner is moved to the heap before data() is taken: a short std::string keeps its
    // characters inside the object, so a pointer taken before the move would point into the old
    // one.
    auto* held = new Owner(std::move(owner));
    return g_bytes_new_with_free_func(held->data(), held->size(), [](gpointer p) { delete static_cast<Owner*>(p); },
                                      held);
}

bool is_ascii(const std::uint8_t* p, std::size_t size) {
    // Collects the bits of all bytes eight at a time; one byte of 0x80 or more leaves a top bit
    // set in the result. memcpy allows any alignment. With 11 bytes, one word is read here and the
    // last 3 are merged into the lowest byte, which the mask also covers. Empty input counts as
    // ASCII.
    std::uint64_t high = 0;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        high |= w;
    }
    for (; i < size; ++i) high |= p[i];
    return (high & 0x8080808080808080ULL) == 0;
}

// JSON text with its non-ASCII characters escaped. Outside strings JSON is
// ASCII, so escaping the UTF-8 sequences where they stand keeps it valid.
std::string escape_non_ascii(const std::uint8_t* p, std::size_t size) {
    std::string out;
    out.reserve(size + size / 8);
    // Start of the ASCII stretch not yet copied. For the bytes 22 C3 A9 22 the first quote is
    // copied at i = 1, C3 A9 is replaced by its escape, run becomes 3, and the closing quote is
    // copied after the loop.
    std::size_t run = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (p[i] < 0x80) continue;
        out.append(reinterpret_cast<const char*>(p + run), i - run);
        // Bytes of the form 10xxxxxx continue a character, so the whole sequence is gathered and
        // escaped as one.
        std::size_t end = i + 1;
        while (end < size && (p[end] & 0xC0) == 0x80) ++end;
        std::string literal;
        core::append_ascii_json_string(literal, std::string_view(reinterpret_cast<const char*>(p + i), end - i));
        out.append(literal, 1, literal.size() - 2);  // without its quotes
        run = end;
        // The loop's own increment then lands on end, the first byte not yet looked at.
        i = end - 1;
    }
    out.append(reinterpret_cast<const char*>(p + run), size - run);
    return out;
}

// The reply's JSON text, pure ASCII. A pre-encoded reply's bytes are moved,
// not copied, and rewritten only if an encoder left UTF-8 in them.
GBytes* reply_bytes(Json& value) {
    // The true argument escapes everything beyond ASCII, and the replace handler substitutes
    // invalid UTF-8 where dump would otherwise throw.
    if (!value.is_binary()) return owned_bytes(value.dump(-1, ' ', true, Json::error_handler_t::replace));
    std::vector<std::uint8_t> bytes = std::move(value.get_binary());
    if (is_ascii(bytes.data(), bytes.size())) return owned_bytes(std::move(bytes));
    std::string text = escape_non_ascii(bytes.data(), bytes.size());
    // Swapping with an empty vector frees the buffer; clear() would keep its capacity allocated.
    std::vector<std::uint8_t>().swap(bytes);
    return owned_bytes(std::move(text));
}

std::function<void(Reply)> responder(WebKitScriptMessageReply* reply, JSCContext* context, std::string window) {
    // std::function needs a copyable callable, and the atomic makes PendingReply uncopyable.
    // Behind a shared pointer, every copy of the responder shares one answered flag and one set of
    // references.
    auto pending = std::make_shared<PendingReply>();
    // The extra references keep the reply and its context valid after on_message has returned, as
    // a command may answer later.
    pending->reply = webkit_script_message_reply_ref(reply);
    pending->context = JSC_CONTEXT(g_object_ref(context));
    pending->window = std::move(window);
    return [pending](Reply r) {
        // The exchange lets one caller through even if two threads answer at once. A second pass
        // would post finish_reply again and drop the references twice.
        if (pending->answered.exchange(true)) return;
        bool ok = r.ok();
        // Encoded on the answering thread; the main thread only hands it over.
        // Pure ASCII keeps both processes' copies compact 8-bit strings: a
        // 100 MB reply with accented names crosses in half the time.
        GBytes* text = ok ? reply_bytes(r.value()) : nullptr;
        std::string error = ok ? std::string() : r.error();
        // The text crosses as a raw pointer, and finish_reply is what releases it, so the posted
        // task has to run exactly once.
        post_to_main([pending, ok, text, error = std::move(error)] { finish_reply(*pending, ok, text, error); });
    };
}

bool is_local_message(const ShellWindow& w, const Json& message) {
    // The message is const, and operator[] on a const object needs an existing key, hence contains
    // first. A missing or non-string token becomes an empty view, which is_local_call refuses.
    const Json* token = message.contains("token") ? &message["token"] : nullptr;
    const char* uri = webkit_web_view_get_uri(w.view);
    return is_local_call(token && token->is_string() ? token->get_ref<const std::string&>() : std::string_view{},
                         w.token, uri ? uri : "");
}

// Gives the pages of a held text that its parts have read, [from, to), back
// to the system: the parts read it forwards, once, and the text itself was
// released only after the last part, so the back end held the whole reply
// beside the parts' strings until then. Whole 2 MiB units only (the reply's
// buffer asks for huge pages), so that none is split.
void release_read_text(GBytes* text, std::size_t from, std::size_t to) {
    core::give_back_read(g_bytes_get_data(text, nullptr), from, to, 2u << 20);
}

// The next part of a held reply, asked for by the page's bridge object with
// {token, held, index}. Parts are read in order, once; the text is released
// after the last.
void answer_part(ShellWindow& w, const Json& message, WebKitScriptMessageReply* reply, JSCContext* context) {
    const Json& id = message["held"];
    // A message that is not local gets end() just as an unknown id does, so both receive the same
    // error.
    auto it = id.is_string() && is_local_message(w, message) ? w.held_replies.find(id.get_ref<const std::string&>())
                                                              : w.held_replies.end();
    const Json* index = message.contains("index") ? &message["index"] : nullptr;
    // The index must equal next_part: after parts 0 and 1 only 2 is accepted. A repeated or
    // skipped index is refused and leaves the held reply as it was. The page may have several
    // requests under way, but it sends them in rising order.
    if (it == w.held_replies.end() || !index || !index->is_number_unsigned() ||
        index->get<std::uint64_t>() != it->second.next_part) {
        webkit_script_message_reply_return_error_message(reply, "invalid reply part");
        return;
    }
    HeldReply& held = it->second;
    // Taken before next(), which advances the count; the two values bound the stretch this part
    // has read.
    const std::size_t read_before = held.parts->read_bytes();
    std::string part = held.parts->next();
    ++held.next_part;
    release_read_text(held.text.get(), read_before, held.parts->read_bytes());
    // Erasing destroys the text and leaves the reference held dangling, so it comes after the
    // pages are given back. The part is a string of its own and can still be sent.
    if (held.parts->done()) w.held_replies.erase(it);
    return_reply_text(reply, context, owned_bytes(std::move(part)));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    // The signal carries a copy of the label, not a window pointer, so a message arriving after
    // the window is gone finds null here and gets an error.
    ShellWindow* w = find_window(static_cast<const char*>(data));
    if (!w || !jsc_value_is_string(value)) {
        webkit_script_message_reply_return_error_message(reply, "invalid bridge message");
        return TRUE;
    }
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const char* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // With exceptions off, malformed text yields a discarded value instead of throwing through
    // WebKit's C callback. The parsed value owns its strings, so the bytes can be released right
    // after.
    Json message = Json::parse(text, text + size, nullptr, false);
    g_bytes_unref(bytes);
    // Tested before "cmd", so a message holding both keys is treated as a request for a part.
    if (!message.is_discarded() && message.is_object() && message.contains("held")) {
        answer_part(*w, message, reply, jsc_value_get_context(value));
        return TRUE;
    }
    if (message.is_discarded() || !message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
        webkit_script_message_reply_return_error_message(reply, "invalid bridge message");
        return TRUE;
    }
    // The verdict on the message's origin is not acted on here; it travels with the window's label
    // to handle_command.
    backend::CallSite site{w->label, is_local_message(*w, message)};
    core::Invocation inv;
    inv.name = message["cmd"].get<std::string>();
    if (message.contains("args")) inv.args = std::move(message["args"]);
    inv.app = &shell_app();
    inv.webview = w->handle;
    inv.respond = responder(reply, jsc_value_get_context(value), w->label);
    handle_command(std::move(inv), site);
    return TRUE;
}

// ---- events ----

struct EventQueue {
    // Guards both items and scheduled, which have to change together.
    std::mutex mutex;
    std::deque<std::pair<std::string, std::string>> items;  // name, payload JSON
    // True from the emit that posts a delivery task until a delivery takes the queue.
    bool scheduled = false;
};
EventQueue& events() {
    // Never destroyed, so a thread that emits while the program's static objects are being torn
    // down still finds a valid queue.
    static auto* q = new EventQueue;
    return *q;
}

void deliver_events() {
    std::deque<std::pair<std::string, std::string>> batch;
    {
        std::lock_guard<std::mutex> lock(events().mutex);
        // Only the swap happens under the lock, so emitters do not wait while scripts are built.
        // Clearing the flag in the same section means an event queued from now on posts its own
        // task. A task that runs after an early delivery may find nothing and then evaluates no
        // script.
        batch.swap(events().items);
        events().scheduled = false;
    }
    for (ShellWindow* w : all_windows()) {
        std::string script;
        for (const auto& [name, payload] : batch) {
            std::string targets;
            for (const auto& [id, l] : w->listeners)
                if (l.event == name) targets += fmt::format("{}[{},{}]", targets.empty() ? "" : ",", id, l.handler);
            // An event nobody in this window listens to is dropped for it, not kept for a later
            // listener.
            if (targets.empty()) continue;
            // Builds the triples that the page's deliver unpacks. Event "tick" with payload 5,
            // heard by listener 3 with handler 7, becomes ["tick",5,[[3,7]]]. The payload is
            // already JSON text and is pasted in as it stands.
            script += fmt::format("{}[{},{},[{}]]", script.empty() ? "" : ",", Json(name).dump(), payload, targets);
        }
        if (script.empty()) continue;
        // The guard makes the script do nothing in a document without the bridge object. All of a
        // window's events go in one script, which keeps their order.
        script = "window.__ZOQ_IPC__&&window.__ZOQ_IPC__.deliver([" + script + "]);";
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }
}

// Event names the page may subscribe to: letters, digits and - / : _.
bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    // The cast matters because isalnum is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
    return true;
}

ShellWindow* calling_window(const Call& call) {
    return call.webview ? find_window(call.webview->window_label()) : nullptr;
}

Reply listen(Call& call) {
    std::string event = call.text("event");
    if (!valid_event_name(event)) return fail("invalid event name: " + event);
    // Without a target this is a null value and passes. The conditional yields a temporary, which
    // the reference keeps alive to the end of the function.
    const Json& target = call.args.contains("target") ? call.args["target"] : Json();
    if (!target.is_null()) {
        std::string kind = target.is_object() && target.contains("kind") && target["kind"].is_string()
                               ? target["kind"].get<std::string>()
                               : "";
        // Only the target's form is checked; the listener stored below records the event name and
        // handler.
        if (kind != "Any" && !(kind == "AnyLabel" && target.contains("label") && target["label"].is_string()))
            return fail("invalid event target");
    }
    ShellWindow* w = calling_window(call);
    if (!w) return fail("no calling window");
    // Ids are unique within a window. This one goes back to the page as the eventId for unlisten,
    // while the handler number comes from the page, whose own map turns it into a function.
    std::uint64_t id = w->next_event_id++;
    w->listeners[id] = EventListener{event, call.u64("handler")};
    return Json(id);
}

Reply unlisten(Call& call) {
    if (ShellWindow* w = calling_window(call)) {
        auto it = w->listeners.find(call.u64("eventId"));
        // Both id and event name must match. Anything else is ignored and still answered with
        // null, so unlistening twice does no harm.
        if (it != w->listeners.end() && it->second.event == call.text("event")) w->listeners.erase(it);
    }
    return Json(nullptr);
}

}  // namespace

JSCValue* reply_value(JSCContext* context, GBytes* text) {
    return jsc_value_new_string_from_bytes(context, text);
}

std::size_t set_reply_part_bytes_for_tests(std::size_t bytes) {
    return g_part_bytes.exchange(bytes ? bytes : kReplyPartBytes);
}
std::size_t reply_part_bytes() { return g_part_bytes.load(); }

void return_reply_text(WebKitScriptMessageReply* reply, JSCContext* context, GBytes* text) {
    JSCValue* value = reply_value(context, text);
    g_bytes_unref(text);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

std::string bridge_script(std::string_view token) {
    std::string script(kBridgeScript);
    // 7 is the length of the placeholder, and only its first occurrence is replaced. The token
    // lands unescaped inside a JavaScript string literal, so it must contain no quote, backslash
    // or line break.
    script.replace(script.find("@TOKEN@"), 7, token);
    return script;
}

bool is_local_call(std::string_view message_token, std::string_view view_token, std::string_view view_uri) {
    // The empty check comes first because a message without a token arrives here as an empty one,
    // which would equal an unset view token.
    if (view_token.empty() || message_token != view_token) return false;
    // The secret alone does not suffice: the address the view shows now must also parse and belong
    // to the app's origin.
    auto url = parse_navigation_url(view_uri);
    return url && is_app_origin(*url);
}

void attach_bridge(ShellWindow& window, WebKitUserContentManager* content) {
    char* label = g_strdup(window.label.c_str());
    // The name after "::" must match kHandlerName and the messageHandlers entry that kBridgeScript
    // reads. The label copy belongs to the connection, and the notifier frees it when that ends.
    g_signal_connect_data(content, "script-message-with-reply-received::zoq", G_CALLBACK(on_message), label,
                          [](gpointer p, GClosure*) { g_free(p); }, GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);

    // The bridge script goes first, so the plug-ins' scripts can already find the bridge object
    // when they run.
    std::vector<std::string> scripts = {bridge_script(window.token)};
    for (const auto& s : plugin_page_scripts()) scripts.push_back(s);
    for (const auto& s : scripts) {
        WebKitUserScript* script =
            webkit_user_script_new(s.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
}

void emit_event(std::string_view event, const Json& payload) {
    // Encoded before the lock is taken, so a large payload does not hold up other emitters.
    std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    bool schedule = false;
    {
        std::lock_guard<std::mutex> lock(events().mutex);
        events().items.emplace_back(std::string(event), std::move(text));
        // Three emits before the main loop turns post one task: the first finds the flag clear and
        // sets it, the other two only append.
        if (!events().scheduled) schedule = events().scheduled = true;
    }
    // One delivery task drains the whole queue in order; it runs at default
    // priority so that continuous redraws do not starve it.
    if (schedule) post_to_main(deliver_events);
}

void deliver_queued_events() { deliver_events(); }

Plugin event_plugin() {
    Plugin p;
    p.name = "event";
    // The argument names and types listed here must agree with what listen and unlisten read from
    // the call.
    p.commands = {
        {"listen", {{"event", ArgType::Text}, {"handler", ArgType::U64}}, listen},
        {"unlisten", {{"event", ArgType::Text}, {"eventId", ArgType::U64}}, unlisten},
    };
    return p;
}

}  // namespace zoq::shell
