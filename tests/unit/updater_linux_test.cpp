// The Linux updater facility: the minisign verifier, the endpoint and its
// reply, the transfer rules against a loopback HTTPS server, and the quiet
// install into a private cache folder.
#include "https_fetch.hpp"
#include "update_reply.hpp"
#include "update_signature.hpp"
#include "updater_linux.hpp"

#include "test_host/minisign_tool.hpp"
#include "test_host/test_host.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace host::linux_host;
using namespace host::update;
using host::Json;
using testhost::TempDir;
using testhost::doc_tep;
using testhost::ghi_tep;

std::string encode_base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n') lines.push_back(std::exchange(line, {}));
        else line += c;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// Flips one bit of the decoded bytes of a base64 line at `index`.
std::string flip_in_base64(const std::string& line, std::size_t index) {
    auto bytes = decode_base64(line);
    if (!bytes) return line;
    (*bytes)[index] = static_cast<char>((*bytes)[index] ^ 0x01);
    return encode_base64(*bytes);
}

// Two throwaway key pairs and a package signed with the first, both ways, by
// the minisign tool itself.
class MinisignKeys {
public:
    MinisignKeys() {
        for (const char* name : {"a", "b"}) {
            EXPECT_TRUE(testhost::minisign_key_pair(dir_ / (std::string(name) + ".pub"),
                                                    dir_ / (std::string(name) + ".key")));
        }
    }
    std::string public_file(const char* name = "a") const { return doc_tep(dir_ / (std::string(name) + ".pub")); }
    MinisignPublicKey key(const char* name = "a") const { return *parse_public_key(public_file(name)); }
    std::string settings_key(const char* name = "a") const { return encode_base64(public_file(name)); }

    // The signature file of `bytes`, prehashed or legacy, with `comment` trusted.
    std::string sign(const std::string& bytes, bool legacy = false, const char* key = "a",
                     const std::string& comment = "timestamp:1 file:goi") const {
        const fs::path file = dir_ / "goi.bin";
        ghi_tep(file, bytes);
        EXPECT_TRUE(testhost::minisign_sign(dir_ / (std::string(key) + ".key"), file, dir_ / "goi.minisig", legacy,
                                            comment));
        return doc_tep(dir_ / "goi.minisig");
    }
    const fs::path& dir() const { return dir_.path(); }

private:
    TempDir dir_;
};

// ---------------------------------------------------------------- verifier

TEST(UpdateSignature, TheToolsSignaturesAndEveryKindOfDamage) {
    MinisignKeys keys;
    const std::string package = "#!/bin/sh\necho goi cap nhat\n" + std::string(5000, 'x');
    const std::string prehashed = keys.sign(package);
    const std::string legacy = keys.sign(package, true);
    ASSERT_EQ(lines_of(prehashed).size(), 4u);
    ASSERT_EQ(decode_base64(lines_of(prehashed)[1])->substr(0, 2), "ED");
    ASSERT_EQ(decode_base64(lines_of(legacy)[1])->substr(0, 2), "Ed");
    const std::string other_key = keys.sign(package, false, "b");

    auto edit = [](const std::string& sig, auto change) {
        auto lines = lines_of(sig);
        change(lines);
        return join_lines(lines);
    };
    std::string flipped_package = package;
    flipped_package[100] = static_cast<char>(flipped_package[100] ^ 0x20);

    struct Case {
        const char* name;
        std::string message;
        std::string signature;
        bool ok;
    };
    std::vector<Case> cases;
    for (const auto& [alg, sig] : {std::pair{"prehashed", prehashed}, std::pair{"legacy", legacy}}) {
        const std::string a = alg;
        cases.push_back({"good", package, sig, true});
        cases.push_back({"CR LF lines", package,
                         edit(sig, [](auto& l) { for (auto& x : l) x += "\r"; }), true});
        cases.push_back({"no final line end", package, sig.substr(0, sig.size() - 1), true});
        cases.push_back({"a flipped byte of the package", flipped_package, sig, false});
        cases.push_back({"the package one byte short", package.substr(0, package.size() - 1), sig, false});
        cases.push_back({"a flipped byte of the signature", package,
                         edit(sig, [](auto& l) { l[1] = flip_in_base64(l[1], 40); }), false});
        cases.push_back({"a flipped byte of the trusted comment", package,
                         edit(sig, [](auto& l) { l[2][20] = static_cast<char>(l[2][20] ^ 0x01); }), false});
        cases.push_back({"a longer trusted comment", package, edit(sig, [](auto& l) { l[2] += " "; }), false});
        cases.push_back({"a flipped byte of the global signature", package,
                         edit(sig, [](auto& l) { l[3] = flip_in_base64(l[3], 10); }), false});
        cases.push_back({"another key id", package, edit(sig, [](auto& l) { l[1] = flip_in_base64(l[1], 3); }), false});
        cases.push_back({"unknown algorithm", package, edit(sig, [](auto& l) { l[1] = flip_in_base64(l[1], 1); }), false});
        cases.push_back({"bad base64 in the signature", package,
                         edit(sig, [](auto& l) { l[1][10] = '*'; }), false});
        cases.push_back({"padding missing", package,
                         edit(sig, [](auto& l) { l[3].pop_back(); l[3].pop_back(); }), false});
        cases.push_back({"blank inside the base64", package, edit(sig, [](auto& l) { l[1].insert(8, " "); }), false});
        cases.push_back({"signature line short of four characters", package,
                         edit(sig, [](auto& l) { l[1].resize(l[1].size() - 4); }), false});
        cases.push_back({"global signature line truncated", package,
                         edit(sig, [](auto& l) { l[3].resize(40); }), false});
        cases.push_back({"three lines", package, edit(sig, [](auto& l) { l.pop_back(); }), false});
        cases.push_back({"five lines", package, edit(sig, [](auto& l) { l.push_back("x"); }), false});
        cases.push_back({"untrusted comment prefix missing", package,
                         edit(sig, [](auto& l) { l[0] = "comment: x"; }), false});
        cases.push_back({"trusted comment prefix missing", package,
                         edit(sig, [](auto& l) { l[2] = l[2].substr(9); }), false});
        cases.push_back({"lines swapped", package, edit(sig, [](auto& l) { std::swap(l[1], l[3]); }), false});
        (void)a;
    }
    cases.push_back({"signed with the other key", package, other_key, false});
    cases.push_back({"empty signature", package, "", false});

    const MinisignPublicKey key = keys.key();
    for (const auto& c : cases) {
        EXPECT_EQ(verify_signature(c.message, c.signature, key).has_value(), c.ok) << c.name;
    }
    // The other key verifies its own signature: the failure above is the key id's.
    EXPECT_TRUE(verify_signature(package, other_key, keys.key("b")).has_value());
}

