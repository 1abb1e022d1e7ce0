// The Windows updater facility: the WinHTTP transfer's rules against the
// loopback HTTPS stand-in (started beside this program by
// with_transfer_server.sh), the facility's check, download and install, and
// the private install folder with its access list.
#include "https_get_windows.hpp"
#include "known_folders.hpp"
#include "update_reply.hpp"
#include "updater_windows.hpp"
#include "win_text.hpp"

#include "platform/os_crypto.hpp"
#include "test_host/test_host.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <wincrypt.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace host::windows_host;
using host::Json;
using host::update::kMaxPackageBytes;
using host::update::percent_encode;
using testhost::TempDir;
using testhost::doc_tep;
using testhost::ghi_tep;

std::string bytes_of(const unsigned char* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// A throwaway minisign key pair made with libsodium, signing the way the
// minisign tool does (prehashed "ED"), so the verifier sees the tool's form.
class TestKey {
public:
    TestKey() {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(public_key_, secret_key_);
        randombytes_buf(key_id_, sizeof key_id_);
    }
    std::string settings_key() const {
        const std::string line = os::base64_encode("Ed" + bytes_of(key_id_, 8) + bytes_of(public_key_, 32));
        return os::base64_encode("untrusted comment: minisign public key\n" + line + "\n");
    }
    std::string sign(std::string_view message) const {
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           nullptr, 0);
        unsigned char signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr, hash, sizeof hash, secret_key_);
        const std::string comment = "timestamp:1 file:installer.exe";
        const std::string global_message = bytes_of(signature, sizeof signature) + comment;
        unsigned char global[crypto_sign_BYTES];
        crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                             global_message.size(), secret_key_);
        return "untrusted comment: signature from minisign secret key\n" +
               os::base64_encode("ED" + bytes_of(key_id_, 8) + bytes_of(signature, sizeof signature)) +
               "\ntrusted comment: " + comment + "\n" + os::base64_encode(bytes_of(global, sizeof global)) + "\n";
    }

private:
    unsigned char public_key_[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key_[crypto_sign_SECRETKEYBYTES];
    unsigned char key_id_[8];
};

std::string wait_for(const fs::path& file) {
    for (int i = 0; i < 400 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return fs::exists(file) ? doc_tep(file) : std::string();
}

fs::path probe() { return os::executable_folder().value() / L"child_probe.exe"; }

std::wstring user_sid() {
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    ::CloseHandle(token);
    wchar_t* text = nullptr;
    ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text);
    std::wstring out = text ? text : L"";
    ::LocalFree(text);
    return out;
}

// The folder's DACL in SDDL form ("D:P(A;OICI;FA;;;S-1-...)").
std::wstring dacl_text(const fs::path& folder) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                nullptr, &descriptor) != ERROR_SUCCESS)
        return L"(none)";
    wchar_t* text = nullptr;
    ::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                           &text, nullptr);
    std::wstring out = text ? text : L"";
    ::LocalFree(text);
    ::LocalFree(descriptor);
    return out;
}

