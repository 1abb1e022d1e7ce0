// One HTTPS GET with libcurl, as the updater makes it: https only (the request
// and every redirect, which are followed here one by one), the peer and its
// host name verified, one time-out for the whole request, a size cap, and the
// body of a 2xx reply collected in memory while each piece is reported.
#pragma once

#include "platform/host.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace host::linux_host {

struct FetchOptions {
    // Bounds the whole request: connection, redirects and the whole body.
    std::chrono::milliseconds timeout{15000};
    // A reply that states a larger size, or sends more, fails.
    std::uint64_t max_bytes = 0;
    int max_redirects = 10;
    // Test builds only: a PEM certificate trusted for this one host besides
    // the system's trust store. Empty everywhere else.
    std::string extra_trust_host;
    std::string extra_trust_cert;
};

struct FetchReply {
    long status = 0;
    std::optional<std::uint64_t> stated_size;
    std::string body;  // only for a 2xx status; empty for any other
};

// Called for each received piece of a 2xx body before it is kept.
using PieceHandler = std::function<void(std::uint64_t length, std::optional<std::uint64_t> stated_size)>;

// The final reply after redirects (301, 302, 303, 307, 308 with a Location).
// An error for a transfer failure, a certificate that does not verify, an
// address or redirect that is not https, too many redirects, the time-out or
// the cap. The body buffer is reserved once (the stated size, else the cap)
// and never copied while it fills.
Result<FetchReply> https_get(const std::string& url, const FetchOptions& options, const PieceHandler& on_piece = {});

// libcurl's process-wide set-up; safe to call more than once.
void init_curl();

}  // namespace host::linux_host