TEST(UpdateSignature, Base64IsStrict) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"Zm9v", "foo"},
        {"Zm8=", "fo"},
        {"////", "\xff\xff\xff"},
        {"", ""},
        {"Zm8", std::nullopt},
        {"Zm 8", std::nullopt},
        {"Zm-_", std::nullopt},
        // Bytes past ASCII are no characters of the alphabet (libsodium 1.0.18
        // read these four as "////").
        {"\x9b\xf2\x91\xa1", std::nullopt},
        {"Zm9\xff", std::nullopt},
        {"Zm\xc3\xa9", std::nullopt},
    };
    for (const auto& [text, bytes] : cases) EXPECT_EQ(decode_base64(text), bytes) << text;
}

TEST(UpdateSignature, PublicKeyFile) {
    MinisignKeys keys;
    const std::string good = keys.public_file();
    const auto lines = lines_of(good);
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"the tool's file", good, true},
        {"no final line end", good.substr(0, good.size() - 1), true},
        {"key line alone", lines[1] + "\n", false},
        {"not an untrusted comment", "comment\n" + lines[1] + "\n", false},
        {"key line cut", lines[0] + "\n" + lines[1].substr(0, 52) + "\n", false},
        {"not an Ed key", lines[0] + "\n" + flip_in_base64(lines[1], 0) + "\n", false},
        {"a third line", good + "x\n", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_public_key(c.text).has_value(), c.ok) << c.name;
    // The key id is the one the tool prints: in hexadecimal without leading
    // zeros, as the last word of the comment.
    const auto key = parse_public_key(good);
    ASSERT_TRUE(key);
    char id[17];
    for (int i = 0; i < 8; ++i) std::snprintf(id + 2 * i, 3, "%02X", key->key_id[7 - i]);
    std::string_view printed(id);
    printed.remove_prefix(std::min(printed.find_first_not_of('0'), printed.size() - 1));
    EXPECT_TRUE(lines[0].ends_with(" " + std::string(printed))) << lines[0] << " / " << id;
}

// ---------------------------------------------------------------- endpoint and reply

TEST(UpdateReply, EndpointTemplate) {
    EXPECT_EQ(fill_endpoint("https://app.example/update/{{target}}/{{arch}}/{{current_version}}", "linux", "x86_64",
                            "0.1.43"),
              "https://app.example/update/linux/x86_64/0.1.43");
    EXPECT_EQ(fill_endpoint("https://a/{{current_version}}?t={{target}}&again={{target}}", "li nux", "x", "1.0.0-rc.1+b/2"),
              "https://a/1.0.0-rc.1%2Bb%2F2?t=li%20nux&again=li%20nux");
    EXPECT_EQ(fill_endpoint("https://a/{{other}}/{{arch}", "l", "x", "1"), "https://a/{{other}}/{{arch}");
    EXPECT_EQ(percent_encode("aZ09-._~ /%?\xC3\xA9"), "aZ09-._~%20%2F%25%3F%C3%A9");
}

TEST(UpdateReply, SemanticVersions) {
    for (const char* good : {"0.1.43", "1.0.0", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7",
                             "1.0.0-x.7.z.92", "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "1.0.0+01",
                             "1.0.0-a-b--c", "1.0.0+build-1.x"})
        EXPECT_TRUE(is_semantic_version(good)) << good;
    for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.02.0", "1.0.00", "v1.0.0", "1.0.0-", "1.0.0+",
                            "1.0.0-01", "1.0.0-a..b", "1.0.0+a..b", "1.0.0-a_b", " 1.0.0", "1.0.0\n", "1..0",
                            "-1.0.0", "1.0.0-\xC3\xA9", "a.b.c"})
        EXPECT_FALSE(is_semantic_version(bad)) << bad;
}

