// The page API, installed by a module that WebKit loads into each web process.
//
// window.__VO__ exists in the top frame of every page and nowhere else. Its
// calls leave the page through a native function of this module, which sends
// them to the view as user messages; nothing a page can read or replace
// (prototypes, JSON, Function, message handlers) carries a call's authority,
// and a frame of another origin cannot reach the object at all (the browser's
// own same-origin rule). Each main-frame document gets a number of this
// module's own, which travels with its calls: the view answers only for the
// document still committed, and an answer that comes back after the document
// was replaced is dropped here. A document that comes back from the
// back-forward cache (WebKit clears no window object for it) gets a new
// number, so it is answered again, and what it asked before it left is not.
// In every frame's document the module also tells the view when a trusted
// release or key of the user's is dispatched there: the view counts a
// gesture of the user's from that moment.
//
// The messages (names and parameter types are shared with linux_window.cpp):
//   "vo-document" (t)         a new main-frame document and its number
//   "vo-gesture" (u)          a release or touch's end (0) or a key (1) of the
//                             user's reached a document of the page
//   from the view, "vo-event" (tay): an event for the main-frame document of
//                             that number, by its name; then
//                  "vo-event-payload" (ay): its payload's JSON text
//   "vo-call" (tsaybay)       document, its address, the command as bytes,
//                             whether the arguments could be written as JSON,
//                             and that JSON text
//   replies "vo-ok" (ay)      the answer as JSON text
//           "vo-error" (ay)   the error text, every byte of it
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Beyond this the view refuses the arguments anyway; one byte past it is
// enough for it to say so, so no more than that crosses.
constexpr gsize kArgsCap = gsize{16} * 1024 * 1024 + 1;

// The view's bound on a command name, in bytes, and its text for a name past
// it (the same bytes as the view's, which refuses such a name too).
constexpr gsize kMaxCommandBytes = 256;
constexpr char kCommandNameTooLong[] = "command name longer than 256 bytes";

constexpr const char* kDocumentKey = "vo-document-number";
constexpr const char* kMainFrameKey = "vo-main-frame";

bool g_api = true;

// The page API over the native `invoke(command, args) -> Promise`, and the
// native `restored()` for a document back from the back-forward cache. It runs
// before any script of the document and keeps the built-ins it needs, so what
// the page later replaces does not change how it works. Objects it builds
// itself have no prototype: a page's Object.prototype.toJSON cannot rewrite them.
constexpr const char* kApiScript = R"JS((function (native, restored) {
'use strict';
var create = Object.create, keys = Object.keys, define = Object.defineProperty,
    apply = Reflect.apply, then = Promise.prototype.then, S = String, parse = JSON.parse, later = setTimeout,
    persisted = Object.getOwnPropertyDescriptor(PageTransitionEvent.prototype, 'persisted').get;
// WebKit's own showing of a cached document, first of all listeners: on the
// window, where the event is dispatched, capture listeners run before the
// others, and of those this one is the first.
addEventListener('pageshow', function (e) { if (e.isTrusted && apply(persisted, e, [])) restored(); }, true);
var nghe = create(null);
function invoke(lenh, doiSo) { return native(lenh, doiSo); }
function record(a, b, c, d, e, f) {
  var o = create(null);
  o[a] = b;
  if (c !== undefined) o[c] = d;
  if (e !== undefined) o[e] = f;
  return o;
}
function listen(suKien, xuLy) {
  var ten = S(suKien);
  return apply(then, invoke('vo:event|listen', record('event', ten)), [function (id) {
    (nghe[ten] || (nghe[ten] = create(null)))[id] = xuLy;
    return function () {
      if (nghe[ten]) delete nghe[ten][id];
      return invoke('vo:event|unlisten', record('event', ten, 'eventId', id));
    };
  }]);
}
function nhan(suKien, duLieu) {
  var ds = nghe[suKien];
  if (!ds) return;
  var giaTri = parse(duLieu), ids = keys(ds);
  for (var i = 0; i < ids.length; i++) {
    let xuLy = ds[ids[i]];
    if (typeof xuLy !== 'function') continue;
    try { xuLy({event: suKien, id: +ids[i], payload: giaTri}); } catch (e) { later(function () { throw e; }); }
  }
}
function payload(d) { return d === undefined ? null : d; }
// The API's own members can be neither replaced nor removed; the object stays
// open so that the global page scripts after this one (the plug-in
// facilities' page bindings) can attach theirs, each as fixed as these.
var api = {}, own = {
  invoke: invoke,
  listen: listen,
  emit: function (suKien, duLieu) {
    return invoke('vo:event|emit', record('event', S(suKien), 'payload', payload(duLieu)));
  },
  emitTo: function (dich, suKien, duLieu) {
    return invoke('vo:event|emit_to', record('target', S(dich), 'event', S(suKien), 'payload', payload(duLieu)));
  },
  __nhan: nhan
}, names = keys(own);
for (var i = 0; i < names.length; i++)
  define(api, names[i], {value: own[names[i]], configurable: false, enumerable: true, writable: false});
