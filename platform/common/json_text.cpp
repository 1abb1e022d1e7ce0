#include "platform/json_text.hpp"

#include "platform/host.hpp"
#include "platform/os.hpp"

#include <algorithm>
#include <string>

namespace host {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The four hexadecimal digits at `at` as a number, or -1.
int hex4(std::string_view text, std::size_t at) {
    if (text.size() < 4 || at > text.size() - 4) return -1;
    int value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        int digit;
        if (is_digit(c)) {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return -1;
        }
        value = value * 16 + digit;
    }
    return value;
}

// The parser refuses a number that reads as infinite. Written as 0.d... x 10^m
// (d not 0), a number is finite for every m up to 308 and infinite for every m
// from 310; at 309 the parser itself decides, on the number alone.
bool fits_double(std::string_view number) {
    std::size_t i = number.front() == '-' ? 1 : 0;
    long long m = 0;
    bool significant = false;
    for (; i < number.size() && is_digit(number[i]); ++i) {
        if (number[i] != '0') significant = true;
        if (significant) ++m;
    }
    if (i < number.size() && number[i] == '.') {
        for (++i; i < number.size() && is_digit(number[i]); ++i) {
            if (significant) continue;
            if (number[i] == '0') {
                --m;
            } else {
                significant = true;
            }
        }
    }
    if (!significant) return true;  // a zero, however written
    if (i < number.size()) {         // the exponent
        ++i;
        const bool negative = number[i] == '-';
        if (number[i] == '-' || number[i] == '+') ++i;
        long long exponent = 0;
        for (; i < number.size(); ++i) exponent = std::min(exponent * 10 + (number[i] - '0'), 1LL << 40);
        m += negative ? -exponent : exponent;
    }
    if (m != 309) return m < 309;
    return !parse_json(number).is_discarded();
}

class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    bool run(std::size_t max_depth, const std::function<void(const JsonMemberText&)>& member) {
        // A byte order mark may open the text, and nothing else outside ASCII.
        if (!text_.empty() && text_[0] == '\xEF') {
            if (!text_.starts_with("\xEF\xBB\xBF")) return false;
            at_ = 3;
        }
        std::string open;  // the arrays and objects the pass is in, by '[' or '{'
        open.reserve(std::min<std::size_t>(max_depth, 64));
        // Where the outermost object's member now read begins.
        std::size_t key_start = 0;
        std::size_t key_end = 0;
        std::size_t value_start = 0;
        // A member's key and its colon, up to where its value starts.
        auto key = [&] {
            skip_space();
            const std::size_t start = at_;
            if (!is('"') || !string()) return false;
            const std::size_t end = at_;
            skip_space();
            if (!is(':')) return false;
            ++at_;
            skip_space();
            if (open.size() == 1) {
                key_start = start;
                key_end = end;
                value_start = at_;
            }
            return true;
        };
        for (;;) {
            // A value starts here.
            skip_space();
            if (is('[') || is('{')) {
                if (open.size() >= max_depth) return false;
                const char opener = text_[at_++];
                open.push_back(opener);
                skip_space();
                if (!is(opener == '{' ? '}' : ']')) {
                    if (opener == '{' && !key()) return false;
                    continue;
                }
                ++at_;
                open.pop_back();
            } else if (!scalar()) {
                return false;
            }
            // A value ends here: a member of the outermost object, the end of
            // the text, or what comes next in the arrays and objects around it.
            for (;;) {
                if (member && open.size() == 1 && open[0] == '{')
                    member({text_.substr(key_start, key_end - key_start), text_.substr(value_start, at_ - value_start)});
                skip_space();
                if (open.empty()) return at_ == text_.size();
                if (is(',')) {
                    ++at_;
                    if (open.back() == '{' && !key()) return false;
                    break;
                }
                if (!is(open.back() == '{' ? '}' : ']')) return false;
                ++at_;
                open.pop_back();
            }
        }
    }

private:
    bool is(char c) const { return at_ < text_.size() && text_[at_] == c; }

    void skip_space() {
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++at_;
        }
    }

    bool scalar() {
        if (is('"')) return string();
        if (is('-') || (at_ < text_.size() && is_digit(text_[at_]))) return number();
        for (std::string_view word : {"true", "false", "null"}) {
            if (text_.substr(at_).starts_with(word)) {
                at_ += word.size();
                return true;
            }
        }
        return false;
    }

    bool number() {
        const std::size_t start = at_;
        auto digits = [this] {
            const std::size_t from = at_;
            while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
            return at_ > from;
        };
        if (is('-')) ++at_;
        if (is('0')) {
            ++at_;
        } else if (!digits()) {
            return false;
        }
        if (is('.')) {
            ++at_;
            if (!digits()) return false;
        }
        if (is('e') || is('E')) {
            ++at_;
            if (is('+') || is('-')) ++at_;
            if (!digits()) return false;
        }
        return fits_double(text_.substr(start, at_ - start));
    }

    // At the opening quote; ends past the closing one.
    bool string() {
        ++at_;
        while (at_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c == '\\') {
                if (!escape()) return false;
                continue;
            }
            if (c < 0x20) return false;  // control characters, NUL among them, only escaped
            if (c < 0x80) {
                ++at_;
                continue;
            }
            const std::size_t length = os::utf8_sequence_length(text_, at_);
            if (length == 0) return false;
            at_ += length;
        }
        return false;
    }

    // At a backslash: one escape, or a surrogate pair's two.
    bool escape() {
        if (++at_ >= text_.size()) return false;
        const char c = text_[at_++];
        if (c != 'u') return std::string_view("\"\\/bfnrt").find(c) != std::string_view::npos;
        const int unit = hex4(text_, at_);
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
        at_ += 4;
        if (unit < 0xD800 || unit > 0xDBFF) return true;
        if (!text_.substr(at_).starts_with("\\u")) return false;
        const int low = hex4(text_, at_ + 2);
        if (low < 0xDC00 || low > 0xDFFF) return false;
        at_ += 6;
        return true;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

bool scan_json(std::string_view text, std::size_t max_depth,
               const std::function<void(const JsonMemberText&)>& member) {
    return Scanner(text).run(max_depth, member);
}

bool json_key_is(std::string_view token, std::string_view name) {
    if (token.size() < 2) return false;
    const std::string_view body = token.substr(1, token.size() - 2);
    if (body.find('\\') == std::string_view::npos) return body == name;
    // No escape is more than six times as long as what it stands for: a
    // longer key is another key, and is not decoded at all.
    if (body.size() > 6 * name.size()) return false;
    const Json key = parse_json(token);
    return key.is_string() && key.get_ref<const std::string&>() == name;
}

}  // namespace host
