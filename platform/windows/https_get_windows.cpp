#include "https_get_windows.hpp"

#include "update_reply.hpp"
#include "win_text.hpp"

#include "platform/url.hpp"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <new>

namespace host::windows_host {

namespace {

using Clock = std::chrono::steady_clock;

struct Handle {
    HINTERNET handle = nullptr;
    explicit Handle(HINTERNET value) : handle(value) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (handle) ::WinHttpCloseHandle(handle);
    }
};

template <class T = FetchReply>
Result<T> failed(std::string text) {
    return std::unexpected(std::move(text));
}

std::string timed_out() { return "the request timed out"; }

std::string winhttp_error(const char* step, DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_TIMEOUT:
        case WSAETIMEDOUT:  // how wine reports a step's own time-out
            return timed_out();
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
            return "the server's certificate does not verify (WinHTTP error " + std::to_string(code) + ")";
        default: return std::string("transfer failed: ") + step + " (WinHTTP error " + std::to_string(code) + ")";
    }
}

// What is left of the whole request's time, in the milliseconds WinHTTP takes.
int left_of(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// WinHTTP's own time-outs bound each of its steps by what is left, so that
// the work of a request given up at the deadline ends soon after it too.
bool bound_by(HINTERNET request, int left_ms) {
    return ::WinHttpSetTimeouts(request, left_ms, left_ms, left_ms, left_ms) != FALSE;
}

// One request's completions, as WinHTTP's status callback reports them. The
// request runs asynchronously: each step is started, then waited for no longer
// than the deadline, which WinHTTP's synchronous calls cannot do (no time-out
// of theirs bounds the whole request, so a head that trickles in, each byte
// just inside the receive time-out, would hold one call for as long as it
// lasts). Owned by the caller and by the request's handle, which lets go at
// WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, its last notification: a completion
// that comes after the caller gave up still has a place to land, a read its
// buffer.
class Exchange {
public:
    static Exchange* make() { return new Exchange(); }
    void add_ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    bool ready() const { return done_ != nullptr; }

    // Called by WinHTTP, on any thread.
    void finish(DWORD error, DWORD bytes) {
        error_ = error;
        bytes_ = bytes;
        ::SetEvent(done_);
    }

    // Starts a step with `start` and waits for its completion until the
    // deadline: the bytes it reports, or the error.
    template <class Start>
    Result<DWORD> step(const char* what, Clock::time_point deadline, Start&& start) {
        if (!start()) return std::unexpected(winhttp_error(what, ::GetLastError()));
        if (::WaitForSingleObject(done_, static_cast<DWORD>(left_of(deadline))) != WAIT_OBJECT_0)
            return std::unexpected(timed_out());
        if (error_ != ERROR_SUCCESS) return std::unexpected(winhttp_error(what, error_));
        return bytes_;
    }

    std::string buffer = std::string(64 * 1024, '\0');  // where reads land

private:
    Exchange() : done_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~Exchange() {
        if (done_) ::CloseHandle(done_);
    }

    std::atomic<int> refs_{1};
    HANDLE done_;
    DWORD error_ = ERROR_SUCCESS;
    DWORD bytes_ = 0;
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    auto* exchange = reinterpret_cast<Exchange*>(context);
    if (!exchange) return;  // the session's and the connection's handles carry none
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: exchange->finish(ERROR_SUCCESS, 0); break;
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE: exchange->finish(ERROR_SUCCESS, *static_cast<DWORD*>(info)); break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: exchange->finish(ERROR_SUCCESS, length); break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            exchange->finish(static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError, 0);
            break;
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: exchange->release(); break;
        default: break;
    }
}

struct ExchangeRef {
    Exchange* exchange;
    explicit ExchangeRef(Exchange* value) : exchange(value) {}
    ExchangeRef(const ExchangeRef&) = delete;
    ExchangeRef& operator=(const ExchangeRef&) = delete;
    ~ExchangeRef() { exchange->release(); }
};

