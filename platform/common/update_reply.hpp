// The update endpoint's side of the updater: the request address built from
// the endpoint template, and what its reply means.
//
// Reply: 204 means nothing is offered; 200 carries a JSON object
//   {"version": semantic version, "url": https address of the package,
//    "signature": base64 of the whole minisign signature file}
// (members beyond these three are ignored). Any other status, bad JSON, a
// missing or ill-typed member, a version that is not a semantic version or an
// address that is not https is a failed check.
#pragma once

#include "platform/host.hpp"
#include "platform/updater.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace host::update {

// Every byte but the unreserved ones (letters, digits, '-', '.', '_', '~') as %XX.
std::string percent_encode(std::string_view text);

// The template with "{{target}}", "{{arch}}" and "{{current_version}}"
// replaced, each value percent-encoded. Other text is left as written.
std::string fill_endpoint(std::string_view endpoint_template, std::string_view target, std::string_view arch,
                          std::string_view current_version);

// MAJOR.MINOR.PATCH[-pre-release][+build] by the semantic versioning rules:
// numbers without leading zeros, identifiers of ASCII letters, digits and '-',
// none empty, numeric pre-release identifiers without leading zeros.
bool is_semantic_version(std::string_view text);

// An absolute https address with a host (the scheme in any case), without
// blanks or control characters.
bool is_https_url(std::string_view url);

// The host of an absolute address (lower case, an IPv6 literal in its
// brackets); empty when it has none.
std::string url_host(std::string_view url);

// The reply's release (the signature decoded from base64), none for 204, an
// error for everything the comment above calls a failed check.
Result<std::optional<UpdateRelease>> parse_update_reply(long status, std::string_view body);

}  // namespace host::update
