/*
 * Implements the updater facility on top of a handed-in UpdaterSystem that does the HTTPS transfer
 * and starts the installer. make_updater wraps the raw JSON settings, the context and the system
 * in a SharedUpdaterFacility. Each build call on it checks the options, parses the settings and
 * creates a SharedUpdater. The updater's check asks the endpoints in turn, download fetches the
 * package under a size cap and verifies it, and install verifies again before starting the
 * installer and ending the process. The file also holds the redirect helpers and the naming rule
 * for partial installer files.
 */
#include "updater_common.hpp"

#include "update_reply.hpp"

#include "platform/url.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace host::update {

namespace {

// Same rule as a URL scheme: a letter, then letters, digits, '+', '-' or '.', up to the first ':'.
// "mailto:x" has a scheme, "/a:b" does not.
bool has_scheme(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = text[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!(letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))) return false;
    }
    return true;
}

class SharedUpdater final : public host::Updater {
public:
    SharedUpdater(UpdaterSettings settings, UpdaterContext context, UpdaterSystem system, UpdaterOptions options)
        : settings_(std::move(settings)), context_(std::move(context)), system_(std::move(system)),
          options_(std::move(options)) {}

    // When no endpoint gives a usable reply, the text of the last failure is returned; the initial
    // text stands only for an empty list, which read_updater_settings refuses.
    Result<std::optional<UpdateRelease>> check() override {
        std::string error = "no update endpoint";
        for (const auto& endpoint : settings_.endpoints) {
            // Each endpoint template is filled with the context's target, arch and running version
            // before the request.
            const std::string url = fill_endpoint(endpoint, context_.target, context_.arch, context_.running_version);
            // Endpoint replies are capped at kMaxReplyBytes, and no progress is reported for them.
            auto reply = system_.https_get(url, fetch_options(kMaxReplyBytes), {});
            if (!reply) {
                error = reply.error();
                continue;
            }
            auto release = parse_update_reply(reply->status, reply->body);
            if (!release) {
                error = release.error();
                continue;
            }
            // A release that the comparator does not call an update becomes an empty optional: a
            // success meaning "no update", and the later endpoints are not asked.
            if (*release && !options_.is_update(context_.running_version, **release)) release->reset();
            return release;
        }
        return std::unexpected(error);
    }

    Result<UpdatePackage> download(const UpdateRelease& release, const DownloadProgress& progress) override {
        PieceHandler on_piece;
        // An empty handler is passed when no progress callback was given.
        if (progress) on_piece = [&](std::uint64_t length, std::optional<std::uint64_t> stated) { progress(length, stated); };
        auto reply = system_.https_get(release.url, fetch_options(context_.max_package_bytes), on_piece);
        if (!reply) return std::unexpected(reply.error());
        // FetchReply keeps a body only for a 2xx status, so any other status ends here with the
        // status in the error text.
        if (reply->status < 200 || reply->status > 299)
            return std::unexpected("the package server answered status " + std::to_string(reply->status));
        // The body is verified against the release's signature text before it is handed out as a
        // package.
        if (auto ok = verify_signature(reply->body, release.signature, settings_.key); !ok)
            return std::unexpected(ok.error());
        return UpdatePackage{release, std::move(reply->body)};
    }

    Status install(UpdatePackage package) override {
        // Only a package that verifies is ever written or run, whoever built it.
        if (auto ok = verify_signature(package.bytes, package.release.signature, settings_.key); !ok)
            return std::unexpected(ok.error());
        // A failed start returns its error and leaves the process running.
        if (auto started = system_.start_installer(package.bytes, context_.identifier); !started) return started;
        // A test's end_process may return, and install then reports success.
        if (context_.end_process) context_.end_process();
        else end_at_once();
        return {};
    }

private:
    // The time-out comes from the options and the byte cap from the caller, so the check and the
    // download share one transfer set-up; the test trust fields pass straight through.
    FetchOptions fetch_options(std::uint64_t max_bytes) const {
        FetchOptions fetch;
        fetch.timeout = options_.timeout;
        fetch.max_bytes = max_bytes;
        fetch.extra_trust_host = context_.extra_trust_host;
        fetch.extra_trust_cert = context_.extra_trust_cert;
        return fetch;
    }

    UpdaterSettings settings_;
    UpdaterContext context_;
    UpdaterSystem system_;
    UpdaterOptions options_;
};

class SharedUpdaterFacility final : public host::UpdaterFacility {
public:
    SharedUpdaterFacility(Json settings, UpdaterContext context, UpdaterSystem system)
        : settings_(std::move(settings)), context_(std::move(context)), system_(std::move(system)) {}

