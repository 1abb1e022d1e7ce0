// The page bridge's host-independent half: classifies the calling page, checks
// the grant table before anything runs, then hands an own command to the
// shell's handler or serves one of the host's own operations.
//
// Each host (WebKitGTK, the test host) brings the transport and the page API
// (window.__VO__ in the top frame): it receives a call from the top document
// of a page, fills a Caller from the document's committed address, calls
// PageBridge on the main thread and answers the page once with the result.
#pragma once

#include "platform/host.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// A page is local only on the exact local page origin: scheme "vo", host
// "localhost", no port, no user information.
bool is_local_page(std::string_view url);

// An event's payload as the JSON text that goes to the pages, written once
// for every window it goes to.
PayloadText event_payload_json(const Json& payload);

// The script that hands an event to the listeners a page registered through
// the page API (and to nothing else: no DOM event is dispatched), for a host
// that can reach its pages by scripts alone. The name and the payload's JSON
// text travel as JSON string literals (ASCII-escaped) that one fixed
// dispatcher parses: nothing of them is ever run as code.
std::string event_dispatch_script(std::string_view event, const Json& payload);
std::string event_dispatch_script_json(std::string_view event, std::string_view payload_json);

// The operation a document needs a grant for to hear events at all.
inline constexpr const char* kListenOperation = "vo:event|listen";

// The longest command name a page may send, in bytes. A longer one is refused
// before anything copies it, with a fixed text that carries none of it.
inline constexpr std::size_t kMaxCommandBytes = 256;
inline constexpr std::string_view kCommandNameTooLong = "command name longer than 256 bytes";

// Bounds of a page call's arguments, checked on the JSON text before any value
// is built from it: nothing later (the parser, the command, its log line, an
// event's payload) then meets deeper nesting or a larger text.
inline constexpr std::size_t kMaxArgsDepth = 64;
inline constexpr std::size_t kMaxArgsBytes = std::size_t{16} * 1024 * 1024;

// Bounds of what the path operations take as a path: longer texts, or more
// parts to join, are no path of any system, and are refused before any work.
inline constexpr std::size_t kMaxPathBytes = std::size_t{64} * 1024;
inline constexpr std::size_t kMaxPathParts = 4096;

// One pass over the text, no value built and no recursion: why it is out of
// bounds (more than kMaxArgsBytes, or arrays and objects nested more than
// kMaxArgsDepth levels), or nothing when it is within them. The text need not
// be valid JSON; the parser that follows judges that.
std::optional<std::string> json_text_out_of_bounds(std::string_view text);

class PageBridge {
public:
    PageBridge(std::shared_ptr<const AppConfig> context, CommandHandler commands);

    // Main thread. Answers once: a JSON value or an error text.
    CommandResult call(App& app, const Caller& caller, const std::string& command, const Json& args);
    // The same for arguments that arrive as JSON text: the grant first, then
    // the text's bounds, and only then the value. No text: the page's
    // arguments could not be written as JSON at all. An event's payload that
    // a page emits goes on as the text it came as, which `keeper` (when
    // given) keeps valid; without one the bridge copies that part.
    CommandResult call_text(App& app, const Caller& caller, const std::string& command,
                            std::optional<std::string_view> args_json, std::shared_ptr<const void> keeper = nullptr);

    // Whether the document `window` shows now may hear events: its committed
    // address passes the grant check for kListenOperation in that window.
    bool may_listen(Window& window) const;

private:
    bool granted(const Caller& caller, const std::string& command) const;
    // `payload_text`: an event's payload as the page's text, in place of the
    // value of its "payload" member (which `args` then lacks).
    CommandResult dispatch(App& app, const Caller& caller, const std::string& command, const Json& args,
                           const PayloadText* payload_text = nullptr);
    CommandResult host_operation(App& app, const Caller& caller, const std::string& command, const Json& args,
                                 const PayloadText* payload_text);

    std::shared_ptr<const AppConfig> context_;
    CommandHandler commands_;
    std::atomic<std::uint64_t> next_listener_{1};
};

}  // namespace host
