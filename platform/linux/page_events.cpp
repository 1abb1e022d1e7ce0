#include "page_events.hpp"

#include "platform/page_bridge.hpp"

namespace host::linux_host {

namespace {

// A JSON string literal is also a JavaScript string literal once it is pure
// ASCII: that rules out U+2028/U+2029, which older engines read as line ends.
std::string string_literal(std::string_view text) {
    return Json(std::string(text)).dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace

std::string page_event_script(std::string_view event, const Json& payload) {
    const std::string name = string_literal("vo:" + std::string(event));
    const std::string data = string_literal(payload.dump(-1, ' ', false, Json::error_handler_t::replace));
    // Then the page API's own listeners, when the page has the API; a page
    // that broke JSON.parse or CustomEvent for itself still gets those.
    return "try{(function(){var d=JSON.parse(" + data + ");window.dispatchEvent(new CustomEvent(" + name +
           ",{detail:d}));})();}catch(e){}" + host::event_dispatch_script(event, payload);
}

}  // namespace host::linux_host
