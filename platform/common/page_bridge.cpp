/*
 * Carries calls from pages to the host. call takes parsed arguments and call_text takes raw JSON
 * text, and both refuse an over-long command name and any command the configured grant check does
 * not allow before anything else runs. dispatch sends names starting with "vo:" to host_operation,
 * which serves the app, event, window and path families itself, and sends every other name to the
 * application's command handler. For the two emit operations the payload stays the text the page
 * sent and travels as a PayloadText, so it is never parsed or written again. The script builders
 * wrap an event name and its payload JSON into a call that runs in the page.
 */
#include "platform/page_bridge.hpp"

#include "platform/json_text.hpp"
#include "platform/url.hpp"

#include <filesystem>
#include <memory>

namespace host {

namespace {

constexpr const char* kHostVersion = "1.0.0";

// Invalid UTF-8 is replaced rather than thrown on, so any bytes at all give a quoted ASCII string
// that can be spliced into script text.
std::string json_literal(std::string_view text) {
    // ASCII-only JSON: a valid JavaScript string literal as well.
    return Json(std::string(text)).dump(-1, ' ', true, Json::error_handler_t::replace);
}

// A missing key and a key of another type give different errors, so the message says which of the
// two happened.
Result<std::string> text_arg(const Json& args, const char* key, const std::string& command) {
    auto it = args.find(key);
    if (it == args.end()) return std::unexpected(argument_missing(command, key));
    if (!it->is_string())
        return std::unexpected(argument_refused(command, key, json_type_mismatch(*it, Json::value_t::string)));
    return it->get<std::string>();
}

template <class T>
CommandResult from(Result<T> r) {
    if (!r) return std::unexpected(r.error());
    return Json(*r);
}

// A Status carries no value, so success answers JSON null.
CommandResult from(Status r) {
    if (!r) return std::unexpected(r.error());
    return Json();
}

// The operations that hand an event's payload on to pages: a page's payload
// goes on as the text it came as.
bool passes_payload_on(std::string_view command) {
    // These are exact whole-name matches, so only these two names take the text path in call_text.
    return command == "vo:event|emit" || command == "vo:event|emit_to";
}

// A key's string token (valid) as the text it stands for.
std::string key_text(std::string_view token) {
    // The token still has its quotes, so one byte comes off each end; without a backslash the body
    // is the key as it stands, and no parse is needed: the token "abc", quotes included, gives
    // abc.
    const std::string_view body = token.substr(1, token.size() - 2);
    if (body.find('\\') == std::string_view::npos) return std::string(body);
    // With an escape present, the token is parsed as a JSON string, so escapes decode exactly as
    // parse_json decodes them.
    return parse_json(token).get<std::string>();
}

// Arguments whose payload goes on as text: the other members as values, read
// as parse_json reads them (a repeated key's last value, in its first place),
// and the text of the payload member that parse_json would keep, the last one
// whose key reads "payload"; the whole text judged on the way. A text that is
// not an object has no members, as dispatch reads any.
struct ArgsAndPayload {
    // Starts as an empty object, so a text whose only member is the payload still gives object
    // arguments.
    Json args = Json::object();
    // Points into the scanned text, so it is usable only while that text lives.
    std::optional<std::string_view> payload;
};

std::optional<ArgsAndPayload> split_payload(std::string_view text) {
    ArgsAndPayload split;
    // scan_json calls the lambda once per member and judges the whole text. A later "payload"
    // overwrites an earlier one, and a repeated other key is assigned again where it first
    // appeared.
    const bool valid = scan_json(text, kMaxArgsDepth, [&split](const JsonMemberText& member) {
        if (json_key_is(member.key, "payload")) {
            split.payload = member.value;
        } else {
            split.args[key_text(member.key)] = parse_json(member.value);
        }
    });
    // Any scan failure, whether bad syntax or excess depth, is one refusal, which the caller
    // reports as not a JSON text.
    if (!valid) return std::nullopt;
    return split;
}

Json position_json(Position p) { return Json::object({{"x", p.x}, {"y", p.y}}); }
Json size_json(Size s) { return Json::object({{"width", s.width}, {"height", s.height}}); }

}  // namespace

bool is_local_page(std::string_view url) {
    auto parsed = parse_url(url);
    return parsed && parsed->scheme == "vo" && parsed->host == "localhost" && !parsed->port &&
           parsed->username.empty() && parsed->password.empty() && url.rfind("vo://localhost/", 0) == 0;
}

PayloadText event_payload_json(const Json& payload) {
    // The dump is compact, keeps non-ASCII text and replaces invalid UTF-8. PayloadText holds a
    // view of the dump together with the shared pointer that keeps its bytes alive.
    auto text = std::make_shared<const std::string>(payload.dump(-1, ' ', false, Json::error_handler_t::replace));
    return PayloadText{*text, text};
}

std::string event_dispatch_script_json(std::string_view event, std::string_view payload_json) {
    // The payload JSON goes in as a string literal, so the page receives it as text. The check on
    // window.__VO__ makes the script do nothing on a page that lacks it.
    return "window.__VO__&&window.__VO__.__nhan(" + json_literal(event) + "," + json_literal(payload_json) + ");";
}

std::string event_dispatch_script(std::string_view event, const Json& payload) {
    return event_dispatch_script_json(event, event_payload_json(payload).json);
}

Status Window::send_event(const std::string& event, const PayloadText& payload) {
    // Even a null payload is the text null, so an empty view can only mean there is no payload
    // text at all.
    if (payload.json.empty()) return std::unexpected(std::string("an event without a payload"));
    return eval(event_dispatch_script_json(event, payload.json));
}

// A cheap pass that runs before any parse. The byte count is checked first, then bracket depth,
// counted outside strings with escaped characters skipped, so a "[" inside a string does not
// count. The first limit crossed returns its reason, at the opening bracket that reaches depth
// kMaxArgsDepth + 1.
std::optional<std::string> json_text_out_of_bounds(std::string_view text) {
    if (text.size() > kMaxArgsBytes) return "larger than " + std::to_string(kMaxArgsBytes) + " bytes";
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > kMaxArgsDepth)
                    return "nested deeper than " + std::to_string(kMaxArgsDepth) + " levels";
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;  // unbalanced: the parser refuses it
                break;
            default:
                break;
        }
    }
    return std::nullopt;
}