// Wine keeps no access list set on a file (it reads one back from the unix
// mode), so the folder's own list is checked on Windows only.
bool under_wine() {
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

void expect_private(const fs::path& folder) {
    if (under_wine()) return;
    EXPECT_EQ(dacl_text(folder), L"D:P(A;OICI;FA;;;" + user_sid() + L")") << os::path_text(folder);
}

// ---------------------------------------------------------------- transfers

// The stand-in server's folder and ports. Its throwaway certificate is put in
// the user's trusted roots while the suite runs, by trust_root.exe: WinHTTP
// takes no certificate of the caller's besides the system's store, and under
// wine a root added by the process that then connects is not seen by it.
class WindowsTransfer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const char* unix_dir = std::getenv("VO_TRANSFER_SERVER_DIR");
        ASSERT_NE(unix_dir, nullptr) << "run under with_transfer_server.sh";
        std::string dir = std::string("Z:") + unix_dir;
        std::replace(dir.begin(), dir.end(), '/', '\\');
        dir_ = dir;
        const Json ports = Json::parse(doc_tep(dir_ / "ready.json"));
        https_port_ = ports["https"].get<int>();
        stranger_port_ = ports["stranger"].get<int>();
        http_port_ = ports["http"].get<int>();
        ASSERT_TRUE(run_trust_root(false));
        trusted_ = true;
    }
    static void TearDownTestSuite() {
        if (trusted_) run_trust_root(true);
        trusted_ = false;
    }

    // In a process of its own (see trust_root.cpp): true when it ended with 0.
    static bool run_trust_root(bool remove) {
        std::wstring line = L"\"" + (os::executable_folder().value() / L"trust_root.exe").wstring() + L"\" ";
        if (remove) line += L"--remove ";
        line += L"\"" + (dir_ / "cert.pem").wstring() + L"\"";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                              &pi))
            return false;
        ::WaitForSingleObject(pi.hProcess, 60000);
        DWORD code = 1;
        ::GetExitCodeProcess(pi.hProcess, &code);
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
        return code == 0;
    }

    static std::string url(const std::string& path) { return "https://127.0.0.1:" + std::to_string(https_port_) + path; }
    static std::string http_url(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(http_port_) + path;
    }

    static FetchOptions options(std::uint64_t max_bytes = 1 << 20,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        FetchOptions o;
        o.timeout = timeout;
        o.max_bytes = max_bytes;
        return o;
    }

    static inline fs::path dir_;
    static inline int https_port_ = 0;
    static inline int stranger_port_ = 0;
    static inline int http_port_ = 0;
    static inline bool trusted_ = false;
};

TEST_F(WindowsTransfer, APlainHttpAddressIsRefusedBeforeAnyConnection) {
    for (const std::string& address : {http_url("/ok/10"), std::string("HTTP://127.0.0.1/x"),
                                       std::string("https:///ok/10"), std::string("ftp://127.0.0.1/x")}) {
        auto reply = https_get(address, options());
        ASSERT_FALSE(reply) << address;
        EXPECT_EQ(reply.error(), "not an https address: " + address);
    }
    // Nothing reached the plain server: the stand-in would have answered 200.
}

TEST_F(WindowsTransfer, BodyAndPiecesWithAndWithoutAStatedLength) {
    std::string expected;
    while (expected.size() < 100000) expected += "abcdefghij";
    for (const auto& [path, stated] : {std::pair{"/ok/100000", true}, std::pair{"/chunked/100000", false}}) {
        std::uint64_t total = 0;
        int pieces = 0;
        bool always_stated = true;
        bool never_stated = true;
        auto reply = https_get(url(path), options(), [&](std::uint64_t length, std::optional<std::uint64_t> size) {
            total += length;
            ++pieces;
            always_stated = always_stated && size == std::optional<std::uint64_t>(100000);
            never_stated = never_stated && !size;
        });
        ASSERT_TRUE(reply) << path << ": " << reply.error();
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, expected) << path;
        EXPECT_EQ(total, 100000u) << path;
        EXPECT_GT(pieces, 1) << path;
        EXPECT_TRUE(stated ? always_stated : never_stated) << path;
    }
}

// The same server with a certificate nobody trusts is refused. (Wine reports
// it as a secure channel error, 12157, rather than as a certificate one.)
TEST_F(WindowsTransfer, AStrangersCertificateIsRefused) {
    auto stranger = https_get("https://127.0.0.1:" + std::to_string(stranger_port_) + "/ok/10", options());
    ASSERT_FALSE(stranger) << "answered " << stranger->status;
    EXPECT_TRUE(https_get(url("/ok/10"), options()));
}