TEST(UpdateReply, ReplyTable) {
    const std::string sig_file = "untrusted comment: x\nAAAA\ntrusted comment: y\nBBBB\n";
    const std::string sig = encode_base64(sig_file);
    auto body = [&](const std::string& members) { return "{" + members + "}"; };
    const std::string good_members =
        R"("version":"1.2.3","url":"https://cdn.example/goi.run","signature":")" + sig + "\"";
    enum Outcome { none, release, failure };
    struct Case {
        const char* name;
        long status;
        std::string body;
        Outcome outcome;
    };
    const Case cases[] = {
        {"204 means nothing offered", 204, "", none},
        {"204 with a body is still nothing", 204, body(good_members), none},
        {"200 with the three members", 200, body(good_members), release},
        {"members beyond the three ignored", 200,
         body(R"("notes":"x","pub_date":1,"platforms":{"a":[1,2]},)" + good_members), release},
        {"url scheme in capitals", 200,
         body(R"("version":"1.2.3","url":"HTTPS://cdn.example/g","signature":")" + sig + "\""), release},
        {"201 is not 200", 201, body(good_members), failure},
        {"404", 404, body(good_members), failure},
        {"500", 500, "", failure},
        {"a redirect that was not followed", 302, "", failure},
        {"not JSON", 200, "version=1.2.3", failure},
        {"empty body", 200, "", failure},
        {"an array", 200, "[" + body(good_members) + "]", failure},
        {"a NUL and more after the object", 200, body(good_members) + std::string("\0x", 2), failure},
        {"bad UTF-8", 200, body(R"("notes":")" + std::string("\xFF") + "\"," + good_members), failure},
        {"version missing", 200, body(R"("url":"https://a/b","signature":")" + sig + "\""), failure},
        {"url missing", 200, body(R"("version":"1.2.3","signature":")" + sig + "\""), failure},
        {"signature missing", 200, body(R"("version":"1.2.3","url":"https://a/b")"), failure},
        {"version a number", 200, body(R"("version":123,"url":"https://a/b","signature":")" + sig + "\""), failure},
        {"url null", 200, body(R"("version":"1.2.3","url":null,"signature":")" + sig + "\""), failure},
        {"signature an object", 200, body(R"("version":"1.2.3","url":"https://a/b","signature":{})"), failure},
        {"version not semantic", 200, body(R"("version":"1.2","url":"https://a/b","signature":")" + sig + "\""), failure},
        {"version with a leading v", 200,
         body(R"("version":"v1.2.3","url":"https://a/b","signature":")" + sig + "\""), failure},
        {"url over http", 200, body(R"("version":"1.2.3","url":"http://a/b","signature":")" + sig + "\""), failure},
        {"url relative", 200, body(R"("version":"1.2.3","url":"/goi.run","signature":")" + sig + "\""), failure},
        {"url without a host", 200, body(R"("version":"1.2.3","url":"https:///x","signature":")" + sig + "\""), failure},
        {"url of the scheme alone", 200, body(R"("version":"1.2.3","url":"https://","signature":")" + sig + "\""), failure},
        {"url with a blank", 200, body(R"("version":"1.2.3","url":"https://a/b c","signature":")" + sig + "\""), failure},
        {"signature not base64", 200, body(R"("version":"1.2.3","url":"https://a/b","signature":"***")"), failure},
        {"nested too deeply", 200, body(R"("x":)" + std::string(40, '[') + std::string(40, ']') + "," + good_members),
         failure},
    };
    for (const auto& c : cases) {
        auto reply = parse_update_reply(c.status, c.body);
        switch (c.outcome) {
        case none:
            EXPECT_TRUE(reply && !*reply) << c.name;
            break;
        case failure:
            EXPECT_FALSE(reply) << c.name;
            break;
        case release:
            ASSERT_TRUE(reply && *reply) << c.name << ": " << (reply ? "none" : reply.error());
            EXPECT_EQ((*reply)->version, "1.2.3") << c.name;
            EXPECT_EQ((*reply)->signature, sig_file) << c.name;
            break;
        }
    }
}

TEST(UpdateReply, Settings) {
    MinisignKeys keys;
    const Json good = {{"endpoints", {"https://app.example/update/{{target}}/{{arch}}/{{current_version}}"}},
                       {"public_key", keys.settings_key()},
                       {"windows", {{"install_mode", "quiet"}}}};
    EXPECT_TRUE(read_updater_settings(good));
    auto with = [&](const char* key, Json value) {
        Json s = good;
        s[key] = std::move(value);
        return s;
    };
    // The built-in settings of this build make an updater.
    EXPECT_TRUE(read_updater_settings(testhost::test_context()->plugin_settings.at(kKhoaUpdater)));
    Json no_mode = good;
    no_mode.erase("windows");
    EXPECT_TRUE(read_updater_settings(no_mode));
    for (const auto& [name, settings] : std::vector<std::pair<const char*, Json>>{
             {"not an object", Json::array()},
             {"no endpoints", with("endpoints", Json::array())},
             {"an http endpoint", with("endpoints", {"http://app.example/update"})},
             {"an endpoint not a text", with("endpoints", {1})},
             {"key not base64", with("public_key", "***")},
             {"key not a key file", with("public_key", encode_base64("untrusted comment: x\nAAAA\n"))},
             {"passive install", with("windows", {{"install_mode", "passive"}})},
         })
        EXPECT_FALSE(read_updater_settings(settings)) << name;
}

// ---------------------------------------------------------------- transfers

// The loopback server of tests/tools/https_transfer_server.js, for this suite.
class Transfer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_dir_ = new TempDir();
        std::string script = VO_SOURCE_DIR "/tests/tools/https_transfer_server.js";
        std::string dir = server_dir_->path().string();
        char node[] = "node";
        char* argv[] = {node, script.data(), dir.data(), nullptr};
        ASSERT_EQ(posix_spawnp(&server_pid_, "node", nullptr, nullptr, argv, environ), 0);
        const fs::path ready = server_dir_->path() / "ready.json";
        for (int i = 0; i < 300 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(fs::exists(ready)) << "the transfer server did not start";
        const Json ports = Json::parse(doc_tep(ready));
        https_port_ = ports["https"].get<int>();
        stranger_port_ = ports["stranger"].get<int>();
        http_port_ = ports["http"].get<int>();
    }
    static void TearDownTestSuite() {
        if (server_pid_ > 0) {
            kill(server_pid_, SIGTERM);
            waitpid(server_pid_, nullptr, 0);
        }
        delete server_dir_;
        server_dir_ = nullptr;
    }

    static std::string url(const std::string& path) { return "https://127.0.0.1:" + std::to_string(https_port_) + path; }
    static fs::path dir() { return server_dir_->path(); }

    static FetchOptions options(std::uint64_t max_bytes = 1 << 20, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        FetchOptions o;
        o.timeout = timeout;
        o.max_bytes = max_bytes;
        o.extra_trust_host = "127.0.0.1";
        o.extra_trust_cert = (dir() / "cert.pem").string();
        return o;
    }

    static UpdaterContext context() {
        UpdaterContext c;
        c.running_version = "0.1.43";
        c.identifier = "vn.example.updater-test";
        c.extra_trust_host = "127.0.0.1";
        c.extra_trust_cert = (dir() / "cert.pem").string();
        return c;
    }

    static inline TempDir* server_dir_ = nullptr;
    static inline pid_t server_pid_ = 0;
    static inline int https_port_ = 0;
    static inline int stranger_port_ = 0;
    static inline int http_port_ = 0;
};

TEST_F(Transfer, BodyAndPiecesWithAndWithoutAStatedLength) {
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
        std::string expected;
        while (expected.size() < 100000) expected += "abcdefghij";
        EXPECT_EQ(reply->body, expected) << path;
        EXPECT_EQ(total, 100000u) << path;
        EXPECT_GT(pieces, 1) << path;
        EXPECT_TRUE(stated ? always_stated : never_stated) << path;
    }
}

TEST_F(Transfer, HttpsOnlyForTheRequestAndEveryRedirect) {
    const std::string http_ok = "http://127.0.0.1:" + std::to_string(http_port_) + "/ok/10";
    EXPECT_FALSE(https_get(http_ok, options()));
    auto to_http = https_get(url("/redirect?to=" + percent_encode(http_ok)), options());
    EXPECT_FALSE(to_http);
    // Two https hops are followed, a relative one included.
    auto hops = https_get(url("/redirect?to=" + percent_encode(url("/redirect?to=%2Fok%2F10"))), options());
    ASSERT_TRUE(hops) << hops.error();
    EXPECT_EQ(hops->status, 200);
    EXPECT_EQ(hops->body, "abcdefghij");
    // An https hop on to an http one still fails.
    EXPECT_FALSE(https_get(url("/redirect?to=" + percent_encode(url("/redirect?to=" + percent_encode(http_ok)))),
                           options()));
    // Ten hops are followed; the eleventh is refused, as a loop is.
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

TEST_F(Transfer, CertificatesAreVerified) {
    const std::string stranger = "https://127.0.0.1:" + std::to_string(stranger_port_) + "/ok/10";
    EXPECT_FALSE(https_get(stranger, options()));
    // Without the test trust the server's own certificate is a stranger too:
    // only the system's trust store counts.
    FetchOptions plain = options();
    plain.extra_trust_host.clear();
    EXPECT_FALSE(https_get(url("/ok/10"), plain));
    // The extra certificate is trusted for its one host only.
    FetchOptions other_host = options();
    other_host.extra_trust_host = "app.example";
    EXPECT_FALSE(https_get(url("/ok/10"), other_host));
    EXPECT_TRUE(https_get(url("/ok/10"), options()));
}

TEST_F(Transfer, StatusAndSizeCap) {
    struct Case {
        const char* path;
        std::uint64_t cap;
        bool ok;
        long status;
    };
    const Case cases[] = {
        {"/ok/1000", 1000, true, 200},
        {"/ok/1001", 1000, false, 0},        // stated above the cap
        {"/chunked/1000", 1000, true, 200},
        {"/chunked/1001", 1000, false, 0},   // more bytes than the cap
        {"/chunked/50000", 1000, false, 0},
        {"/claim/2000", 1000, false, 0},
        {"/status/204", 1000, true, 204},
        {"/status/206", 1000, true, 206},
        {"/status/404", 1000, true, 404},
        {"/status/500", 1000, true, 500},
    };
    for (const auto& c : cases) {
        auto reply = https_get(url(c.path), options(c.cap));
        ASSERT_EQ(reply.has_value(), c.ok) << c.path;
        if (!reply) continue;
        EXPECT_EQ(reply->status, c.status) << c.path;
        if (c.status >= 300) {
            EXPECT_EQ(reply->body, "") << c.path << ": only a 2xx body is kept";
        }
    }
}

TEST_F(Transfer, TheTimeOutBoundsTheWholeRequest) {
    // Bytes keep arriving, so only a bound on the whole request ends it.
    const auto start = std::chrono::steady_clock::now();
    auto reply = https_get(url("/trickle"), options(1 << 20, std::chrono::milliseconds(1500)));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().find("timed out"), std::string::npos) << reply.error();
    // libcurl's timer may fire a millisecond or so before its mark.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1450));
}

TEST_F(Transfer, AHeadThatTricklesInEndsAtTheDeadline) {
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

// The facility against the same server: the endpoint, the comparator, the
// package cap and the signature.
TEST_F(Transfer, UpdaterCheckAndDownload) {
    MinisignKeys keys;
    const std::string package = "#!/bin/sh\nexit 0\n" + std::string(70000, 'p');
    ghi_tep(dir() / "goi.run", package);
    const std::string signature = keys.sign(package);
    auto reply_template = [&](long status, const std::string& body) {
        return url("/reply/{{target}}/{{arch}}/{{current_version}}?status=" + std::to_string(status) +
                   "&b64=" + percent_encode(encode_base64(body)));
    };
    const std::string offer = Json{{"version", "2.0.0"}, {"url", url("/file/goi.run")},
                                   {"signature", encode_base64(signature)}, {"notes", "x"}}
                                  .dump();
    auto facility_for = [&](const std::string& endpoint) {
        Json settings = {{"endpoints", {endpoint}}, {"public_key", keys.settings_key()},
                         {"windows", {{"install_mode", "quiet"}}}};
        return make_linux_updater(settings, context());
    };
    std::vector<std::pair<std::string, std::string>> asked;
    host::UpdaterOptions yes{[&](std::string_view running, const host::UpdateRelease& r) {
        asked.emplace_back(running, r.version);
        return true;
    }};
    host::UpdaterOptions no{[](std::string_view, const host::UpdateRelease&) { return false; }};

    auto updater = facility_for(reply_template(200, offer))->build(yes);
    ASSERT_TRUE(updater) << updater.error();
    auto found = (*updater)->check();
    ASSERT_TRUE(found && *found) << (found ? "none" : found.error());
    EXPECT_EQ((*found)->version, "2.0.0");
    EXPECT_EQ((*found)->signature, signature);
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"0.1.43", "2.0.0"}}));
    EXPECT_NE(doc_tep(dir() / "requests.txt").find("/reply/linux/x86_64/0.1.43\n"), std::string::npos);

    // The comparator alone decides.
    auto refused = (*facility_for(reply_template(200, offer))->build(no))->check();
    EXPECT_TRUE(refused && !*refused);
    auto nothing = (*facility_for(reply_template(204, ""))->build(yes))->check();
    EXPECT_TRUE(nothing && !*nothing);
    EXPECT_FALSE((*facility_for(reply_template(500, offer))->build(yes))->check());
    EXPECT_FALSE((*facility_for(reply_template(200, "{}"))->build(yes))->check());
    EXPECT_FALSE(facility_for(reply_template(200, offer))->build(host::UpdaterOptions{}));

    // Download: every piece reported with the stated size, then verified.
    std::uint64_t total = 0;
    auto downloaded = (*updater)->download(**found, [&](std::uint64_t length, std::optional<std::uint64_t> size) {
        total += length;
        EXPECT_EQ(size, std::optional<std::uint64_t>(package.size()));
    });
    ASSERT_TRUE(downloaded) << downloaded.error();
    EXPECT_EQ(downloaded->bytes, package);
    EXPECT_EQ(total, package.size());

    host::UpdateRelease tampered = **found;
    tampered.signature = keys.sign(package + "x");
    EXPECT_FALSE((*updater)->download(tampered, {}));
    host::UpdateRelease missing = **found;
    missing.url = url("/status/404");
    EXPECT_FALSE((*updater)->download(missing, {}));
    host::UpdateRelease plain = **found;
    plain.url = "http://127.0.0.1:" + std::to_string(http_port_) + "/file/goi.run";
    EXPECT_FALSE((*updater)->download(plain, {}));
}

// A server that takes the request and never answers: only the time-out the
// updater was built with ends a check or a download. The transfer's own
// default (15 s) is far above the bound each case allows.
TEST_F(Transfer, TheUpdatersTimeOutEndsEachRequest) {
    MinisignKeys keys;
    const Json settings = {{"endpoints", {url("/stall")}}, {"public_key", keys.settings_key()}};
    auto facility = make_linux_updater(settings, context());
    const host::UpdateRelease stalled{"2.0.0", url("/stall"), keys.sign("x")};
    for (const auto seconds : {std::chrono::seconds(1), std::chrono::seconds(2)}) {
        SCOPED_TRACE(seconds.count());
        auto updater = facility->build({[](auto, auto&) { return true; }, seconds});
        ASSERT_TRUE(updater) << updater.error();
        for (const bool check : {true, false}) {
            const auto start = std::chrono::steady_clock::now();
            std::string error = "(an answer)";
            if (check) {
                if (auto found = (*updater)->check(); !found) error = found.error();
            } else if (auto got = (*updater)->download(stalled, {}); !got) {
                error = got.error();
            }
            const auto elapsed = std::chrono::steady_clock::now() - start;
            EXPECT_NE(error.find("timed out"), std::string::npos) << (check ? "check: " : "download: ") << error;
            // libcurl's timer may fire a millisecond or so before its mark.
            EXPECT_GE(elapsed, seconds - std::chrono::milliseconds(10));
            EXPECT_LT(elapsed, seconds + std::chrono::seconds(9)) << "a wait far past the updater's own time-out";
        }
    }
}

// The package cap as the facility holds it: at a small cap given in its
// context, a body without a stated length passes at exactly the cap and is cut
// one byte later; and the program's own updater refuses a stated length of
// 512 MiB + 1 before any piece, but not 512 MiB itself.
TEST_F(Transfer, ThePackageCapStatedAndSent) {
    MinisignKeys keys;
    constexpr std::uint64_t cap = 50000;
    std::string exact;
    while (exact.size() < cap) exact += "abcdefghij";
    const std::string signature = keys.sign(exact);
    const Json settings = {{"endpoints", {url("/reply/x")}}, {"public_key", keys.settings_key()}};
    struct Case {
        std::string path;
        std::uint64_t cap;
        const char* error;  // a part of the error text; none when the download passes
        std::uint64_t most_reported;
    };
    const Case cases[] = {
        {"/chunked/50000", cap, nullptr, cap},
        {"/chunked/50001", cap, "larger than the cap", cap},
        {"/chunked/200000", cap, "larger than the cap", cap},
        {"/ok/50000", cap, nullptr, cap},
        {"/ok/50001", cap, "states a size above the cap", 0},
        {"/claim/" + std::to_string(kMaxPackageBytes + 1), kMaxPackageBytes, "states a size above the cap", 0},
        // Within the cap: the reply then breaks off short of its stated length.
        {"/claim/" + std::to_string(kMaxPackageBytes), kMaxPackageBytes, "transfer failed", 16},
    };
    testhost::TempDir data;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        UpdaterContext limited = context();
        if (c.cap == kMaxPackageBytes) {
            // The context the program builds its updater with, trusting this server.
            limited = program_updater_context(*testhost::make_app(data.path()));
            limited.extra_trust_host = "127.0.0.1";
            limited.extra_trust_cert = (dir() / "cert.pem").string();
        } else {
            limited.max_package_bytes = c.cap;
        }
        auto updater = make_linux_updater(settings, limited)->build({[](auto, auto&) { return true; }});
        ASSERT_TRUE(updater) << updater.error();
        std::uint64_t reported = 0;
        auto got = (*updater)->download({"2.0.0", url(c.path), signature},
                                        [&](std::uint64_t length, std::optional<std::uint64_t>) { reported += length; });
        ASSERT_EQ(got.has_value(), c.error == nullptr) << (got ? "downloaded" : got.error());
        if (got) {
            EXPECT_EQ(got->bytes, exact);
        } else {
            EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
            if (c.cap == kMaxPackageBytes) {
                EXPECT_EQ(reported, c.most_reported) << "pieces reported";
            }
        }
        EXPECT_LE(reported, c.most_reported) << "no piece past the cap is reported";
    }
}

// ---------------------------------------------------------------- install

// A stand-in installer script: records its arguments, its session, its pid,
// its standard input and then what each of its descriptors names, into
// RECORD, which the test names in the script itself.
std::string stand_in_installer(const fs::path& record) {
    return "#!/bin/sh\n"
           "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; "
           "ps -o sid= -p $$ | tr -d ' '; echo $$; readlink /proc/$$/fd/0; "
           "for f in /proc/$$/fd/*; do readlink \"$f\"; done; } > '" +
           record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() + "'\n";
}

std::string wait_for(const fs::path& file) {
    for (int i = 0; i < 400 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return doc_tep(file);
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mode;
}

constexpr const char* kAppId = "vn.example.app";

os::MapEnvironment cache_env(const fs::path& cache, const fs::path& home) {
    return os::MapEnvironment({{"XDG_CACHE_HOME", cache.string()}, {"HOME", home.string()}});
}

// The walk and the start as the facility runs them.
host::Status install_into(const os::Environment& env, const std::string& installer, const fs::path& executable) {
    return install_package(env, kAppId, installer, executable);
}

// Files named "installer" (or a temporary one) anywhere under `base`.
std::vector<fs::path> installers_under(const fs::path& base) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(base, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name == "installer" || name.starts_with(".installer-")) found.push_back(it->path());
    }
    return found;
}

void make_folder(const fs::path& path, fs::perms mode) {
    fs::create_directories(path);
    fs::permissions(path, mode);
}

TEST(UpdateInstall, TheFoldersOfTheWalk) {
    TempDir home;
    const fs::path cache = home / "a" / "cache";
    auto folder = open_update_folder(cache_env(cache, home.path()), kAppId);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(folder->path, cache / kAppId / "update");
    // What the walk made is this user's alone, the missing cache home included.
    for (const fs::path& made : {home / "a", cache, cache / kAppId, cache / kAppId / "update"}) {
        EXPECT_EQ(mode_of(made) & 07777, 0700u) << made;
    }
    // A relative XDG_CACHE_HOME is ignored for $HOME/.cache; a final separator
    // changes nothing.
    auto relative = open_update_folder(cache_env("cache", home.path()), kAppId);
    ASSERT_TRUE(relative) << relative.error();
    EXPECT_EQ(relative->path, home / ".cache" / kAppId / "update");
    auto slash = open_update_folder(cache_env(cache.string() + "/", home.path()), kAppId);
    ASSERT_TRUE(slash) << slash.error();
    EXPECT_EQ(slash->path, cache / kAppId / "update");
    // A loose folder of this user's is made private again.
    fs::permissions(cache / kAppId, fs::perms::all);
    fs::permissions(cache / kAppId / "update", fs::perms::all);
    EXPECT_TRUE(open_update_folder(cache_env(cache, home.path()), kAppId));
    EXPECT_EQ(mode_of(cache / kAppId) & 07777, 0700u);
    EXPECT_EQ(mode_of(cache / kAppId / "update") & 07777, 0700u);
    for (const char* bad : {"", ".", "..", "../x", "a/b"}) {
        EXPECT_FALSE(open_update_folder(cache_env(cache, home.path()), bad)) << bad;
    }
    EXPECT_FALSE(open_update_folder(os::MapEnvironment(), kAppId));
}

// Which cache homes the install goes through, for what any account can set up.
// A refused one has nothing written below it, so nothing can run.
TEST(UpdateInstall, CacheHomeRules) {
    struct Case {
        const char* name;
        // Sets up the case under `base` and answers the XDG_CACHE_HOME to use,
        // or nothing when the case cannot be made here.
        std::function<fs::path(const fs::path& base)> setup;
        bool installs;
        // Where the installer is written when it installs, under `base`.
        std::string where = std::string("cache/") + kAppId + "/update";
    };
    using fs::perms;
    const perms group_writes = perms::owner_all | perms::group_all | perms::others_read | perms::others_exec;
    const perms sticky_shared = perms::all | perms::sticky_bit;
    auto plain = [](perms mode) {
        return [mode](const fs::path& base) {
            make_folder(base / "cache", mode);
            return base / "cache";
        };
    };
    // A good folder of this user's, and a link to it in the place of `link`.
    auto linked = [](const char* link) {
        return [link](const fs::path& base) {
            make_folder(base / "cache", perms::owner_all);
            make_folder(base / "real" / "update", perms::owner_all);
            fs::create_directory_symlink(base / "real", base / link);
            return base / "cache";
        };
    };
    const std::vector<Case> cases = {
        {"the user's own cache home, 0700", plain(perms::owner_all), true},
        {"the user's own cache home, 0755", plain(perms::owner_all | perms::group_read | perms::group_exec |
                                                  perms::others_read | perms::others_exec),
         true},
        {"the user's own cache home, sticky and writable by all", plain(sticky_shared), true},
        {"the user's own cache home, writable by all", plain(perms::all), false},
        // Under a umask of 002 with a group of the user's own; only the
        // superuser can give a folder to a group it is not in.
        {"the user's own cache home, writable by its group, the user's private one",
         [&](const fs::path& base) {
             make_folder(base / "cache", group_writes);
             return ::geteuid() == 0 && ::chown((base / "cache").c_str(), -1, ::getegid()) == 0 ? base / "cache"
                                                                                                : fs::path();
         },
         true},
        {"the user's own cache home, writable by its group, one of other accounts",
         [&](const fs::path& base) {
             make_folder(base / "cache", group_writes);
             return ::geteuid() == 0 && ::chown((base / "cache").c_str(), -1, 65534) == 0 ? base / "cache" : fs::path();
         },
         false},
        // ~/.cache moved to another disk and linked back.
        {"the cache home is a link to a good folder",
         [](const fs::path& base) {
             make_folder(base / "real", perms::owner_all);
             fs::create_directory_symlink(base / "real", base / "cache");
             return base / "cache";
         },
         true, std::string("real/") + kAppId + "/update"},
        {"the cache home is a link to a folder writable by all",
         [](const fs::path& base) {
             make_folder(base / "real", perms::all);
             fs::create_directory_symlink(base / "real", base / "cache");
             return base / "cache";
         },
         false},
        {"the application's folder is a link to a good folder", linked("cache/vn.example.app"), false},
        {"the update folder is a link to a good folder",
         [](const fs::path& base) {
             make_folder(base / "cache" / kAppId, perms::owner_all);
             make_folder(base / "real", perms::owner_all);
             fs::create_directory_symlink(base / "real", base / "cache" / kAppId / "update");
             return base / "cache";
         },
         false},
        {"a file in the place of the application's folder",
         [](const fs::path& base) {
             make_folder(base / "cache", perms::owner_all);
             ghi_tep(base / "cache" / kAppId, "");
             return base / "cache";
         },
         false},
        // The walk starts at the cache home: what leads there is the system's.
        {"a link above the cache home",
         [](const fs::path& base) {
             make_folder(base / "real" / "cache", perms::owner_all);
             fs::create_directory_symlink(base / "real", base / "up");
             return base / "up" / "cache";
         },
         true, std::string("real/cache/") + kAppId + "/update"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir base;
        const fs::path cache = c.setup(base.path());
        if (cache.empty()) continue;
        const fs::path record = base / "record.txt";
        auto installed = install_into(cache_env(cache, base.path()), stand_in_installer(record), "/opt/m/m");
        if (c.installs) {
            ASSERT_TRUE(installed) << installed.error();
            EXPECT_EQ(lines_of(wait_for(record)).at(0), "--quiet");
            EXPECT_EQ(installers_under(base.path()), std::vector<fs::path>{base / c.where / "installer"});
            continue;
        }
        EXPECT_FALSE(installed);
        EXPECT_EQ(installers_under(base.path()), std::vector<fs::path>());
        EXPECT_FALSE(fs::exists(record));
    }
}

// The same rules where other accounts own folders: run as root (as the tests
// are here and in CI), the install runs in a child as the account kUser, and
// the folders are given to root or to another account, kOther.
constexpr uid_t kUser = 65534;
constexpr uid_t kOther = 65533;

// The install of `installer` as `uid` in a child process, as the facility
// runs it: 0 when the installer started, 1 when it did not.
int install_as(uid_t uid, const os::Environment& env, const std::string& installer, const fs::path& executable) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
        auto started = install_package(env, kAppId, installer, executable);
        if (!started) std::fprintf(stderr, "not installed: %s\n", started.error().c_str());
        ::_exit(started ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(UpdateInstall, CacheHomeRulesWithOtherAccounts) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give folders to other accounts and to install as one";
    struct Case {
        const char* name;
        uid_t owner;  // of the cache home (and its group: the account's own number)
        fs::perms mode;
        std::optional<uid_t> app_owner;     // the application's folder, made beforehand
        std::optional<uid_t> update_owner;  // the update folder in it
        bool installs;
        // Where the installer goes, under the test's folder; "" when nowhere.
        std::string where = std::string("cache/") + kAppId + "/update";
        bool linked = false;                // the cache home is a link to the folder so made
        std::optional<uid_t> data_owner = std::nullopt;     // the data folder, when there is one (0700)
        std::optional<uid_t> runtime_owner = std::nullopt;  // the runtime folder, when there is one (0700)
    };
    using fs::perms;
    const perms open_to_all = perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                              perms::others_exec;
    const perms group_writes = perms::owner_all | perms::group_all | perms::others_read | perms::others_exec;
    const perms sticky_shared = perms::all | perms::sticky_bit;
    const std::string in_data = std::string("data/") + kAppId + "/update";
    const std::string in_runtime = std::string("run/") + kAppId + "/update";
    const std::vector<Case> cases = {
        {"another account's cache home, writable by all", kOther, perms::all, std::nullopt, std::nullopt, false, ""},
        {"another account's cache home, holding the user's folders", kOther, open_to_all, kUser, kUser, false, ""},
        {"root's shared sticky cache home, holding the user's folders", 0, sticky_shared, kUser, kUser, true},
        {"root's shared sticky cache home, empty", 0, sticky_shared, std::nullopt, std::nullopt, true},
        {"root's cache home, holding the user's folders", 0, open_to_all, kUser, kUser, true},
        {"root's cache home, writable by all without the sticky bit", 0, perms::all, kUser, kUser, false, ""},
        {"root's shared sticky cache home, the application's folder another account's", 0, sticky_shared, kOther,
         std::nullopt, false, ""},
        {"root's shared sticky cache home, the update folder another account's", 0, sticky_shared, kUser, kOther,
         false, ""},
        {"the user's own cache home", kUser, perms::owner_all, std::nullopt, std::nullopt, true},
        // The account's group (nogroup) is other accounts' primary group too.
        {"the user's own cache home, writable by a group other accounts share", kUser, group_writes, std::nullopt,
         std::nullopt, false, ""},
        {"a link to the user's own cache home", kUser, perms::owner_all, std::nullopt, std::nullopt, true,
         std::string("real-cache/") + kAppId + "/update", true},
        {"a link to another account's folder", kOther, open_to_all, std::nullopt, std::nullopt, false, "", true},
        // Where the cache home cannot be trusted, a private folder of the user's own.
        {"another account's cache home holding the user's folders, the user's data folder", kOther, open_to_all,
         kUser, kUser, true, in_data, false, kUser, kUser},
        {"another account's cache home, no data folder, the user's runtime folder", kOther, open_to_all, std::nullopt,
         std::nullopt, true, in_runtime, false, std::nullopt, kUser},
        {"a link to another account's folder, the user's data folder", kOther, open_to_all, std::nullopt,
         std::nullopt, true, in_data, true, kUser},
        {"another account's cache home, data and runtime folders another account's too", kOther, open_to_all,
         std::nullopt, std::nullopt, false, "", false, kOther, kOther},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir base;
        // kUser passes through the test's folders and writes its record in "out".
        fs::permissions(base.path(), open_to_all);
        struct stat above {};
        ASSERT_TRUE(::stat(base.path().parent_path().c_str(), &above) == 0 && (above.st_mode & S_IXOTH) != 0)
            << "another account cannot pass through " << base.path().parent_path();
        make_folder(base / "out", open_to_all);
        ASSERT_EQ(::chown((base / "out").c_str(), kUser, kUser), 0);
        const fs::path cache = base / "cache";
        const fs::path made = c.linked ? base / "real-cache" : cache;
        fs::create_directory(made);
        if (c.linked) fs::create_directory_symlink(made, cache);
        // Another account's folder is left open to all, as a trap would be.
        auto give = [](const fs::path& folder, uid_t owner) {
            make_folder(folder, owner == kOther ? perms::all : perms::owner_all);
            return ::chown(folder.c_str(), owner, owner) == 0;
        };
        if (c.app_owner) {
            ASSERT_TRUE(give(made / kAppId, *c.app_owner));
        }
        if (c.update_owner) {
            ASSERT_TRUE(give(made / kAppId / "update", *c.update_owner));
        }
        ASSERT_EQ(::chown(made.c_str(), c.owner, c.owner), 0);
        fs::permissions(made, c.mode);
        auto env = cache_env(cache, base.path());
        if (c.data_owner) {
            make_folder(base / "data" / kAppId, perms::owner_all);
            ASSERT_EQ(::chown((base / "data" / kAppId).c_str(), *c.data_owner, *c.data_owner), 0);
            env.set("XDG_DATA_HOME", (base / "data").string());
        }
        if (c.runtime_owner) {
            make_folder(base / "run", perms::owner_all);
            ASSERT_EQ(::chown((base / "run").c_str(), *c.runtime_owner, *c.runtime_owner), 0);
            env.set("XDG_RUNTIME_DIR", (base / "run").string());
        }

        const fs::path record = base / "out" / "record.txt";
        const int outcome = install_as(kUser, env, stand_in_installer(record), "/opt/m/m");
        if (c.installs) {
            ASSERT_EQ(outcome, 0);
            EXPECT_EQ(lines_of(wait_for(record)).at(0), "--quiet");
            const fs::path installer = base / c.where / "installer";
            struct stat st {};
            ASSERT_EQ(::stat(installer.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, kUser);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            // Nothing was written anywhere else, the folders of the refused ways included.
            EXPECT_EQ(installers_under(base.path()), std::vector<fs::path>{installer});
            continue;
        }
        EXPECT_EQ(outcome, 1);
        EXPECT_EQ(installers_under(base.path()), std::vector<fs::path>());
        EXPECT_FALSE(fs::exists(record));
    }
}

// Another account's move between the walk and the start: the folder that was
// checked is renamed away and a folder of its own, with its own installer, put
// in its place. What is written and started goes through the checked folder.
TEST(UpdateInstall, WritesAndStartsThroughTheFolderItChecked) {
    TempDir home;
    const fs::path cache = home / "cache";
    auto folder = open_update_folder(cache_env(cache, home.path()), kAppId);
    ASSERT_TRUE(folder) << folder.error();
    fs::rename(cache / kAppId, cache / "moved");
    const fs::path theirs = home / "theirs.txt";
    const std::string their_installer = stand_in_installer(theirs);
    ghi_tep(cache / kAppId / "update" / "installer", their_installer);
    fs::permissions(cache / kAppId / "update" / "installer", fs::perms::owner_all);

    const fs::path record = home / "record.txt";
    ASSERT_TRUE(start_installer(*folder, stand_in_installer(record), "/opt/m/m"));
    EXPECT_EQ(lines_of(wait_for(record)).at(0), "--quiet");
    EXPECT_EQ(doc_tep(cache / "moved" / "update" / "installer"), stand_in_installer(record));
    EXPECT_EQ(doc_tep(cache / kAppId / "update" / "installer"), their_installer);
    EXPECT_FALSE(fs::exists(theirs));
}

// An installer that is a script, then one that is a program: each started in a
// session of its own with the two quiet arguments, its standard streams on
// /dev/null, and no descriptor of this process (the test holds one open
// without close-on-exec); a script keeps only its own file, for its interpreter.
TEST(UpdateInstall, StartsTheInstallerDetachedWithItsQuietArgumentsAndNothingElse) {
    TempDir work;
    const fs::path cache = work / "cache";
    auto folder = open_update_folder(cache_env(cache, work.path()), kAppId);
    ASSERT_TRUE(folder) << folder.error();
    const fs::path installer = folder->path / "installer";
    // An earlier "installer" that is a link: replaced, its target untouched.
    ghi_tep(work / "victim", "keep");
    fs::create_symlink(work / "victim", installer);
    ghi_tep(work / "held-open", "");
    const int held = ::open((work / "held-open").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    const std::string held_path = (work / "held-open").string();

    const fs::path record = work / "record.txt";
    ASSERT_TRUE(start_installer(*folder, stand_in_installer(record), "/opt/mirovanta/mirovanta"));
    const auto lines = lines_of(wait_for(record));
    ASSERT_GE(lines.size(), 5u) << wait_for(record);
    EXPECT_EQ(lines[0], "--quiet");
    EXPECT_EQ(lines[1], "--relaunch=/opt/mirovanta/mirovanta");
    EXPECT_EQ(lines[2], lines[3]) << "the installer leads a session of its own";
    EXPECT_EQ(lines[4], "/dev/null");
    for (std::size_t i = 5; i < lines.size(); ++i) EXPECT_NE(lines[i], held_path) << "a descriptor handed on";
    EXPECT_EQ(doc_tep(work / "victim"), "keep");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(installer)));
    EXPECT_EQ(mode_of(installer) & 07777, 0700u);
    // Nothing else is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder->path), fs::directory_iterator()), 1);

    const std::string program = doc_tep(VO_INSTALLER_PROBE);
    ASSERT_FALSE(program.empty());
    const fs::path relaunch = work / "program";
    ASSERT_TRUE(start_installer(*folder, program, relaunch));
    EXPECT_EQ(lines_of(wait_for(relaunch.string() + ".record")),
              (std::vector<std::string>{"--quiet", "--relaunch=" + relaunch.string(), "session leader",
                                        "fd 0 /dev/null", "fd 1 /dev/null", "fd 2 /dev/null"}));
    EXPECT_EQ(doc_tep(installer), program);
    ::close(held);

    // Bytes that are no program cannot start: an error, not a silent success.
    EXPECT_FALSE(start_installer(*folder, std::string("\x7f" "ELF-not-really", 14), "/opt/m"));
    EXPECT_FALSE(start_installer(*folder, stand_in_installer(record), ""));
}

// An install killed while it writes (here by the file-size limit's signal, as
// SIGKILL would) leaves its partial installer: the next install removes it,
// and every other partial installer of the writer's names, before it writes.
// What only looks like one (another name, a link, a folder) stays.
TEST(UpdateInstall, PartialInstallersOfKilledInstallsGoBeforeTheNextOne) {
    TempDir work;
    const auto env = cache_env(work / "cache", work.path());
    auto folder = open_update_folder(env, kAppId);
    ASSERT_TRUE(folder) << folder.error();
    const fs::path record = work / "record.txt";
    const std::string package = stand_in_installer(record) + "#" + std::string(4u << 20, 'x') + "\n";

    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit no_core{0, 0};
        const rlimit one_mib{1u << 20, 1u << 20};
        ::signal(SIGXFSZ, SIG_DFL);
        (void)::setrlimit(RLIMIT_CORE, &no_core);
        (void)::setrlimit(RLIMIT_FSIZE, &one_mib);
        (void)install_package(env, kAppId, package, "/opt/m/m");
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the install was not cut off: " << status;
    std::vector<fs::path> partial;
    for (const auto& entry : fs::directory_iterator(folder->path))
        if (entry.path().filename().string().starts_with(".installer-")) partial.push_back(entry.path());
    ASSERT_EQ(partial.size(), 1u) << "no partial installer left";
    EXPECT_EQ(fs::file_size(partial[0]), 1u << 20);

    ghi_tep(folder->path / ".installer-0123456789abcdef", "an older one");
    ghi_tep(work / "victim", "keep");
    const std::vector<std::string> kept = {".installer-0123", ".installer-0123456789ABCDEF",
                                           ".installer-0123456789abcdef.bak", "installer-0123456789abcdef",
                                           ".installer-1111111111111111", ".installer-2222222222222222"};
    for (const auto& name : kept) {
        if (name == ".installer-1111111111111111") {
            fs::create_symlink(work / "victim", folder->path / name);
        } else if (name == ".installer-2222222222222222") {
            fs::create_directory(folder->path / name);
        } else {
            ghi_tep(folder->path / name, "not the writer's");
        }
    }

    ASSERT_TRUE(install_package(env, kAppId, package, "/opt/m/m"));
    EXPECT_EQ(lines_of(wait_for(record)).at(0), "--quiet");
    EXPECT_FALSE(fs::exists(partial[0]));
    EXPECT_FALSE(fs::exists(folder->path / ".installer-0123456789abcdef"));
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(folder->path / name))) << name;
    EXPECT_EQ(doc_tep(work / "victim"), "keep");
    EXPECT_EQ(doc_tep(folder->path / "installer"), package);
}

TEST(UpdateInstall, InstallVerifiesWritesStartsAndEnds) {
    MinisignKeys keys;
    TempDir work;
    const fs::path record = work / "record.txt";
    const std::string installer = stand_in_installer(record);
    UpdaterContext context;
    context.running_version = "0.1.43";
    context.identifier = "vn.example.install-test";
    int ended = 0;
    context.end_process = [&] { ++ended; };
    const Json settings = {{"endpoints", {"https://app.example/u"}}, {"public_key", keys.settings_key()}};
    auto updater = make_linux_updater(settings, context)->build({[](auto, auto&) { return true; }});
    ASSERT_TRUE(updater);
    const fs::path folder = fs::path(std::getenv("XDG_CACHE_HOME")) / "vn.example.install-test" / "update";

    // A package whose signature does not verify is neither written nor run.
    host::UpdatePackage forged{{"2.0.0", "https://app.example/g", keys.sign(installer + " ")}, installer};
    EXPECT_FALSE((*updater)->install(forged));
    EXPECT_FALSE(fs::exists(folder / "installer"));
    EXPECT_EQ(ended, 0);

    host::UpdatePackage good{{"2.0.0", "https://app.example/g", keys.sign(installer)}, installer};
    ASSERT_TRUE((*updater)->install(good));
    EXPECT_EQ(ended, 1);
    const auto lines = lines_of(wait_for(record));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "--relaunch=" + fs::read_symlink("/proc/self/exe").string());

    // An installer that cannot start: the install fails and the process goes on.
    host::UpdatePackage broken{{"2.0.0", "https://app.example/g", keys.sign("not a program")}, "not a program"};
    EXPECT_FALSE((*updater)->install(broken));
    EXPECT_EQ(ended, 1);
}

TEST(UpdateInstallDeathTest, AStartedInstallerEndsTheProcessWithCodeZero) {
    // Forked where it stands, so the child writes the record this test reads.
    GTEST_FLAG_SET(death_test_style, "fast");
    MinisignKeys keys;
    TempDir work;
    const fs::path record = work / "record.txt";
    const std::string installer = stand_in_installer(record);
    const Json settings = {{"endpoints", {"https://app.example/u"}}, {"public_key", keys.settings_key()}};
    UpdaterContext context;
    context.running_version = "0.1.43";
    context.identifier = "vn.example.death-test";
    host::UpdatePackage good{{"2.0.0", "https://app.example/g", keys.sign(installer)}, installer};
    EXPECT_EXIT(
        {
            auto updater = make_linux_updater(settings, context)->build({[](auto, auto&) { return true; }});
            if (updater) (void)(*updater)->install(good);
            std::_Exit(3);  // install returned: not what the real facility does
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(lines_of(wait_for(record)).at(0), "--quiet");
}

}  // namespace