define(window, '__VO__', {value: api, configurable: false, enumerable: false, writable: false});
}))JS";

// In every frame's document, before any script of it: the user's releases,
// touch ends and keys as the page dispatches them, first of all listeners
// (capturing on the window, where every event of the document starts). The
// view counts one only when the user's input in the view awaits it; a page's
// own events are not trusted and tell nothing.
constexpr const char* kGestureScript = R"JS((function (tell) {
'use strict';
addEventListener('mouseup', function (e) { if (e.isTrusted) tell(0); }, true);
addEventListener('touchend', function (e) { if (e.isTrusted) tell(0); }, true);
addEventListener('keydown', function (e) { if (e.isTrusted) tell(1); }, true);
}))JS";

guint64 document_of(WebKitWebPage* page) {
    auto* number = static_cast<guint64*>(g_object_get_data(G_OBJECT(page), kDocumentKey));
    return number ? *number : 0;
}

guint64 next_document(WebKitWebPage* page) {
    auto* number = static_cast<guint64*>(g_object_get_data(G_OBJECT(page), kDocumentKey));
    if (!number) {
        // Numbers start at a random point, so a page of another web process
        // (WebKit swaps processes between sites) never repeats a live one.
        number = new guint64(static_cast<guint64>(g_random_int()) << 20);
        g_object_set_data_full(G_OBJECT(page), kDocumentKey, number,
                               [](gpointer p) { delete static_cast<guint64*>(p); });
    }
    return ++*number;
}

// One document's native functions: its page (weakly) and the document's
// number, which a return from the cache renews.
struct Source {
    Source(WebKitWebPage* of, guint64 number) : document(number) { g_weak_ref_init(&page, of); }
    ~Source() { g_weak_ref_clear(&page); }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    GWeakRef page;
    guint64 document;
};

// Each native function holds the document's Source.
using SharedSource = std::shared_ptr<Source>;

void free_source(gpointer data) { delete static_cast<SharedSource*>(data); }

void announce(WebKitWebPage* page, guint64 document) {
    webkit_web_page_send_message_to_view(page, webkit_user_message_new("vo-document", g_variant_new("(t)", document)),
                                         nullptr, nullptr, nullptr);
}

// A call waiting for the view's answer.
struct Pending {
    GWeakRef page;
    guint64 document;
    JSCValue* resolve = nullptr;
    JSCValue* reject = nullptr;
};

void free_pending(Pending* pending) {
    g_weak_ref_clear(&pending->page);
    g_clear_object(&pending->resolve);
    g_clear_object(&pending->reject);
    delete pending;
}

void settle(JSCValue* function, JSCValue* value) {
    JSCValue* ignored = jsc_value_function_call(function, JSC_TYPE_VALUE, value, G_TYPE_NONE);
    g_clear_object(&ignored);
    // An exception in what the page chained on its promise is the page's.
    jsc_context_clear_exception(jsc_value_get_context(function));
}

