// The page bridge's host-independent half: classifies the calling page, checks
// the grant table before anything runs, then hands an own command to the
// shell's handler or serves one of the host's own operations.
//
// Each host (WebKitGTK, the test host) brings the transport: it receives a
// call from the top frame of a page, fills a Caller from the document's
// committed address, calls PageBridge::call on the main thread and answers the
// page once with the result.
#pragma once

#include "platform/host.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace host {

struct Caller {
    std::string window_label;
    std::string webview_label;
    std::string url;  // the calling document's committed address
};

// A page is local only on the exact local page origin: scheme "vo", host
// "localhost", no port, no user information.
bool is_local_page(std::string_view url);

// The script that hands an event to a page's listeners. The name and payload
// travel as JSON string literals (ASCII-escaped) that one fixed dispatcher
// parses: nothing of them is ever run as code.
std::string event_dispatch_script(std::string_view event, const Json& payload);

// The host's page API, the first global page script: defines window.__VO__
// with invoke(command, args) and the event operations, over `transport`, a JS
// expression of a function (message) -> Promise that the host provides.
std::string page_api_script(std::string_view transport);

class PageBridge {
public:
    PageBridge(std::shared_ptr<const NguCanhApp> context, CommandHandler commands);

    // Main thread. Answers once: a JSON value or an error text.
    CommandResult call(App& app, const Caller& caller, const std::string& command, const Json& args);

private:
    CommandResult host_operation(App& app, const Caller& caller, const std::string& command, const Json& args);

    std::shared_ptr<const NguCanhApp> context_;
    CommandHandler commands_;
    std::atomic<std::uint64_t> next_listener_{1};
};

}  // namespace host