// The request's path and query as sent: bytes past ASCII percent-encoded, the
// rest as the address wrote it (it holds no blank or control character).
std::wstring object_name(const Url& url) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text = url.path;
    if (!url.query.empty()) text += "?" + url.query;
    std::wstring out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out.push_back(static_cast<wchar_t>(c));
        } else {
            out.push_back(L'%');
            out.push_back(static_cast<wchar_t>(kHex[c >> 4]));
            out.push_back(static_cast<wchar_t>(kHex[c & 0xF]));
        }
    }
    return out;
}

// A header's text, none when the reply has no such header.
std::optional<std::wstring> header_text(HINTERNET request, DWORD which) {
    DWORD size = 0;
    ::WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                          WINHTTP_NO_HEADER_INDEX);
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (!::WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                               WINHTTP_NO_HEADER_INDEX))
        return std::nullopt;
    text.resize(size / sizeof(wchar_t));
    return text;
}

// Content-Length as digits alone; none without the header, an error for any
// other form.
Result<std::optional<std::uint64_t>> stated_size_of(HINTERNET request) {
    auto text = header_text(request, WINHTTP_QUERY_CONTENT_LENGTH);
    if (!text) return std::optional<std::uint64_t>();
    const std::string digits = os::win::narrow(*text);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size())
        return failed<std::optional<std::uint64_t>>("the reply states a size that is not a number");
    return std::optional<std::uint64_t>(value);
}

// One hop: the request sent and its reply's head read; the body left unread.
struct Hop {
    std::unique_ptr<ExchangeRef> exchange;  // released last, after the handles
    std::unique_ptr<Handle> connection;
    std::unique_ptr<Handle> request;
    long status = 0;
};

Result<Hop> send(HINTERNET session, const std::string& url, Clock::time_point deadline) {
    const auto parsed = parse_url(url);
    if (!parsed) return failed<Hop>("not an https address: " + url);
    std::string host_name = parsed->host;
    if (host_name.size() > 2 && host_name.front() == '[') host_name = host_name.substr(1, host_name.size() - 2);
    auto host_wide = os::win::widen(host_name);
    if (!host_wide) return failed<Hop>("not an https address: " + url);

    Hop hop;
    hop.exchange = std::make_unique<ExchangeRef>(Exchange::make());
    Exchange& exchange = *hop.exchange->exchange;
    if (!exchange.ready()) return failed<Hop>("transfer failed: " + os::last_error().text());
    hop.connection = std::make_unique<Handle>(
        ::WinHttpConnect(session, host_wide->c_str(), parsed->port.value_or(INTERNET_DEFAULT_HTTPS_PORT), 0));
    if (!hop.connection->handle) return failed<Hop>(winhttp_error("connect", ::GetLastError()));
    // Sent exactly as the address writes it; WinHTTP escapes nothing more.
    hop.request = std::make_unique<Handle>(::WinHttpOpenRequest(
        hop.connection->handle, L"GET", object_name(*parsed).c_str(), nullptr, WINHTTP_NO_REFERER,
        WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE | WINHTTP_FLAG_ESCAPE_DISABLE));
    HINTERNET request = hop.request->handle;
    if (!request) return failed<Hop>(winhttp_error("open the request", ::GetLastError()));
    // The handle holds the exchange from here until it closes.
    exchange.add_ref();
    auto context = reinterpret_cast<DWORD_PTR>(&exchange);
    if (!::WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
        exchange.release();
        return failed<Hop>(winhttp_error("open the request", ::GetLastError()));
    }
    // Every redirect is ours to check, so WinHTTP follows none.
    DWORD disable = WINHTTP_DISABLE_REDIRECTS;
    if (!::WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable))
        return failed<Hop>(winhttp_error("turn redirects off", ::GetLastError()));

    int left = left_of(deadline);
    if (left <= 0 || !bound_by(request, left)) return failed<Hop>(timed_out());
    auto sent = exchange.step("send the request", deadline, [&] {
        return ::WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, context);
    });
    if (!sent) return std::unexpected(sent.error());
    left = left_of(deadline);
    if (left <= 0 || !bound_by(request, left)) return failed<Hop>(timed_out());
    auto head = exchange.step("receive the reply", deadline, [&] { return ::WinHttpReceiveResponse(request, nullptr); });
    if (!head) return std::unexpected(head.error());

    DWORD status = 0;
    DWORD size = sizeof status;
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        return failed<Hop>(winhttp_error("read the status", ::GetLastError()));
    hop.status = static_cast<long>(status);
    return hop;
}

