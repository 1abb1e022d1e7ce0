// The update endpoint's replies: an offered release has a semantic version (by
// the published semantic-versioning pattern, checked apart from the shell's
// reader), an https address with a host and a signature decoded from base64;
// percent-encoding of the endpoint's fields is undone by the page server's
// decoder.
#include "kiem.hpp"
#include "platform/page_server.hpp"
#include "update_reply.hpp"

#include <regex>

namespace {

using namespace host::update;

bool theo_mau_semver(std::string_view s) {
    static const std::regex mau(
        R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))"
        R"((?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?)"
        R"((?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$)");
    return std::regex_match(s.begin(), s.end(), mau);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view vao = van_ban(data, size);

    const auto tra_loi = parse_update_reply(200, vao);
    if (tra_loi && *tra_loi) {
        const host::UpdateRelease& ban = **tra_loi;
        KIEM(is_semantic_version(ban.version));
        if (ban.version.size() <= 256) KIEM(theo_mau_semver(ban.version));
        KIEM(ban.url.size() > 8 && !url_host(ban.url).empty());
    }
    const auto rong = parse_update_reply(204, vao);
    KIEM(rong && !*rong);
    KIEM(!parse_update_reply(404, vao));

    // The pattern is recursive in the standard library: short texts only.
    if (vao.size() <= 256) KIEM(is_semantic_version(vao) == theo_mau_semver(vao));

    const std::string ma = percent_encode(vao);
    KIEM(ma.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%") == std::string::npos);
    KIEM(host::percent_decode(ma) == vao);
    (void)is_https_url(vao);
    (void)fill_endpoint(vao, "linux", "x86_64", vao);
    return 0;
}