void reject_with_text(Pending* pending, const char* text, gsize size) {
    JSCContext* context = jsc_value_get_context(pending->reject);
    GBytes* bytes = g_bytes_new(text, size);
    JSCValue* message = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
    settle(pending->reject, message);
    g_object_unref(message);
}

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    auto* page = WEBKIT_WEB_PAGE(source);
    GError* error = nullptr;
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(page, result, &error);
    // The document that asked is gone: its answer reaches nobody.
    auto* alive = static_cast<WebKitWebPage*>(g_weak_ref_get(&pending->page));
    const bool current = alive && document_of(alive) == pending->document;
    g_clear_object(&alive);
    if (current) {
        GVariant* parameters = reply ? webkit_user_message_get_parameters(reply) : nullptr;
        const char* name = reply ? webkit_user_message_get_name(reply) : nullptr;
        gsize size = 0;
        const char* bytes = nullptr;
        if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ay)"))) {
            GVariant* array = g_variant_get_child_value(parameters, 0);
            bytes = static_cast<const char*>(g_variant_get_fixed_array(array, &size, 1));
            if (name && std::strcmp(name, "vo-ok") == 0) {
                // nlohmann's text has no raw NUL, but the view's bytes are checked anyway.
                gchar* text = g_strndup(bytes, size);
                JSCContext* context = jsc_value_get_context(pending->resolve);
                JSCValue* value = std::strlen(text) == size ? jsc_value_new_from_json(context, text) : nullptr;
                jsc_context_clear_exception(context);
                if (value) {
                    settle(pending->resolve, value);
                    g_object_unref(value);
                } else {
                    static const char bad[] = "invalid answer";
                    reject_with_text(pending, bad, sizeof bad - 1);
                }
                g_free(text);
            } else {
                reject_with_text(pending, bytes ? bytes : "", bytes ? size : 0);
            }
            g_variant_unref(array);
        } else {
            const char* text = error ? error->message : "invalid answer";
            reject_with_text(pending, text, std::strlen(text));
        }
    }
    g_clear_error(&error);
    g_clear_object(&reply);
    free_pending(pending);
}

struct Executor {
    JSCValue* resolve = nullptr;
    JSCValue* reject = nullptr;
};

void keep_settlers(JSCValue* resolve, JSCValue* reject, gpointer data) {
    auto* executor = static_cast<Executor*>(data);
    executor->resolve = JSC_VALUE(g_object_ref(resolve));
    executor->reject = JSC_VALUE(g_object_ref(reject));
}

// invoke(command, args): always a promise; every outcome settles it or, when
// the document is gone before the answer, leaves it for the collector.
JSCValue* native_invoke(JSCValue* command, JSCValue* args, gpointer data) noexcept {
    Source* source = static_cast<SharedSource*>(data)->get();
    JSCContext* context = jsc_value_get_context(command);
    Executor executor;
    JSCValue* promise = jsc_value_new_promise(context, keep_settlers, &executor);
    if (!promise || !executor.resolve || !executor.reject) {
        g_clear_object(&executor.resolve);
        g_clear_object(&executor.reject);
        return promise ? promise : jsc_value_new_undefined(context);
    }
    auto* pending = new (std::nothrow) Pending;
    if (!pending) {
        g_clear_object(&executor.resolve);
        g_clear_object(&executor.reject);
        return promise;
    }
    g_weak_ref_init(&pending->page, nullptr);
    pending->document = source->document;
    pending->resolve = executor.resolve;
    pending->reject = executor.reject;

    auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&source->page));
    if (!page || document_of(page) != source->document) {
        static const char gone[] = "the calling document has been replaced";
        reject_with_text(pending, gone, sizeof gone - 1);
        free_pending(pending);
        g_clear_object(&page);
        return promise;
    }
    g_weak_ref_set(&pending->page, page);

    // A name longer than the view takes goes no further, and no copy of it is
    // made when it is a string: its length in UTF-16 units is at most its
    // length in UTF-8 bytes. (A string's length is its own, not the page's.)
    bool too_long = false;
    if (jsc_value_is_string(command)) {
        JSCValue* length = jsc_value_object_get_property(command, "length");
        too_long = !length || !jsc_value_is_number(length) || jsc_value_to_double(length) > kMaxCommandBytes;
        g_clear_object(&length);
        jsc_context_clear_exception(context);
    }
    // Otherwise the command exactly as the page gave it (a NUL included).
    GBytes* name = too_long ? nullptr : jsc_value_to_string_as_bytes(command);
    if (jsc_context_get_exception(context)) {
        jsc_context_clear_exception(context);
        g_clear_pointer(&name, g_bytes_unref);
    }
    if (!name) name = g_bytes_new(nullptr, 0);
    if (too_long || g_bytes_get_size(name) > kMaxCommandBytes) {
        reject_with_text(pending, kCommandNameTooLong, sizeof kCommandNameTooLong - 1);
        free_pending(pending);
        g_bytes_unref(name);
        g_object_unref(page);
        return promise;
    }
    // The arguments written by JavaScriptCore's own serialiser, not a
    // page-visible function.
    char* json = nullptr;
    if (jsc_value_is_undefined(args) || jsc_value_is_null(args)) {
        json = g_strdup("{}");
    } else {
        json = jsc_value_to_json(args, 0);  // fails on cycles, BigInt, stack exhaustion, a throwing toJSON
        jsc_context_clear_exception(context);
    }
    const gsize json_size = json ? std::min(std::strlen(json), kArgsCap) : 0;

    gsize name_size = 0;
    const void* name_bytes = g_bytes_get_data(name, &name_size);
    const char* address = webkit_web_page_get_uri(page);
    GVariant* parameters = g_variant_new(
        "(ts@ayb@ay)", source->document, address && g_utf8_validate(address, -1, nullptr) ? address : "",
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, name_bytes ? name_bytes : "", name_size, 1), json != nullptr,
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, json ? json : "", json_size, 1));
    g_free(json);
    g_bytes_unref(name);
    webkit_web_page_send_message_to_view(page, webkit_user_message_new("vo-call", parameters), nullptr, on_answer,
                                         pending);
    g_object_unref(page);
    return promise;
}