// The body of a 2xx reply, each piece reported before it is kept.
Status read_body(Hop& hop, Clock::time_point deadline, const FetchOptions& options, const PieceHandler& on_piece,
                 FetchReply& reply) {
    HINTERNET request = hop.request->handle;
    Exchange& exchange = *hop.exchange->exchange;
    auto stated = stated_size_of(request);
    if (!stated) return std::unexpected(stated.error());
    reply.stated_size = *stated;
    if (reply.stated_size && *reply.stated_size > options.max_bytes)
        return std::unexpected(std::string("the reply states a size above the cap"));
    // A stated size is reserved once, so that body is never copied while it grows.
    if (reply.stated_size) reply.body.reserve(*reply.stated_size);
    for (;;) {
        const int left = left_of(deadline);
        if (left <= 0 || !bound_by(request, left)) return std::unexpected(timed_out());
        // Ask what has arrived, then read only that, into the exchange's
        // buffer (which outlives a read given up at the deadline).
        auto available = exchange.step("read the reply", deadline,
                                       [&] { return ::WinHttpQueryDataAvailable(request, nullptr); });
        if (!available) return std::unexpected(available.error());
        if (*available == 0) break;
        const DWORD wanted = std::min<DWORD>(*available, static_cast<DWORD>(exchange.buffer.size()));
        auto read = exchange.step("read the reply", deadline, [&] {
            return ::WinHttpReadData(request, exchange.buffer.data(), wanted, nullptr);
        });
        if (!read) return std::unexpected(read.error());
        if (*read == 0) break;
        if (*read > options.max_bytes - reply.body.size())
            return std::unexpected(std::string("the reply is larger than the cap"));
        if (on_piece) on_piece(*read, reply.stated_size);
        reply.body.append(exchange.buffer.data(), *read);
    }
    if (reply.stated_size && reply.body.size() != *reply.stated_size)
        return std::unexpected(std::string("the reply ended before its stated size"));
    return {};
}

}  // namespace

Result<FetchReply> https_get(const std::string& start_url, const FetchOptions& options, const PieceHandler& on_piece) {
    const auto deadline = Clock::now() + options.timeout;
    Handle session(::WinHttpOpen(L"Mirovanta", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (!session.handle) return failed(winhttp_error("start a session", ::GetLastError()));
    // Before any connection is made: the session's handles pass it on.
    if (::WinHttpSetStatusCallback(session.handle, on_status,
                                   WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                   0) == WINHTTP_INVALID_STATUS_CALLBACK)
        return failed(winhttp_error("start a session", ::GetLastError()));
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!::WinHttpSetOption(session.handle, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never))
        return failed(winhttp_error("turn redirects off", ::GetLastError()));

    std::string url = start_url;
    for (int hops = 0;; ++hops) {
        if (!update::is_https_url(url)) return failed("not an https address: " + url);
        if (left_of(deadline) <= 0) return failed(timed_out());
        auto hop = send(session.handle, url, deadline);
        if (!hop) return std::unexpected(hop.error());
        FetchReply reply;
        reply.status = hop->status;
        if (reply.status >= 200 && reply.status <= 299) {
            try {
                if (auto body = read_body(*hop, deadline, options, on_piece, reply); !body)
                    return std::unexpected(body.error());
            } catch (const std::bad_alloc&) {
                return failed("out of memory for the reply");
            }
            return reply;
        }
        if (!update::is_redirect_status(reply.status)) return reply;
        const auto location = header_text(hop->request->handle, WINHTTP_QUERY_LOCATION);
        if (!location) return reply;  // a redirect status without a place to go is the final reply
        if (hops >= options.max_redirects) return failed("too many redirects");
        const auto next = update::resolve_location(url, os::win::narrow(*location));
        if (!next) return failed("the redirect names no address");
        url = *next;
    }
}

}  // namespace host::windows_host
