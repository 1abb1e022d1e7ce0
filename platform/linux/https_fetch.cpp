/*
 * Fetches one HTTPS address and follows redirects by hand. Each hop gets a fresh libcurl handle
 * limited to https, with peer and host verification and only the time left before one overall
 * deadline. The loop shares a Hop with on_write, which refuses non-2xx bodies, enforces the cap
 * and records why it stopped.
 */
#include "https_fetch.hpp"

#include "update_reply.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <new>
#include <strings.h>

namespace host::linux_host {

namespace {

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// One hop's transfer state, shared with the write callback.
struct Hop {
    CURL* curl = nullptr;
    const FetchOptions* options = nullptr;
    const PieceHandler* on_piece = nullptr;
    FetchReply* reply = nullptr;
    bool started = false;
    bool collecting = false;
    std::optional<std::string> error;  // why the callback stopped the transfer
};

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& hop = *static_cast<Hop*>(user);
    const std::size_t length = size * count;
    try {
        if (!hop.started) {
            hop.started = true;
            long status = 0;
            curl_easy_getinfo(hop.curl, CURLINFO_RESPONSE_CODE, &status);
            // Only a 2xx body is wanted; anything else ends at its first byte.
            if (status < 200 || status > 299) return CURL_WRITEFUNC_ERROR;
            // The value stays -1 when the reply states no length, and stated_size then stays
            // empty.
            curl_off_t stated = -1;
            curl_easy_getinfo(hop.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &stated);
            if (stated >= 0) hop.reply->stated_size = static_cast<std::uint64_t>(stated);
            if (hop.reply->stated_size && *hop.reply->stated_size > hop.options->max_bytes) {
                hop.error = "the reply states a size above the cap";
                return CURL_WRITEFUNC_ERROR;
            }
            // Reserved once, so the body is never copied while it grows.
            hop.reply->body.reserve(hop.reply->stated_size.value_or(hop.options->max_bytes));
            hop.collecting = true;
        }
        if (!hop.collecting) return CURL_WRITEFUNC_ERROR;
        // This compares against the room left rather than body.size() + length, so the sum cannot
        // overflow. With a cap of 1000, 900 bytes kept and a 200-byte piece, 200 > 100 stops the
        // transfer.
        if (length > hop.options->max_bytes - hop.reply->body.size()) {
            hop.error = "the reply is larger than the cap";
            return CURL_WRITEFUNC_ERROR;
        }
        if (*hop.on_piece) (*hop.on_piece)(length, hop.reply->stated_size);
        hop.reply->body.append(data, length);
        return length;
    } catch (const std::bad_alloc&) {
        hop.error = "out of memory for the reply";
    } catch (...) {
        hop.error = "the reply could not be kept";
    }
    return CURL_WRITEFUNC_ERROR;
}

}  // namespace

void init_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<FetchReply> https_get(const std::string& start_url, const FetchOptions& options, const PieceHandler& on_piece) {
    init_curl();
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + options.timeout;
    std::string url = start_url;
    // hops counts the redirects already followed. With max_redirects 3, hops 0 to 2 each follow
    // one, and a fourth redirect reply, at hops 3, is an error.
    for (int hops = 0;; ++hops) {
        if (!update::is_https_url(url)) return std::unexpected("not an https address: " + url);
        // With a 10 s timeout and a first hop that takes 4 s, the second hop gets 6000 ms for
        // connecting and for the whole transfer.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::unexpected(std::string("the request timed out"));

        std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
        if (!curl) return std::unexpected(std::string("cannot start a transfer"));
        FetchReply reply;
        Hop hop;
        hop.curl = curl.get();
        hop.options = &options;
        hop.on_piece = &on_piece;
        hop.reply = &reply;
        CURL* c = curl.get();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        // Redirects come back to this loop, so each new address passes is_https_url and gets the
        // remaining time.
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count()));
        // libcurl refuses a reply whose stated size exceeds this with CURLE_FILESIZE_EXCEEDED;
        // on_write's own count covers a body that states no size.
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
        // Only for the configured host, compared without regard to case, extra_trust_cert becomes
        // this hop's CA file.
        if (!options.extra_trust_host.empty() && strcasecmp(update::url_host(url).c_str(), options.extra_trust_host.c_str()) == 0)
            curl_easy_setopt(c, CURLOPT_CAINFO, options.extra_trust_cert.c_str());

        const CURLcode code = curl_easy_perform(c);
        // A reason set by the callback wins over libcurl's code, which is then just the write
        // error the callback caused.
        if (hop.error) return std::unexpected(*hop.error);
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
        const bool success = reply.status >= 200 && reply.status <= 299;
        // Stopping a reply that is not wanted is not a transfer failure.
        if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && !success)) {
            if (code == CURLE_OPERATION_TIMEDOUT) return std::unexpected(std::string("the request timed out"));
            if (code == CURLE_FILESIZE_EXCEEDED) return std::unexpected(std::string("the reply states a size above the cap"));
            return std::unexpected(std::string("transfer failed: ") + curl_easy_strerror(code));
        }
        // on_write reads the length only when a first byte arrives; an empty 2xx body never calls
        // it, so the length is read here.
        if (success && !reply.stated_size) {
            curl_off_t stated = -1;
            curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &stated);
            if (stated >= 0) reply.stated_size = static_cast<std::uint64_t>(stated);
        }
        if (!update::is_redirect_status(reply.status)) {
            // A final non-2xx reply is returned as a reply carrying its status, not as an error.
            if (!success) reply.body.clear();
            return reply;
        }
        char* location = nullptr;
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
        if (!location) return reply;  // a redirect status without a place to go is the final reply
        if (hops >= options.max_redirects) return std::unexpected(std::string("too many redirects"));
        url = location;
    }
}

}  // namespace host::linux_host