// restored(): the document back from the cache is the main frame's again,
// under a new number. Only WebKit's own pageshow of a cached document calls
// it (a page's own events are not trusted), and that document is the one the
// main frame shows now: the API lives in main-frame documents alone.
void native_restored(gpointer data) noexcept {
    Source* source = static_cast<SharedSource*>(data)->get();
    auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&source->page));
    if (!page) return;
    source->document = next_document(page);
    announce(page, source->document);
    g_object_unref(page);
}

// tell(kind): the view hears that a trusted release (0) or key (1) reached a
// document of the page.
void native_tell(guint kind, gpointer data) noexcept {
    auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(static_cast<GWeakRef*>(data)));
    if (!page) return;
    webkit_web_page_send_message_to_view(page, webkit_user_message_new("vo-gesture", g_variant_new("(u)", kind)),
                                         nullptr, nullptr, nullptr);
    g_object_unref(page);
}

void free_weak_ref(gpointer data) {
    auto* weak = static_cast<GWeakRef*>(data);
    g_weak_ref_clear(weak);
    delete weak;
}

void watch_gestures(JSCContext* context, WebKitWebPage* page) {
    auto* weak = new GWeakRef;
    g_weak_ref_init(weak, page);
    JSCValue* tell = jsc_value_new_function(context, nullptr, G_CALLBACK(native_tell), weak, free_weak_ref,
                                            G_TYPE_NONE, 1, G_TYPE_UINT);
    JSCValue* install = jsc_context_evaluate(context, kGestureScript, -1);
    if (tell && install && jsc_value_is_function(install)) {
        JSCValue* ignored = jsc_value_function_call(install, JSC_TYPE_VALUE, tell, G_TYPE_NONE);
        g_clear_object(&ignored);
    }
    if (JSCException* exception = jsc_context_get_exception(context))
        g_warning("gesture watch not installed: %s", jsc_exception_get_message(exception));
    jsc_context_clear_exception(context);
    g_clear_object(&install);
    g_clear_object(&tell);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) noexcept {
    if (JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world)) {
        watch_gestures(context, page);
        g_object_unref(context);
    }
    if (!webkit_frame_is_main_frame(frame)) return;
    // Where the view's events go: the page's main frame, weakly.
    auto* weak = new GWeakRef;
    g_weak_ref_init(weak, frame);
    g_object_set_data_full(G_OBJECT(page), kMainFrameKey, weak, free_weak_ref);
    const guint64 document = next_document(page);
    announce(page, document);
    if (!g_api) return;

    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    if (!context) return;
    const auto source = std::make_shared<Source>(page, document);
    JSCValue* native = jsc_value_new_function(context, nullptr, G_CALLBACK(native_invoke), new SharedSource(source),
                                              free_source, JSC_TYPE_VALUE, 2, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
    JSCValue* restored = jsc_value_new_function(context, nullptr, G_CALLBACK(native_restored),
                                                new SharedSource(source), free_source, G_TYPE_NONE, 0);
    JSCValue* install = jsc_context_evaluate(context, kApiScript, -1);
    if (native && restored && install && jsc_value_is_function(install)) {
        JSCValue* ignored =
            jsc_value_function_call(install, JSC_TYPE_VALUE, native, JSC_TYPE_VALUE, restored, G_TYPE_NONE);
        g_clear_object(&ignored);
    }
    if (JSCException* exception = jsc_context_get_exception(context))
        g_warning("page API not installed: %s", jsc_exception_get_message(exception));
    jsc_context_clear_exception(context);
    g_clear_object(&install);
    g_clear_object(&restored);
    g_clear_object(&native);
    g_object_unref(context);
}

