/*
 * Converts between the program's UTF-8 and Win32's UTF-16, builds and splits command lines as
 * CommandLineToArgvW reads them, and turns Win32 error numbers into errors with the system's
 * message. Text from the parser and from FormatMessageW goes through narrow with mend, so those
 * results are valid UTF-8.
 */
#include "win_text.hpp"

#include <windows.h>
#include <shellapi.h>

namespace os::win {

Result<std::wstring> widen(std::string_view utf8) {
    if (utf8.empty()) return std::wstring();
    // MultiByteToWideChar takes an int length, so an input longer than 0x7FFFFFFF bytes is refused
    // before the cast below.
    if (utf8.size() > 0x7FFFFFFF) return std::unexpected(error_of(ErrorKind::too_large));
    const int size = static_cast<int>(utf8.size());
    // The first call with a null buffer only measures; MB_ERR_INVALID_CHARS makes it fail (0) on
    // any invalid byte, which is reported as an illegal byte sequence.
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
    if (n <= 0) return std::unexpected(error_of(ErrorKind::illegal_byte_sequence));
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, out.data(), n);
    return out;
}

std::string narrow(std::wstring_view utf16, bool mend) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        std::uint32_t c = static_cast<std::uint16_t>(utf16[i]);
        // A high surrogate joins the next unit only when that one is a low surrogate; e.g. D83D
        // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as four bytes.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size()) {
            const std::uint32_t low = static_cast<std::uint16_t>(utf16[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        // Only lone surrogates are still in this range here; without mend they fall through to the
        // three-byte branch.
        if (mend && c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

fs::path path_from_utf8(std::string_view utf8) {
    auto wide = widen(utf8);
    if (wide) return fs::path(*wide);
    // Not UTF-8: keep the bytes as they are, so that the path names nothing real.
    return fs::path(std::wstring(utf8.begin(), utf8.end()));
}

// One argument as the C runtime's command-line parser reads it back: quoted
// when it holds blanks or quotes (or is empty), backslashes doubled only where
// they come before a quote.
namespace {

void append_argument(std::wstring& line, std::wstring_view arg) {
    if (!line.empty()) line += L' ';
    // An argument without blanks or quotes goes in bare with its backslashes untouched, since the
    // parser takes backslashes literally unless a quote follows; the empty argument needs quotes
    // to be read back at all.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // n backslashes before a quote become 2n+1: the doubled ones read back as n and the odd
        // one escapes the quote; e.g. a\"b becomes "a\\\"b".
        if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
        else line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

}  // namespace

std::wstring command_line(std::wstring_view program, const std::vector<std::wstring>& args) {
    std::wstring line;
    append_argument(line, program);
    for (const auto& arg : args) append_argument(line, arg);
    return line;
}

std::vector<std::string> split_command_line(const std::wstring& line) {
    std::vector<std::string> out;
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &count);
    // When the parse fails the result is empty, without even the program path.
    if (!argv) return out;
    for (int i = 0; i < count; ++i) out.push_back(narrow(argv[i], true));
    ::LocalFree(argv);
    return out;
}

std::vector<std::string> launch_arguments() { return split_command_line(::GetCommandLineW()); }

Error error_of_code(unsigned long code) {
    wchar_t* buffer = nullptr;
    // Language 0: the system's own choice, which is the user's language where
    // the system has its messages in it.
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string message;
    if (n > 0 && buffer) {
        message = narrow(std::wstring_view(buffer, n), true);
        // The system ends its messages with a line end; the message's own
        // punctuation stays.
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    }
    if (buffer) ::LocalFree(buffer);
    // When the system has no message for the code, the number stands in, so the message is never
    // empty.
    if (message.empty()) message = "Windows error " + std::to_string(code);
    return Error{static_cast<int>(code), std::move(message)};
}

}  // namespace os::win
