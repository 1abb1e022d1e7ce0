// Opening addresses with the desktop's default handler, through GIO.
#pragma once

#include "platform/opener.hpp"

#include <memory>

namespace host::linux_host {

// The handler GIO finds for the address's scheme (the user's choice in
// mimeapps.list, else the system's) gets the address as one argument. The
// start runs asynchronously in the main loop.
class GioOpener final : public host::Opener {
public:
    Status open_url(const std::string& url) override;
};

// The facility: on init registers a GioOpener as host::Opener.
std::unique_ptr<host::Facility> make_opener_facility();

}  // namespace host::linux_host
