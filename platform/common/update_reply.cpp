/*
 * Builds the update request address and checks the endpoint's reply. fill_endpoint puts
 * percent-encoded values into the template. parse_update_reply maps the HTTP status and body to no
 * offer, a release, or an error text. It checks nesting depth on the raw text before parsing, then
 * the three required string members, the version's syntax, the package address, and the base64
 * signature. The private helpers are the parts of the version and address checks.
 */
#include "update_reply.hpp"

#include "update_signature.hpp"

#include "platform/url.hpp"

namespace host::update {

namespace {

// Deeper than any reply of ours needs; checked on the text before a value is built.
constexpr int kMaxDepth = 16;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Digits only, with a leading zero allowed only in the single digit 0: "0" and "10" pass, while
// "01" and an empty part fail.
bool is_number(std::string_view part) {
    if (part.empty()) return false;
    for (char c : part)
        if (!is_digit(c)) return false;
    return part.size() == 1 || part.front() != '0';
}

// Dot-separated identifiers; `numeric_rule`: all-digit ones have no leading zero.
bool are_identifiers(std::string_view text, bool numeric_rule) {
    // Each pass takes the text up to the next dot, so an empty piece, as in "a..b" or after a
    // trailing dot, fails.
    while (true) {
        const std::size_t dot = text.find('.');
        const std::string_view id = text.substr(0, dot);
        if (id.empty()) return false;
        bool digits = true;
        for (char c : id) {
            if (!is_identifier_char(c)) return false;
            digits = digits && is_digit(c);
        }
        // Build identifiers are checked with numeric_rule off, so "+01" passes while "-01" fails.
        if (numeric_rule && digits && id.size() > 1 && id.front() == '0') return false;
        if (dot == std::string_view::npos) return true;
        text.remove_prefix(dot + 1);
    }
}

// True when the JSON text never nests deeper than `limit` (strings skipped).
bool nesting_within(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // A backslash skips the byte after it, so an escaped quote does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

template <class T>
Result<T> failed(std::string text) {
    return std::unexpected(std::move(text));
}

bool starts_https(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    if (url.size() < kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        const char c = url[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != kScheme[i]) return false;
    }
    return true;
}

// Controls and blanks have no place in an address sent as it is.
bool has_control_or_blank(std::string_view url) {
    for (char ch : url) {
        const auto c = static_cast<unsigned char>(ch);
        // 0x20 and below covers space and the C0 controls, and 0x7F is DEL; bytes above 0x7F pass.
        if (c <= 0x20 || c == 0x7F) return true;
    }
    return false;
}

}  // namespace

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Every other byte, including each byte of a multi-byte UTF-8 character, becomes %XX with
        // upper-case hex: "/" gives %2F.
        if (is_digit(ch) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || ch == '-' || ch == '.' || ch == '_' ||
            ch == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

std::string fill_endpoint(std::string_view endpoint_template, std::string_view target, std::string_view arch,
                          std::string_view current_version) {
    const std::pair<std::string_view, std::string> fields[] = {
        {"{{target}}", percent_encode(target)},
        {"{{arch}}", percent_encode(arch)},
        {"{{current_version}}", percent_encode(current_version)},
    };
    std::string out;
    std::size_t i = 0;
    // The template is scanned once, left to right, so an inserted value is never scanned again,
    // and unknown "{{...}}" text is copied byte by byte. With arch "x86_64", "{{arch}}/x" gives
    // "x86_64/x".
    while (i < endpoint_template.size()) {
        bool replaced = false;
        for (const auto& [name, value] : fields) {
            if (endpoint_template.substr(i).starts_with(name)) {
                out += value;
                i += name.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out.push_back(endpoint_template[i++]);
    }
    return out;
}

bool is_semantic_version(std::string_view text) {
    std::string_view build;
    // Build metadata is split off first, at the first '+', so a '-' inside it is never read as the
    // start of a pre-release.
    if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
        build = text.substr(plus + 1);
        text = text.substr(0, plus);
        if (!are_identifiers(build, false)) return false;
    }
    // The first '-' of what remains starts the pre-release: "1.2.3-rc.1+b.5" leaves the core
    // "1.2.3".
    if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
        if (!are_identifiers(text.substr(dash + 1), true)) return false;
        text = text.substr(0, dash);
    }
    for (int part = 0; part < 3; ++part) {
        const std::size_t dot = text.find('.');
        if ((part < 2) != (dot != std::string_view::npos)) return false;
        if (!is_number(text.substr(0, dot))) return false;
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    }
    return true;
}

bool is_https_url(std::string_view url) {
    // The host comes right after the two slashes, as written: "https:///x"
    // has none, whatever a lenient parser would make of it.
    if (!starts_https(url) || url.size() < 9 || url[8] == '/' || url[8] == '\\') return false;
    if (has_control_or_blank(url)) return false;
    const auto parsed = parse_url(url);
    // Both the raw-text checks above and the parser must agree: the parsed scheme is https and the
    // host is not empty.
    return parsed && parsed->scheme == "https" && !parsed->host.empty();
}

std::string url_host(std::string_view url) {
    // A blank or control byte gives an empty host, as does text the parser rejects.
    if (has_control_or_blank(url)) return {};
    const auto parsed = parse_url(url);
    return parsed ? parsed->host : std::string();
}

Result<std::optional<UpdateRelease>> parse_update_reply(long status, std::string_view body) {
    using Reply = std::optional<UpdateRelease>;
    // 204 succeeds with no release before the body is looked at; every status other than 200
    // fails, with the status in the error text.
    if (status == 204) return Reply();
    if (status != 200) return failed<Reply>("the update endpoint answered status " + std::to_string(status));
    // Depth is counted on the text first, so a deeply nested body fails without ever being parsed.
    if (!nesting_within(body, kMaxDepth)) return failed<Reply>("the update reply nests too deeply");
    const Json reply = parse_json(body);
    if (reply.is_discarded() || !reply.is_object()) return failed<Reply>("the update reply is not a JSON object");
    // Gives null both for a missing member and for one of another type, so both fail the same
    // check below.
    const auto text = [&](const char* key) -> const std::string* {
        auto it = reply.find(key);
        return it != reply.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    const std::string* version = text("version");
    const std::string* url = text("url");
    const std::string* signature = text("signature");
    if (!version || !url || !signature) return failed<Reply>("the update reply lacks a version, url or signature text");
    if (!is_semantic_version(*version)) return failed<Reply>("the offered version is not a semantic version");
    if (!is_https_url(*url)) return failed<Reply>("the package address is not https");
    // Only the base64 decoding is checked here; the decoded signature file is kept as it is.
    auto signature_file = decode_base64(*signature);
    if (!signature_file) return failed<Reply>("the signature is not base64");
    return Reply(UpdateRelease{*version, *url, std::move(*signature_file)});
}

}  // namespace host::update