    Result<std::unique_ptr<host::Updater>> build(const UpdaterOptions& options) override {
        // The comparator and a positive time-out are required before any setting is read.
        if (!options.is_update) return std::unexpected(std::string("no version comparator"));
        if (options.timeout.count() <= 0) return std::unexpected(std::string("the time-out must be positive"));
        // The settings are parsed anew on every build from the stored JSON, so a malformed setting
        // fails each build rather than the facility's creation.
        auto settings = read_updater_settings(settings_);
        if (!settings) return std::unexpected(settings.error());
        return std::make_unique<SharedUpdater>(std::move(*settings), context_, system_, options);
    }

private:
    Json settings_;
    UpdaterContext context_;
    UpdaterSystem system_;
};

}  // namespace

bool is_redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> resolve_location(std::string_view base, std::string_view location) {
    // An empty Location names no address.
    if (location.empty()) return std::nullopt;
    if (has_scheme(location)) return std::string(location);
    const auto parsed = parse_url(base);
    if (!parsed) return std::nullopt;
    if (location.starts_with("//")) return parsed->scheme + ":" + std::string(location);
    std::string origin = parsed->scheme + "://" + parsed->host;
    // parse_url leaves the port empty when it equals the scheme's default, so a default port is
    // not written back here.
    if (parsed->port) origin += ":" + std::to_string(*parsed->port);
    if (location.front() == '/') return origin + std::string(location);
    // A query-only Location keeps the base path, replaces the query and drops the fragment.
    if (location.front() == '?') return origin + parsed->path + std::string(location);
    const std::string query = parsed->query.empty() ? std::string() : "?" + parsed->query;
    if (location.front() == '#') return origin + parsed->path + query;
    // The base path is cut after its last slash: for "/a/b" the folder is "/a/", so "c" resolves
    // to "/a/c".
    const std::string folder = parsed->path.substr(0, parsed->path.rfind('/') + 1);
    return origin + folder + std::string(location);
}

Result<UpdaterSettings> read_updater_settings(const Json& settings) {
    using R = Result<UpdaterSettings>;
    if (!settings.is_object()) return R(std::unexpect, "the updater settings are not an object");
    UpdaterSettings out;
    auto endpoints = settings.find("endpoints");
    // The endpoints must be a non-empty array, and any entry that is not an https address fails
    // the whole settings.
    if (endpoints == settings.end() || !endpoints->is_array() || endpoints->empty())
        return R(std::unexpect, "the updater settings name no endpoint");
    for (const auto& endpoint : *endpoints) {
        if (!endpoint.is_string() || !is_https_url(endpoint.get<std::string>()))
            return R(std::unexpect, "an update endpoint is not an https address");
        out.endpoints.push_back(endpoint.get<std::string>());
    }
    auto key_text = settings.find("public_key");
    if (key_text == settings.end() || !key_text->is_string())
        return R(std::unexpect, "the updater settings hold no public key");
    // public_key holds the base64 of the whole public-key file; that file's own key line is base64
    // again and is decoded by parse_public_key.
    auto key_file = decode_base64(key_text->get<std::string>());
    if (!key_file) return R(std::unexpect, "the update public key is not base64");
    auto key = parse_public_key(*key_file);
    if (!key) return R(std::unexpect, key.error());
    out.key = *key;
    // windows is optional. When it is an object with install_mode, only "quiet" passes; a windows
    // value that is not an object, or that lacks install_mode, is accepted.
    if (auto windows = settings.find("windows"); windows != settings.end()) {
        auto mode = windows->is_object() ? windows->find("install_mode") : windows->end();
        if (windows->is_object() && mode != windows->end() && *mode != "quiet")
            return R(std::unexpect, "only the quiet install mode is supported");
    }
    return out;
}

std::shared_ptr<host::UpdaterFacility> make_updater(Json settings, UpdaterContext context, UpdaterSystem system) {
    return std::make_shared<SharedUpdaterFacility>(std::move(settings), std::move(context), std::move(system));
}

void end_at_once() {
    // Flushes every C stdio stream, because _Exit skips the flushing that exit would do.
    std::fflush(nullptr);
    std::_Exit(0);
}

namespace {
constexpr std::string_view kPartialInstallerPrefix = ".installer-";
}

std::string new_partial_installer_name(std::string_view suffix) {
    unsigned char random[8];
    // Eight random bytes become 16 lowercase hex digits, high nibble first: the byte 0x3a adds
    // "3a".
    os::random_bytes(random, sizeof random);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name(kPartialInstallerPrefix);
    for (const unsigned char byte : random) {
        name += kHex[byte >> 4];
        name += kHex[byte & 0xF];
    }
    name += suffix;
    return name;
}

bool is_partial_installer_name(std::string_view name, std::string_view suffix) {
    // The length is checked first, so the substr below takes exactly the 16 characters between
    // prefix and suffix; with the suffix ".exe" a valid name is 11 + 16 + 4 = 31 characters.
    if (name.size() != kPartialInstallerPrefix.size() + 16 + suffix.size() || !name.starts_with(kPartialInstallerPrefix) ||
        !name.ends_with(suffix))
        return false;
    const std::string_view digits = name.substr(kPartialInstallerPrefix.size(), 16);
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    return std::all_of(digits.begin(), digits.end(), hex);
}

}  // namespace host::update