TEST_F(WindowsTransfer, HttpsOnlyForTheRequestAndEveryRedirect) {
    const std::string http_ok = http_url("/ok/10");
    EXPECT_FALSE(https_get(http_ok, options()));
    auto to_http = https_get(url("/redirect?to=" + percent_encode(http_ok)), options());
    ASSERT_FALSE(to_http) << "followed to " << to_http->status;
    EXPECT_NE(to_http.error().find("not an https address"), std::string::npos) << to_http.error();
    // An https hop on to an http one still fails.
    EXPECT_FALSE(
        https_get(url("/redirect?to=" + percent_encode(url("/redirect?to=" + percent_encode(http_ok)))), options()));
    // Absolute and relative https hops are followed; ten of them at the most.
    auto absolute = https_get(url("/redirect?to=" + percent_encode(url("/hops/3"))), options());
    ASSERT_TRUE(absolute) << absolute.error();
    EXPECT_EQ(absolute->body, "abcdefghij");
    auto ten = https_get(url("/hops/10"), options());
    ASSERT_TRUE(ten) << ten.error();
    EXPECT_EQ(ten->status, 200);
    EXPECT_EQ(ten->body, "abcdefghij");
    for (const char* path : {"/hops/11", "/loop"}) {
        auto refused = https_get(url(path), options());
        ASSERT_FALSE(refused) << path;
        EXPECT_EQ(refused.error(), "too many redirects") << path;
    }
}

TEST_F(WindowsTransfer, StatusAndSizeCap) {
    struct Case {
        const char* path;
        std::uint64_t cap;
        const char* error;  // a part of the error text; none when a reply is wanted
        long status;
    };
    const Case cases[] = {
        {"/ok/1000", 1000, nullptr, 200},
        {"/ok/1001", 1000, "states a size above the cap", 0},
        {"/chunked/1000", 1000, nullptr, 200},
        {"/chunked/1001", 1000, "larger than the cap", 0},
        {"/chunked/50000", 1000, "larger than the cap", 0},
        {"/claim/2000", 1000, "states a size above the cap", 0},
        {"/claim/500", 1000, "ended before its stated size", 0},
        {"/status/204", 1000, nullptr, 204},
        {"/status/206", 1000, nullptr, 206},
        {"/status/404", 1000, nullptr, 404},
        {"/status/500", 1000, nullptr, 500},
    };
    for (const auto& c : cases) {
        std::uint64_t reported = 0;
        auto reply = https_get(url(c.path), options(c.cap),
                               [&](std::uint64_t length, std::optional<std::uint64_t>) { reported += length; });
        ASSERT_EQ(reply.has_value(), c.error == nullptr) << c.path << ": " << (reply ? "a reply" : reply.error());
        EXPECT_LE(reported, c.cap) << c.path << ": no piece past the cap is reported";
        if (!reply) {
            EXPECT_NE(reply.error().find(c.error), std::string::npos) << c.path << ": " << reply.error();
            continue;
        }
        EXPECT_EQ(reply->status, c.status) << c.path;
        if (c.status >= 300) {
            EXPECT_EQ(reply->body, "") << c.path << ": only a 2xx body is kept";
        }
    }
}

TEST_F(WindowsTransfer, TheTimeOutBoundsTheWholeRequest) {
    // Bytes keep arriving, so only a bound on the whole request ends it.
    const auto start = std::chrono::steady_clock::now();
    auto reply = https_get(url("/trickle"), options(1 << 20, std::chrono::milliseconds(1500)));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().find("timed out"), std::string::npos) << reply.error();
    EXPECT_GE(elapsed, std::chrono::milliseconds(1450));
}

TEST_F(WindowsTransfer, AHeadThatTricklesInEndsAtTheDeadline) {
    // The head comes in one byte every 200 ms for 30 s: no wait for a byte
    // is long, so only a bound on the whole request ends it at 1.5 s rather
    // than once the head is whole (a reader that waits for the head first
    // fails only then, at 30 s; 20 s is a generous wait for 1.5).
    const auto start = std::chrono::steady_clock::now();
    auto reply = https_get(url("/slow-head/150"), options(1 << 20, std::chrono::milliseconds(1500)));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply) << "the whole head was waited for: " << reply->status;
    EXPECT_NE(reply.error().find("timed out"), std::string::npos) << reply.error();
    EXPECT_GE(elapsed, std::chrono::milliseconds(1450));
    EXPECT_LT(elapsed, std::chrono::seconds(20));
    // Given the time, the same slow head is a good reply.
    auto slow = https_get(url("/slow-head/5"), options());
    ASSERT_TRUE(slow) << slow.error();
    EXPECT_EQ(slow->status, 200);
    EXPECT_EQ(slow->body, "abcdefghij");
}

