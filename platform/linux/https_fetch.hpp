// One HTTPS GET with libcurl, as the updater makes it: https only (the request
// and every redirect, which are followed here one by one), the peer and its
// host name verified, one time-out for the whole request, a size cap, and the
// body of a 2xx reply collected in memory while each piece is reported.
#pragma once

#include "updater_common.hpp"

#include "platform/host.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace host::linux_host {

using update::FetchOptions;
using update::FetchReply;
using update::PieceHandler;

// The final reply after redirects (301, 302, 303, 307, 308 with a Location).
// An error for a transfer failure, a certificate that does not verify, an
// address or redirect that is not https, too many redirects, the time-out or
// the cap. The body buffer is reserved once (the stated size, else the cap)
// and never copied while it fills.
Result<FetchReply> https_get(const std::string& url, const FetchOptions& options, const PieceHandler& on_piece = {});

// libcurl's process-wide set-up; safe to call more than once.
void init_curl();

}  // namespace host::linux_host