JSCValue* string_of(JSCContext* context, GVariant* bytes) {
    GBytes* data = g_variant_get_data_as_bytes(bytes);
    JSCValue* text = jsc_value_new_string_from_bytes(context, data);
    g_bytes_unref(data);
    return text;
}

// An event the view sends to the main frame's document, handed to the page
// API's dispatcher (window.__VO__.__nhan, or without the API whatever the
// page put there) as two strings: the event's name and its payload's JSON
// text, which the dispatcher parses. Nothing of them is run as code.
void dispatch_event(WebKitWebPage* page, GVariant* event, GVariant* payload) {
    auto* weak = static_cast<GWeakRef*>(g_object_get_data(G_OBJECT(page), kMainFrameKey));
    auto* frame = weak ? static_cast<WebKitFrame*>(g_weak_ref_get(weak)) : nullptr;
    if (!frame) return;
    JSCContext* context = webkit_frame_get_js_context(frame);
    g_object_unref(frame);
    if (!context) return;
    JSCValue* global = jsc_context_get_global_object(context);
    JSCValue* api = jsc_value_object_get_property(global, "__VO__");
    JSCValue* receive = api && jsc_value_is_object(api) ? jsc_value_object_get_property(api, "__nhan") : nullptr;
    if (receive && jsc_value_is_function(receive)) {
        JSCValue* name = string_of(context, event);
        JSCValue* text = string_of(context, payload);
        JSCValue* ignored = jsc_value_function_call(receive, JSC_TYPE_VALUE, name, JSC_TYPE_VALUE, text, G_TYPE_NONE);
        g_clear_object(&ignored);
        g_object_unref(text);
        g_object_unref(name);
    }
    // What a listener threw is the page's.
    jsc_context_clear_exception(context);
    g_clear_object(&receive);
    g_clear_object(&api);
    g_object_unref(global);
    g_object_unref(context);
}

// The event whose payload comes next from the view.
struct ComingEvent {
    guint64 document = 0;
    GVariant* name = nullptr;
    ~ComingEvent() { g_clear_pointer(&name, g_variant_unref); }
};

constexpr const char* kComingEventKey = "vo-coming-event";

gboolean on_view_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) noexcept {
    const char* name = webkit_user_message_get_name(message);
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (name && std::strcmp(name, "vo-event") == 0) {
        auto* coming = new (std::nothrow) ComingEvent;
        if (coming && parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(tay)")))
            g_variant_get(parameters, "(t@ay)", &coming->document, &coming->name);
        g_object_set_data_full(G_OBJECT(page), kComingEventKey, coming,
                               [](gpointer p) { delete static_cast<ComingEvent*>(p); });
        return TRUE;
    }
    if (name && std::strcmp(name, "vo-event-payload") == 0) {
        auto* coming = static_cast<ComingEvent*>(g_object_steal_data(G_OBJECT(page), kComingEventKey));
        // Only the document the view judged may hear it, not one that has
        // replaced it since.
        if (coming && coming->name && coming->document != 0 && coming->document == document_of(page) && parameters &&
            g_variant_is_of_type(parameters, G_VARIANT_TYPE_BYTESTRING))
            dispatch_event(page, coming->name, parameters);
        delete coming;
        return TRUE;
    }
    return FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) noexcept {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_view_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* user_data) {
    auto* data = const_cast<GVariant*>(user_data);
    if (data && g_variant_is_of_type(data, G_VARIANT_TYPE_BOOLEAN)) g_api = g_variant_get_boolean(data) != FALSE;
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                     nullptr);
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
