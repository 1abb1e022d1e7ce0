// One HTTPS GET with WinHTTP, as the updater makes it: https only (the request
// and every redirect; WinHTTP's own redirects are off and each hop is followed
// here), the server's certificate checked by the system (no check is ever
// switched off), one time-out for the whole request (its head included: the
// request runs asynchronously and no step is waited for past the deadline), a
// size cap, and the body of a 2xx reply collected in memory while each piece
// is reported.
#pragma once

#include "updater_common.hpp"

#include "platform/host.hpp"

#include <string>

namespace host::windows_host {

using update::FetchOptions;
using update::FetchReply;
using update::PieceHandler;

// The final reply after redirects (301, 302, 303, 307, 308 with a Location).
// An error for a transfer failure, a certificate that does not verify, an
// address or redirect that is not https, too many redirects, the time-out,
// the cap or a body that ends before its stated size. The body of a reply
// that is not 2xx is never read. FetchOptions' extra trust is not used here:
// a test adds its certificate to the user's trust store instead.
Result<FetchReply> https_get(const std::string& url, const FetchOptions& options, const PieceHandler& on_piece = {});

}  // namespace host::windows_host
