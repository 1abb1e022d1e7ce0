// The program's one URL parser.
#include "platform/url.hpp"

#include <gtest/gtest.h>

namespace {

// Special schemes lowercase both the scheme and the host, but the user name and password keep
// their case. The port is empty when it equals the scheme's default (443 for https) and is kept
// otherwise, as with 8443.
TEST(Url, SplitsAndNormalisesSpecialSchemes) {
    auto u = host::parse_url("HTTPS://User:Pw@Sub.Example.COM:443/a/b?q=1#f");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "https");
    EXPECT_EQ(u->username, "User");
    EXPECT_EQ(u->password, "Pw");
    EXPECT_EQ(u->host, "sub.example.com");
    EXPECT_FALSE(u->port);
    EXPECT_EQ(u->path, "/a/b");
    EXPECT_EQ(u->query, "q=1");
    EXPECT_EQ(u->fragment, "f");

    auto p = host::parse_url("https://example.com:8443");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->port, 8443);
    // An address with nothing after the authority gets the path "/".
    EXPECT_EQ(p->path, "/");

    // '\' is '/' for the special schemes, as browsers read it.
    auto b = host::parse_url("https:\\\\example.com\\x");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->host, "example.com");
    // Only the separators after the scheme are read as slashes; the path keeps its backslash as
    // written.
    EXPECT_EQ(b->path, "\\x");

    // Other schemes keep their host as written: the local page origin is exact.
    auto v = host::parse_url("vo://LocalHost/khoi-dong.html");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->scheme, "vo");
    EXPECT_EQ(v->host, "LocalHost");
    // "vo" has no default port (see DefaultPorts), so an explicit 80 is kept rather than dropped.
    EXPECT_EQ(host::parse_url("vo://localhost:80/")->port, 80);
}

// Each row either gives the expected normalised host, with IPv6 literals lowercased inside their
// brackets, or nullptr where parse_url must return nothing.
TEST(Url, HostsAreHeldToTheStandard) {
    struct Case {
        const char* url;
        const char* host;  // nullptr: refused
    };
    const Case cases[] = {
        {"https://a_b.example.com/", "a_b.example.com"},  // '_' is a valid domain code point
        {"https://[::1]/", "[::1]"},
        {"https://[2001:DB8::1]:8443/", "[2001:db8::1]"},
        {"https://[1:2:3:4:5:6:7:8]/", "[1:2:3:4:5:6:7:8]"},
        {"https://[::ffff:192.0.2.1]/", "[::ffff:192.0.2.1]"},
        {"https://user@[::1]:99/", "[::1]"},
        {"https://[::ffff:1.2.3.4]:8080/x", "[::ffff:1.2.3.4]"},
        // Inside a host, outside an IPv6 literal: refused.
        {"https://a[b]c/", nullptr},
        {"https://[example.com]/", nullptr},
        {"https://[::1/", nullptr},
        {"https://[1:2:3:4:5:6:7:8:9]/", nullptr},
        {"https://[1::2::3]/", nullptr},
        {"https://[12345::]/", nullptr},
        {"https://[::1.2.3.256]/", nullptr},
        {"https://a:b:c/", nullptr},
        {"https://a:b.mirovanta.vn:/", nullptr},  // once the host "a:b.mirovanta.vn"
        {"https://[::1]:8:::::s/", nullptr},
        {"https://x]:80/", nullptr},
        {"https://[x].mirovanta.vn/", nullptr},
        {"https://[]/", nullptr},
        {"https://a%2eb.example.com/", nullptr},
        {"https://exa mple.com/", nullptr},
        {"https://a|b/", nullptr},
        {"https://caf\xC3\xA9.example/", nullptr},  // only ASCII (the web view sends punycode)
        {"vo://a%b/", nullptr},
        {"vo://a[b/", nullptr},
    };
    for (const auto& c : cases) {
        const auto u = host::parse_url(c.url);
        if (!c.host) {
            EXPECT_FALSE(u) << c.url;
        } else {
            // ASSERT ends the whole test at the first wrongly refused URL, so later rows go
            // unchecked; streaming c.url names the failing row.
            ASSERT_TRUE(u) << c.url;
            EXPECT_EQ(u->host, c.host) << c.url;
        }
    }
}

// The refused inputs include an empty string, a missing or one-slash authority, a scheme starting
// with a digit, an empty host, an out-of-range or non-numeric port, and backslashes under a
// non-special scheme.
TEST(Url, RefusesWhatIsNotAnAddressWithAHost) {
    for (const char* bad : {"", "https:", "https:/x", "//x", "1https://x", "https://", "https://x:99999/",
                            "https://x:12a/", "mailto:a@b", "https://user@/", "vo:\\\\localhost/"})
        EXPECT_FALSE(host::parse_url(bad)) << bad;
}

TEST(Url, DefaultPorts) {
    EXPECT_EQ(host::default_port("http"), 80);
    EXPECT_EQ(host::default_port("wss"), 443);
    EXPECT_EQ(host::default_port("ftp"), 21);
    EXPECT_FALSE(host::default_port("vo"));
    // parse_url clears the port only when it matches the scheme's default, so 80 disappears for
    // http while 443 stays.
    EXPECT_FALSE(host::parse_url("http://a.b:80/")->port);
    EXPECT_EQ(host::parse_url("http://a.b:443/")->port, 443);
}

}  // namespace