TEST_F(WindowsTransfer, UpdaterCheckAndDownload) {
    TestKey key;
    const std::string package = "MZ" + std::string(70000, 'p');
    ghi_tep(dir_ / "goi.exe", package);
    const std::string signature = key.sign(package);
    auto endpoint = [&](long status, const std::string& body) {
        return url("/reply/{{target}}/{{arch}}/{{current_version}}?status=" + std::to_string(status) +
                   "&b64=" + percent_encode(os::base64_encode(body)));
    };
    const std::string offer = Json{{"version", "2.0.0"}, {"url", url("/file/goi.exe")},
                                   {"signature", os::base64_encode(signature)}}
                                  .dump();
    auto facility_for = [&](const std::string& endpoint_url) {
        Json settings = {{"endpoints", {endpoint_url}}, {"public_key", key.settings_key()},
                         {"windows", {{"install_mode", "quiet"}}}};
        UpdaterContext context;
        context.running_version = "0.1.43";
        context.identifier = "vn.example.updater-test";
        return make_windows_updater(settings, context);
    };
    host::UpdaterOptions yes{[](std::string_view, const host::UpdateRelease&) { return true; }};
    host::UpdaterOptions no{[](std::string_view, const host::UpdateRelease&) { return false; }};

    auto updater = facility_for(endpoint(200, offer))->build(yes);
    ASSERT_TRUE(updater) << updater.error();
    auto found = (*updater)->check();
    ASSERT_TRUE(found && *found) << (found ? "none" : found.error());
    EXPECT_EQ((*found)->version, "2.0.0");
    EXPECT_EQ((*found)->signature, signature);
    EXPECT_NE(doc_tep(dir_ / "requests.txt").find("/reply/windows/x86_64/0.1.43\n"), std::string::npos);
    auto refused = (*facility_for(endpoint(200, offer))->build(no))->check();
    EXPECT_TRUE(refused && !*refused);
    auto nothing = (*facility_for(endpoint(204, ""))->build(yes))->check();
    EXPECT_TRUE(nothing && !*nothing);
    EXPECT_FALSE((*facility_for(endpoint(500, offer))->build(yes))->check());

    std::uint64_t total = 0;
    auto downloaded = (*updater)->download(**found, [&](std::uint64_t length, std::optional<std::uint64_t> size) {
        total += length;
        EXPECT_EQ(size, std::optional<std::uint64_t>(package.size()));
    });
    ASSERT_TRUE(downloaded) << downloaded.error();
    EXPECT_EQ(downloaded->bytes, package);
    EXPECT_EQ(total, package.size());

    host::UpdateRelease tampered = **found;
    tampered.signature = key.sign(package + "x");
    EXPECT_FALSE((*updater)->download(tampered, {}));
    host::UpdateRelease missing = **found;
    missing.url = url("/status/404");
    EXPECT_FALSE((*updater)->download(missing, {}));
    // The real cap: a stated length above 512 MiB fails before the body.
    host::UpdateRelease huge = **found;
    huge.url = url("/claim/" + std::to_string(kMaxPackageBytes + 1));
    auto too_big = (*updater)->download(huge, {});
    ASSERT_FALSE(too_big);
    EXPECT_NE(too_big.error().find("cap"), std::string::npos) << too_big.error();
    host::UpdateRelease plain = **found;
    plain.url = http_url("/file/goi.exe");
    EXPECT_FALSE((*updater)->download(plain, {}));
}

// ---------------------------------------------------------------- redirects read