PageBridge::PageBridge(std::shared_ptr<const AppConfig> context, CommandHandler commands)
    : context_(std::move(context)), commands_(std::move(commands)) {}

// Deny by default: nothing of a command runs unless the grant check lets it.
bool PageBridge::granted(const Caller& caller, const std::string& command) const {
    // When grant_check is unset, every command is denied. The third argument tells the check
    // whether the caller's page is a local page.
    return context_->grant_check && context_->grant_check(command, caller, is_local_page(caller.url));
}

bool PageBridge::may_listen(Window& window) const {
    auto address = window.document_url();
    // A window whose document has no address may not listen. Otherwise the window's label fills
    // both label fields of the caller it stands as.
    return address && granted(Caller{window.label(), window.label(), *address}, kListenOperation);
}

CommandResult PageBridge::call(App& app, const Caller& caller, const std::string& command, const Json& args) {
    // The name's length is checked first, before the grant check sees it.
    if (command.size() > kMaxCommandBytes) return std::unexpected(std::string(kCommandNameTooLong));
    if (!granted(caller, command)) return std::unexpected(command_refused(command));
    return dispatch(app, caller, command, args);
}

CommandResult PageBridge::call_text(App& app, const Caller& caller, const std::string& command,
                                    std::optional<std::string_view> text, std::shared_ptr<const void> keeper) {
    if (command.size() > kMaxCommandBytes) return std::unexpected(std::string(kCommandNameTooLong));
    if (!granted(caller, command)) return std::unexpected(command_refused(command));
    // This is checked after the grant, so an ungranted command is reported as refused whatever its
    // arguments are.
    if (!text) return std::unexpected(arguments_refused(command, "not representable as JSON"));
    const std::string_view args_json = *text;
    if (auto why = json_text_out_of_bounds(args_json)) return std::unexpected(arguments_refused(command, *why));
    if (passes_payload_on(command)) {
        // The payload is never parsed nor written again: it may be as large
        // as a page may send.
        auto split = split_payload(args_json);
        if (!split) return std::unexpected(arguments_refused(command, "not a JSON text"));
        // Without a payload member, the payload is the text null, the same text event_payload_json
        // gives for a missing value.
        PayloadText payload{"null", nullptr};
        // A given keeper owns the bytes the view points into, so the view is passed on without a
        // copy. Otherwise the payload is copied into a shared string so that it outlives the
        // caller's buffer.
        if (split->payload && keeper) {
            payload = PayloadText{*split->payload, std::move(keeper)};
        } else if (split->payload) {
            auto copy = std::make_shared<const std::string>(*split->payload);
            payload = PayloadText{*copy, copy};
        }
        return dispatch(app, caller, command, split->args, &payload);
    }
    // All other commands parse the whole text; parse_json signals failure with a discarded value.
    Json args = parse_json(args_json);
    if (args.is_discarded()) return std::unexpected(arguments_refused(command, "not a JSON text"));
    return dispatch(app, caller, command, args);
}

