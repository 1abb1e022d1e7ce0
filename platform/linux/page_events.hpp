// Events to pages: the script that hands an event to a page as data.
#pragma once

#include "platform/host.hpp"

#include <string>
#include <string_view>

namespace host::linux_host {

// A script that dispatches a DOM CustomEvent named "vo:" + `event` on window,
// with the payload as its `detail`, and then hands the event to the page API's
// listeners (host::event_dispatch_script) when the page has that API. Nothing
// of the event name or the payload enters the page as code: both travel as
// JSON string literals (ASCII only, invalid UTF-8 replaced) that the page parses.
std::string page_event_script(std::string_view event, const Json& payload);

}  // namespace host::linux_host
