// A stand-in for the engine under wine, where no Node.js runs: built as
// node.exe, it is started as the shell starts its runtime (the entry script's
// path its one argument) and does what the Linux tests' stand-in script
// (tests/stand-ins/may-chay/src/index.js) does, steered by the same
// "thu-may-chay.json" in QL_HOME, read again at every request:
//   ghi_moi_truong  path: the environment, as [name, value] pairs in order, written at start
//   tep_cong        path of the port file to write (default QL_HOME\config.json)
//   cong_ghi        port to write instead of the real one
//   che_do          "binh_thuong" | "sap" (exit 3 at start) | "im" (never listens)
//                   | "treo" (accepts, never answers) | "rac" (answers garbage)
//                   | "ngat" (stalls in the middle of a reply)
//                   | "khong_json" (GET /vo/song answers a body that is not JSON)
//   song            {"mo": N, "chay": M}: the answer of GET /vo/song
//   tat             "thoat" (default: exit after answering POST /vo/tat) | "o_lai"
//   tep_yeu_cau     path: one line per request, "<METHOD> <path> <status>"
//   theo_cha        false: keeps running when the shell that started it has gone
// Like node, it ends with code 1 when its script does not exist. After its
// first line it says whether it has a console window.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// In the order written, as the script writes them.
using Json = nlohmann::ordered_json;