CommandResult PageBridge::dispatch(App& app, const Caller& caller, const std::string& command, const Json& args,
                                   const PayloadText* payload_text) {
    // The arguments are read where they lie: they may be as large as a page may send.
    static const Json no_args = Json::object();
    // Non-object arguments, such as an array or a number, read as an empty object, so operations
    // see missing members rather than a type error. no_args is static, so the reference stays
    // valid after return.
    const Json& object_args = args.is_object() ? args : no_args;
    // Names with the vo: prefix belong to the host and never reach the application's handler.
    if (command.rfind("vo:", 0) == 0) return host_operation(app, caller, command, object_args, payload_text);
    if (!commands_) return std::unexpected(command_not_handled(command));
    return commands_(app, Invocation{command, object_args, caller.window_label});
}

CommandResult PageBridge::host_operation(App& app, const Caller& caller, const std::string& command,
                                         const Json& args, const PayloadText* payload_text) {
    // For "vo:event|emit" the family is "event" and the op is "emit". Without a bar, the family is
    // the rest of the name and the op is empty, so "vo:app" falls through to not handled.
    const auto bar = command.find('|');
    const std::string family = command.substr(3, bar - 3);
    const std::string op = bar == std::string::npos ? std::string() : command.substr(bar + 1);

    if (family == "app") {
        if (op == "version") return Json(context_->version);
        if (op == "name") return Json(context_->product_name);
        if (op == "identifier") return Json(context_->identifier);
        if (op == "host_version") return Json(kHostVersion);
    } else if (family == "event") {
        if (op == "listen") {
            if (auto e = text_arg(args, "event", command); !e) return std::unexpected(e.error());
            // The event name is only checked for presence and type. The answer is the per-bridge
            // counter's value before it is incremented.
            return Json(next_listener_++);
        }
        if (op == "unlisten") return Json();
        if (op == "emit" || op == "emit_to") {
            auto event = text_arg(args, "event", command);
            if (!event) return std::unexpected(event.error());
            static const Json no_payload;
            const auto given = args.find("payload");
            // A missing payload reads as JSON null.
            const Json& payload = given != args.end() ? *given : no_payload;
            // A payload that came as text goes to emit_text as it is; otherwise the parsed value
            // goes to emit.
            if (op == "emit") return from(payload_text ? app.emit_text(*event, *payload_text) : app.emit(*event, payload));
            auto target = text_arg(args, "target", command);
            if (!target) return std::unexpected(target.error());
            auto window = app.get_window(*target);
            // Nobody there, or a document there that may not hear it.
            if (!window || !window->has_webview() || !may_listen(*window)) return Json();
            // Sends either the page's text or the value dumped now. When the target is missing or
            // refused, the check above answers null, not an error.
            return from(window->send_event(*event, payload_text ? *payload_text : event_payload_json(payload)));
        }
    } else if (family == "window") {
        if (op == "get_all_windows") {
            Json labels = Json::array();
            // Only these two labels are looked up, so no other window ever appears in the list.
            for (const char* label : {"main", "cap-nhat"})
                if (app.get_window(label)) labels.push_back(label);
            return labels;
        }
        // Every other operation acts on the caller's own window.
        auto window = app.get_window(caller.window_label);
        if (!window) return std::unexpected("window not found: " + caller.window_label);
        if (op == "scale_factor") return from(window->scale_factor());
        if (op == "inner_position" || op == "outer_position") {
            auto p = op == "inner_position" ? window->inner_position() : window->outer_position();
            if (!p) return std::unexpected(p.error());
            return position_json(*p);
        }
        if (op == "inner_size" || op == "outer_size") {
            auto s = op == "inner_size" ? window->inner_size() : window->outer_size();
            if (!s) return std::unexpected(s.error());
            return size_json(*s);
        }
        if (op == "is_maximized") return from(window->is_maximized());
        if (op == "is_minimized") return from(window->is_minimized());
        if (op == "is_focused") return from(window->is_focused());
        if (op == "is_visible") return from(window->is_visible());
        if (op == "title") return from(window->title());
        if (op == "toggle_maximize") {
            // The current state is read first; if reading it fails, that error is returned and the
            // window is left unchanged.
            auto maximized = window->is_maximized();
            if (!maximized) return std::unexpected(maximized.error());
            return from(*maximized ? window->unmaximize() : window->maximize());
        }
        if (op == "start_dragging") return from(window->start_dragging());
    } else if (family == "path") {
        namespace fs = std::filesystem;
        // What no path is, by its size, is refused before any path is made of it.
        if (op == "join") {
            auto it = args.find("paths");
            if (it == args.end()) return std::unexpected(argument_missing(command, "paths"));
            if (!it->is_array())
                return std::unexpected(argument_refused(command, "paths", json_type_mismatch(*it, Json::value_t::array)));
            // The count of parts, each part's type, and then their summed length are checked in
            // that order, so no path is built from input beyond any of these limits.
            if (it->size() > kMaxPathParts)
                return std::unexpected(
                    argument_refused(command, "paths", "more than " + std::to_string(kMaxPathParts) + " parts"));
            std::size_t bytes = 0;
            for (const auto& part : *it) {
                if (!part.is_string())
                    return std::unexpected(
                        argument_refused(command, "paths", json_type_mismatch(part, Json::value_t::string)));
                bytes += part.get_ref<const std::string&>().size();
            }
            if (bytes > kMaxPathBytes)
                return std::unexpected(argument_refused(
                    command, "paths", "longer than " + std::to_string(kMaxPathBytes) + " bytes in all"));
            fs::path joined;
            // operator/= replaces the whole path when a part has a root, so ["a", "/b"] gives
            // "/b"; ["a", "../b"] normalizes to "b".
            for (const auto& part : *it) joined /= part.get_ref<const std::string&>();
            return Json(joined.lexically_normal().string());
        }
        const auto given = args.find("path");
        // The length is checked only when path is a string; a missing or non-string path is left
        // for text_arg to report.
        if (given != args.end() && given->is_string() && given->get_ref<const std::string&>().size() > kMaxPathBytes)
            return std::unexpected(
                argument_refused(command, "path", "longer than " + std::to_string(kMaxPathBytes) + " bytes"));
        auto path = text_arg(args, "path", command);
        if (!path) return std::unexpected(path.error());
        const fs::path p(*path);
        if (op == "normalize") return Json(p.lexically_normal().string());
        if (op == "dirname") return Json(p.parent_path().string());
        if (op == "extname") {
            auto ext = p.extension().string();
            // extension() keeps the dot, which is dropped here: "a.tar.gz" gives "gz", and a name
            // without an extension gives empty text.
            return Json(ext.empty() ? ext : ext.substr(1));
        }
        if (op == "basename") return Json(p.filename().string());
        // This follows the host platform's rules, so "/x" is not absolute on Windows, which needs
        // a drive.
        if (op == "is_absolute") return Json(p.is_absolute());
    }
    // A granted name this host does not serve.
    return std::unexpected(command_not_handled(command));
}

}  // namespace host