TEST(WindowsUpdaterLocation, RedirectTargetsAreReadAgainstTheAddressThatAnswered) {
    const std::string base = "https://a.example:8443/dir/page?q=1#f";
    const std::pair<const char*, const char*> cases[] = {
        {"https://b.example/x", "https://b.example/x"},
        {"http://b.example/x", "http://b.example/x"},  // read as written; the transfer refuses it
        {"//c.example/y", "https://c.example/y"},
        {"/root?z=2", "https://a.example:8443/root?z=2"},
        {"next", "https://a.example:8443/dir/next"},
        {"?other", "https://a.example:8443/dir/page?other"},
        {"#frag", "https://a.example:8443/dir/page?q=1"},
    };
    for (const auto& [location, expected] : cases)
        EXPECT_EQ(host::update::resolve_location(base, location).value_or("(none)"), expected) << location;
    EXPECT_FALSE(host::update::resolve_location(base, ""));
    EXPECT_EQ(host::update::resolve_location("https://a.example", "x").value_or("(none)"), "https://a.example/x");
}

// ---------------------------------------------------------------- install

TEST(WindowsUpdateInstall, PrivateFolderOnlyThisUserCanEnter) {
    TempDir base;
    auto folder = private_update_folder(base.path(), "vn.example.app");
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, base.path() / L"vn.example.app" / L"update");
    EXPECT_TRUE(fs::is_directory(*folder));
    expect_private(*folder);
    // A folder made before with the parent's access gets the private one.
    fs::remove(*folder);
    fs::create_directory(*folder);
    ASSERT_TRUE(private_update_folder(base.path(), "vn.example.app"));
    expect_private(*folder);

    // A file in the folder's place is no folder.
    ghi_tep(base / "vn.example.other", "");
    EXPECT_FALSE(private_update_folder(base.path(), "vn.example.other"));
    for (const char* bad : {"", ".", "..", "a\\b", "a/b", "c:", "a?", "trailing."})
        EXPECT_FALSE(private_update_folder(base.path(), bad)) << bad;
}

TEST(WindowsUpdateInstall, WritesInstallerExeAndStartsItQuietly) {
    TempDir base;
    auto folder = private_update_folder(base.path(), "vn.example.app");
    ASSERT_TRUE(folder) << folder.error();
    // An older installer is replaced.
    ghi_tep(*folder / "installer.exe", "old");
    const std::string installer = doc_tep(probe());
    const fs::path relaunch = L"C:\\Program Files\\M\u1ee5c\\mirovanta.exe";
    ASSERT_TRUE(start_installer(*folder, installer, relaunch));
    EXPECT_EQ(wait_for(*folder / "installer-args.txt"),
              "[--quiet]\n[--relaunch=C:\\Program Files\\M\xe1\xbb\xa5" "c\\mirovanta.exe]\nno-console-window\n");
    EXPECT_EQ(doc_tep(*folder / "installer.exe"), installer);
    for (const auto& entry : fs::directory_iterator(*folder))
        EXPECT_EQ(entry.path().extension(), entry.path().filename() == L"installer.exe" ? L".exe" : L".txt")
            << "left behind: " << os::path_text(entry.path());

    // What an install ended before its rename left goes with the next one;
    // what only looks like it stays.
    ghi_tep(*folder / ".installer-0123456789abcdef.tmp", "partial");
    ghi_tep(*folder / ".installer-0123456789abcdeg.tmp", "not the writer's");
    fs::create_directory(*folder / ".installer-1111111111111111.tmp");
    ASSERT_TRUE(start_installer(*folder, installer, relaunch));
    EXPECT_FALSE(fs::exists(*folder / ".installer-0123456789abcdef.tmp"));
    EXPECT_EQ(doc_tep(*folder / ".installer-0123456789abcdeg.tmp"), "not the writer's");
    EXPECT_TRUE(fs::is_directory(*folder / ".installer-1111111111111111.tmp"));

    // Bytes that are no program are written but do not start: an error.
    TempDir other;
    auto second = private_update_folder(other.path(), "vn.example.app");
    ASSERT_TRUE(second);
    EXPECT_FALSE(start_installer(*second, "not a program", relaunch));
}