std::string utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                        nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring wide(std::string_view text) {
    if (text.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::wstring variable(const wchar_t* name) {
    const DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(name, value.data(), n);
    value.resize(got);
    return value;
}

std::wstring home() {
    std::wstring value = variable(L"QL_HOME");
    return value.empty() ? L"." : value;
}

std::string read_whole(const std::wstring& path) {
    HANDLE f = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return {};
    std::string out;
    char buffer[4096];
    DWORD n = 0;
    while (::ReadFile(f, buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
    ::CloseHandle(f);
    return out;
}

void write_whole(const std::wstring& path, const std::string& text, bool append) {
    HANDLE f = ::CreateFileW(path.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             append ? OPEN_ALWAYS : CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    ::WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::CloseHandle(f);
}

// Whole when it appears: a test waits for the name. A file that is open
// (a reader of the port file) cannot be replaced at that moment: tried again.
void write_atomic(const std::wstring& path, const std::string& text) {
    const std::wstring temp = path + L"." + std::to_wstring(::GetCurrentProcessId()) + L".tmp";
    write_whole(temp, text, false);
    for (int i = 0; i < 500 && !::MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING); ++i) ::Sleep(10);
}

Json control() {
    Json c = Json::parse(read_whole(home() + L"\\thu-may-chay.json"), nullptr, false);
    return c.is_object() ? c : Json::object();
}

std::string text_of(const Json& c, const char* key, const char* otherwise) {
    auto it = c.find(key);
    return it != c.end() && it->is_string() ? it->get<std::string>() : otherwise;
}

void out(DWORD which, const std::string& text) {
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::mutex record_lock;
void record(const Json& c, const std::string& line) {
    const std::string file = text_of(c, "tep_yeu_cau", "");
    if (file.empty()) return;
    std::lock_guard lock(record_lock);
    write_whole(wide(file), line + "\n", true);
}

void send_all(SOCKET s, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const int n = ::send(s, bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

void reply(SOCKET s, int status, const std::string& body) {
    const char* reason = status == 200 ? "OK" : status == 403 ? "Forbidden" : status == 404 ? "Not Found" : "Status";
    send_all(s, "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: application/json\r\n" +
                    "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    ::shutdown(s, SD_SEND);
    ::closesocket(s);
}

std::string lower(std::string text) {
    for (auto& ch : text)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return text;
}

void serve(SOCKET s, const std::string& key) {
    std::string data;
    char buffer[4096];
    while (data.find("\r\n\r\n") == std::string::npos && data.size() < 65536) {
        const int n = ::recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ::closesocket(s);
            return;
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string head = data.substr(0, data.find("\r\n\r\n"));
    const Json c = control();
    std::vector<std::string> lines;
    for (std::size_t from = 0;;) {
        const auto end = head.find("\r\n", from);
        lines.push_back(head.substr(from, end == std::string::npos ? std::string::npos : end - from));
        if (end == std::string::npos) break;
        from = end + 2;
    }
    const auto first_space = lines[0].find(' ');
    const std::string method = lines[0].substr(0, first_space);
    const auto second_space = lines[0].find(' ', first_space + 1);
    const std::string target =
        first_space == std::string::npos ? "" : lines[0].substr(first_space + 1, second_space - first_space - 1);
    std::string given;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].find(':');
        if (colon == std::string::npos || colon == 0) continue;
        std::string name = lines[i].substr(0, colon);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        if (lower(name) != "x-ql-vo") continue;
        given = lines[i].substr(colon + 1);
        while (!given.empty() && given.front() == ' ') given.erase(0, 1);
        while (!given.empty() && given.back() == ' ') given.pop_back();
    }
    const std::string mode = text_of(c, "che_do", "binh_thuong");
    if (mode == "treo") {
        record(c, method + " " + target + " treo");
        return;  // the connection stays open, unanswered
    }
    if (mode == "rac") {
        record(c, method + " " + target + " rac");
        send_all(s, std::string("HTTP\xff\xfe\r\n\r\n{}"));
        ::shutdown(s, SD_SEND);
        ::closesocket(s);
        return;
    }
    if (mode == "ngat") {
        record(c, method + " " + target + " ngat");
        send_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"mo\":");
        return;  // stalls in the middle of the reply
    }
    if (given != key) {
        record(c, method + " " + target + " 403");
        reply(s, 403, "{\"loi\":\"khoa\"}");
        return;
    }
    record(c, method + " " + target + " 200");
    if (method == "GET" && target == "/vo/song" && mode == "khong_json") return reply(s, 200, "con song");
    if (method == "GET" && target == "/vo/song") {
        const Json song = c.contains("song") && c["song"].is_object() ? c["song"] : Json{{"mo", 0}, {"chay", 0}};
        Json body = Json::object();
        for (const char* name : {"mo", "chay"})
            if (song.contains(name)) body[name] = song[name];
        return reply(s, 200, body.dump());
    }
    if (method == "GET" && target == "/may-nay") return reply(s, 200, "{\"may\":\"thu\"}");
    if (method == "POST" && target == "/vo/tat") {
        reply(s, 200, "{\"tat\":true}");
        if (text_of(c, "tat", "thoat") == "thoat") ::ExitProcess(0);
        return;
    }
    reply(s, 404, "{}");
}

DWORD parent_id() {
    DWORD parent = 0;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == ::GetCurrentProcessId()) {
            parent = entry.th32ParentProcessID;
            break;
        }
    }
    ::CloseHandle(snapshot);
    return parent;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (!argv || argc < 2 || ::GetFileAttributesW(argv[1]) == INVALID_FILE_ATTRIBUTES) {
        out(STD_ERROR_HANDLE, "Error: Cannot find module '" + (argv && argc > 1 ? utf8(argv[1]) : "") + "'\n");
        return 1;
    }
    const Json start = control();
    out(STD_OUTPUT_HANDLE, "may chay thu bat dau pid " + std::to_string(::GetCurrentProcessId()) + "\n");
    // Whether a console window came with it (the shell starts it without one).
    out(STD_OUTPUT_HANDLE, ::GetConsoleWindow() ? "console-window\n" : "no-console-window\n");
    if (const std::string file = text_of(start, "ghi_moi_truong", ""); !file.empty()) {
        Json pairs = Json::array();
        wchar_t* block = ::GetEnvironmentStringsW();
        for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
            const std::wstring_view entry(e);
            // "=C:=C:\folder": the hidden per-drive folders, which node does not list either.
            if (entry.front() == L'=') continue;
            const auto eq = entry.find(L'=');
            pairs.push_back({utf8(entry.substr(0, eq)), eq == std::wstring_view::npos ? "" : utf8(entry.substr(eq + 1))});
        }
        ::FreeEnvironmentStringsW(block);
        write_atomic(wide(file), pairs.dump());
    }
    if (text_of(start, "che_do", "") == "sap") return 3;

    // Ends with the shell that started it, so a failed test leaves no engine behind.
    if (variable(L"QL_THEO_CHA") == L"1" && !(start.contains("theo_cha") && start["theo_cha"] == false)) {
        HANDLE parent = ::OpenProcess(SYNCHRONIZE, FALSE, parent_id());
        if (!parent) return 0;
        std::thread([parent] {
            ::WaitForSingleObject(parent, INFINITE);
            ::ExitProcess(0);
        }).detach();
    }

    if (text_of(start, "che_do", "") == "im") {
        ::Sleep(INFINITE);  // running, but never reachable
        return 0;
    }
    WSADATA wsa{};
    if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 2;
    SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (listener == INVALID_SOCKET || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0)
        return 2;
    int length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const Json port = start.contains("cong_ghi") ? start["cong_ghi"] : Json(ntohs(address.sin_port));
    const std::string port_file = text_of(start, "tep_cong", "");
    write_atomic(port_file.empty() ? home() + L"\\config.json" : wide(port_file),
                 Json{{"cong", port}, {"pid", ::GetCurrentProcessId()}}.dump());

    const std::string key = utf8(variable(L"QL_KHOA_VO"));
    for (;;) {
        SOCKET s = ::accept(listener, nullptr, nullptr);
        if (s == INVALID_SOCKET) continue;
        std::thread([s, key] { serve(s, key); }).detach();
    }
}