// The installer leaves the program's job where the job allows it, and starts
// inside it where it does not: job_probe starts it from inside a job that ends
// everything in it once closed.
TEST(WindowsUpdateInstall, TheInstallerLeavesTheJobWhereTheJobAllows) {
    BOOL test_in_job = TRUE;
    ASSERT_TRUE(::IsProcessInJob(::GetCurrentProcess(), nullptr, &test_in_job));
    ASSERT_FALSE(test_in_job) << "run outside any job: an outer job decides the breakaway too";
    struct Case {
        const char* name;
        DWORD limits;
        const char* installer;  // where the installer found itself
    };
    const Case cases[] = {
        {"breakaway_refused", 0, "in-job\n"},
        {"breakaway_allowed", JOB_OBJECT_LIMIT_BREAKAWAY_OK, "no-job\n"},
        {"silent_breakaway", JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK, "no-job\n"},
    };
    const std::wstring job_probe = (os::executable_folder().value() / L"job_probe.exe").wstring();
    for (const auto& c : cases) {
        TempDir base;
        auto folder = private_update_folder(base.path(), "vn.example.app");
        ASSERT_TRUE(folder) << folder.error();
        HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
        ASSERT_NE(job, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | c.limits;
        ASSERT_TRUE(::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits));
        std::wstring line = os::win::command_line(job_probe, {folder->wstring(), probe().wstring()});
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        ASSERT_TRUE(::CreateProcessW(job_probe.c_str(), line.data(), nullptr, nullptr, FALSE,
                                     CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
        EXPECT_TRUE(::AssignProcessToJobObject(job, pi.hProcess)) << c.name;
        ::ResumeThread(pi.hThread);
        EXPECT_EQ(::WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0) << c.name;
        DWORD code = 99;
        ::GetExitCodeProcess(pi.hProcess, &code);
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
        EXPECT_EQ(code, 0u) << c.name << ": the installer did not start";
        EXPECT_EQ(wait_for(*folder / "installer-args.txt"),
                  "[--quiet]\n[--relaunch=C:\\Program Files\\Mirovanta\\mirovanta.exe]\nno-console-window\n")
            << c.name;
        EXPECT_EQ(doc_tep(*folder / "installer-job.txt"), c.installer) << c.name;
        ::CloseHandle(job);
    }
}

// The facility's install in this user's %LOCALAPPDATA%: a forged package
// writes nothing; a verified one is written, started, and the process ends.
TEST(WindowsUpdateInstall, InstallVerifiesWritesStartsAndEnds) {
    TestKey key;
    const std::string identifier = "vn.example.updater-install-" + std::to_string(::GetCurrentProcessId());
    auto local = os::win::known_folder(os::win::KnownFolder::local_app_data);
    ASSERT_TRUE(local);
    const fs::path app = *local / os::win::path_from_utf8(identifier);
    const fs::path folder = app / L"update";
    Json settings = {{"endpoints", {"https://127.0.0.1/update"}}, {"public_key", key.settings_key()}};
    int ended = 0;
    UpdaterContext context;
    context.running_version = "0.1.43";
    context.identifier = identifier;
    context.end_process = [&] { ++ended; };
    auto updater = make_windows_updater(settings, context)->build(
        host::UpdaterOptions{[](std::string_view, const host::UpdateRelease&) { return true; }});
    ASSERT_TRUE(updater) << updater.error();

    const std::string installer = doc_tep(probe());
    host::UpdatePackage forged{{"2.0.0", "https://127.0.0.1/goi.exe", key.sign(installer + "x")}, installer};
    EXPECT_FALSE((*updater)->install(forged));
    EXPECT_FALSE(fs::exists(folder / "installer.exe"));
    EXPECT_EQ(ended, 0);

    host::UpdatePackage good{{"2.0.0", "https://127.0.0.1/goi.exe", key.sign(installer)}, installer};
    ASSERT_TRUE((*updater)->install(good));
    EXPECT_EQ(ended, 1);
    const std::string self = os::path_text(os::win::executable_path().value());
    EXPECT_EQ(wait_for(folder / "installer-args.txt"), "[--quiet]\n[--relaunch=" + self + "]\nno-console-window\n");
    EXPECT_EQ(doc_tep(folder / "installer.exe"), installer);
    expect_private(folder);
    // The stand-in has ended once its record is there; its file can go.
    std::error_code ignored;
    for (int i = 0; i < 40 && fs::remove_all(app, ignored) == static_cast<std::uintmax_t>(-1); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace
