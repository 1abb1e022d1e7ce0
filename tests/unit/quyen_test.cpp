/*
 * Tests the permission layer. Manifests from lap_ban_khai and grant sets from tap_quyen (an origin
 * and a domain) are combined by lap_bang_quyen into a BangQuyen that maps each own command or host
 * operation to its entries. duoc_phep then decides a caller against that table. URL patterns
 * compiled by MauUrl and window-label globs, which the entries rely on, are checked on their own.
 */
#include "ngu_canh/mau_url.hpp"
#include "ngu_canh/quyen.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace {

const BangQuyen& bang() {
    // Built once and shared by every test; the dereference relies on lap_bang_quyen succeeding for
    // this origin and domain, while BadSetsAreRefused shows inputs for which it fails.
    static const BangQuyen b = *lap_bang_quyen(lap_ban_khai(), tap_quyen("https://app.mirovanta.vn", "mirovanta.vn"));
    return b;
}

// Commands granted only to the local page: a remote caller never gets them, even from an allowed
// origin.
const std::set<std::string> kChiCucBo = {"ds_ten_mien", "luu_ten_mien", "tin_vo"};

// ------------------------------------------------------------------ manifests

TEST(BanKhai, Shape) {
    const auto ban_khai = lap_ban_khai();
    ASSERT_EQ(ban_khai.size(), 16u);
    // The manifests sit in a sorted map, so the private manifest's key being first is checked
    // through begin().
    EXPECT_EQ(ban_khai.begin()->first, kBanKhaiRieng);  // sorts first

    const auto& rieng = ban_khai.at(kBanKhaiRieng);
    EXPECT_FALSE(rieng.default_set);
    // 34 = 17 "allow-" plus 17 "deny-" identifiers; because the map orders identifiers, every
    // "allow-" one comes before every "deny-" one.
    ASSERT_EQ(rieng.permissions.size(), 34u);
    // In identifier order the 17 allowing permissions come first.
    auto it = rieng.permissions.begin();
    for (int i = 0; i < 17; ++i, ++it) EXPECT_TRUE(it->first.starts_with("allow-")) << it->first;
    for (; it != rieng.permissions.end(); ++it) EXPECT_TRUE(it->first.starts_with("deny-")) << it->first;

    const auto& q = rieng.permissions.at("allow-dau-may-thanh-phan");
    EXPECT_THAT(q.allow, ::testing::ElementsAre("dau_may_thanh_phan"));
    EXPECT_TRUE(q.deny.empty());
    const auto& d = rieng.permissions.at("deny-dau-may-thanh-phan");
    EXPECT_THAT(d.deny, ::testing::ElementsAre("dau_may_thanh_phan"));
    EXPECT_TRUE(d.allow.empty());

    // The host manifest grants nothing by identifier; its whole effect is a default set of nine
    // entries.
    const auto& loi = ban_khai.at(kBanKhaiHost);
    EXPECT_TRUE(loi.permissions.empty());
    ASSERT_TRUE(loi.default_set);
    EXPECT_EQ(loi.default_set->size(), 9u);
    EXPECT_EQ(loi.default_set->front(), "vo:path:default");

    // Every permission of every manifest: one command, allowed xor denied.
    for (const auto& [khoa, bk] : ban_khai) {
        for (const auto& [id, quyen] : bk.permissions) {
            // Each permission names exactly one command, and its prefix tells which list holds it.
            EXPECT_EQ(quyen.allow.size() + quyen.deny.size(), 1u) << khoa << ":" << id;
            EXPECT_EQ(id.starts_with("allow-"), quyen.allow.size() == 1) << khoa << ":" << id;
        }
    }
}

// ------------------------------------------------------------------ the table

TEST(BangQuyen, OwnCommandEntries) {
    const auto& b = bang();
    for (const auto& lenh : lenh_rieng()) {
        SCOPED_TRACE(lenh);
        ASSERT_TRUE(b.count(lenh));
        std::vector<std::string> nguon;
        for (const auto& m : b.at(lenh)) {
            // Each entry is either local or carries a URL pattern; all are limited to the window
            // "main" with no webview glob.
            nguon.push_back(m.cuc_bo ? "local" : m.mau->van_ban());
            EXPECT_THAT(m.glob_cua_so, ::testing::ElementsAre("main"));
            EXPECT_TRUE(m.glob_webview.empty());
        }
        // The order is compared too: the local entry, then the exact origin, then the wildcard
        // sub-domain pattern.
        std::vector<std::string> mong_doi{"local", "https://app.mirovanta.vn", "https://*.mirovanta.vn"};
        if (kChiCucBo.count(lenh)) mong_doi = {"local"};
        // For example, xuat_chan_doan ends with local, origin, wildcard, local.
        if (lenh == "xuat_chan_doan") mong_doi.push_back("local");  // granted by both sets
        EXPECT_EQ(nguon, mong_doi);
    }
}

TEST(BangQuyen, HostOperationEntries) {
    const auto& b = bang();
    std::size_t so_thao_tac = 0;
    for (const auto& [khu, cac] : thao_tac_host()) {
        for (const auto& thao_tac : cac) {
            SCOPED_TRACE(thao_tac);
            ++so_thao_tac;
            ASSERT_TRUE(b.count(thao_tac));
            std::size_t mong_doi = 4;  // default set in both grant sets: 3 + 1
            if (khu == "vo:event") mong_doi = 7;
            if (thao_tac == "vo:window|start_dragging") mong_doi = 3;
            EXPECT_EQ(b.at(thao_tac).size(), mong_doi);
        }
    }
    // Nothing else has a key: no plug-in operation, no window control.
    EXPECT_EQ(b.size(), lenh_rieng().size() + so_thao_tac);
    for (const auto& [plugin, cac] : thao_tac_plugin())
        for (const auto& thao_tac : cac) EXPECT_FALSE(b.count(thao_tac)) << thao_tac;
}

// The grant matrix: callers against every command and samples of the host's operations.
TEST(BangQuyen, GrantMatrix) {
    // tat_ca grants every command, tru_cuc_bo every command except those in kChiCucBo, khong none.
    enum class Ket { tat_ca, tru_cuc_bo, khong };
    struct Goi {
        const char* ten;
        NguoiGoi nguoi;
        Ket ket;
    };
    // cuc_bo builds a caller flagged local at the local start page; xa builds a remote caller from
    // a URL and a window label, "main" by default.
    auto cuc_bo = [](const char* cua_so) { return NguoiGoi{cua_so, cua_so, true, "vo://localhost/khoi-dong.html"}; };
    auto xa = [](const char* url, const char* cua_so = "main") { return NguoiGoi{cua_so, cua_so, false, url}; };
    // Together the rows show a remote caller passes only over https, with no port or 443, any host
    // case, user information ignored, and the origin or any deeper sub-domain, in the window
    // "main" exactly; bare domain, other ports, look-alikes and backslash tricks are refused.
    const Goi goi[] = {
        {"local page of main", cuc_bo("main"), Ket::tat_ca},
        {"local page of cap-nhat", cuc_bo("cap-nhat"), Ket::khong},
        {"maker's origin", xa("https://app.mirovanta.vn/app?x=1#y"), Ket::tru_cuc_bo},
        {"maker's origin, no path", xa("https://app.mirovanta.vn"), Ket::tru_cuc_bo},
        {"maker's origin with :443", xa("https://app.mirovanta.vn:443/"), Ket::tru_cuc_bo},
        {"upper-case host", xa("https://APP.Mirovanta.VN/"), Ket::tru_cuc_bo},
        {"user information", xa("https://u:p@app.mirovanta.vn/"), Ket::tru_cuc_bo},
        {"two labels deep", xa("https://a.b.mirovanta.vn/x"), Ket::tru_cuc_bo},
        {"other sub-domain", xa("https://beta.mirovanta.vn/"), Ket::tru_cuc_bo},
        {"maker's origin in cap-nhat", xa("https://app.mirovanta.vn/", "cap-nhat"), Ket::khong},
        {"window label differing", xa("https://app.mirovanta.vn/", "main2"), Ket::khong},
        {"bare domain", xa("https://mirovanta.vn/"), Ket::khong},
        {"http", xa("http://app.mirovanta.vn/"), Ket::khong},
        {":8443", xa("https://app.mirovanta.vn:8443/"), Ket::khong},
        {":80 on https", xa("https://app.mirovanta.vn:80/"), Ket::khong},
        {"look-alike suffix", xa("https://app.mirovanta.vn.evil.com/"), Ket::khong},
        {"look-alike without dot", xa("https://evilmirovanta.vn/"), Ket::khong},
        {"look-alike hyphen", xa("https://app-mirovanta.vn/"), Ket::khong},
        {"user information hiding a host", xa("https://app.mirovanta.vn@evil.com/"), Ket::khong},
        {"backslash authority", xa("https://evil.com\\@app.mirovanta.vn/"), Ket::khong},
        {"foreign page", xa("https://example.com/"), Ket::khong},
        {"remote page claiming the local address", xa("vo://localhost/khoi-dong.html"), Ket::khong},
        {"not an address", xa("about:blank"), Ket::khong},
    };
    const std::vector<std::string> mau_host = {"vo:event|listen", "vo:event|emit", "vo:window|start_dragging",
                                               "vo:window|toggle_maximize", "vo:window|is_maximized",
                                               "vo:app|version", "vo:path|join"};
    const std::vector<std::string> bi_cam = {
        "vo:window|close", "vo:window|set_size", "vo:window|hide", "vo-tien-ich:mo-ngoai|mo",
        "vo-tien-ich:thong-bao|gui", "vo-tien-ich:tu-khoi-dong|bat", "vo-tien-ich:lien-ket-sau|doc",
        "vo-tien-ich:cap-nhat|kiem", "Tin_vo", "tin-vo", "TIN_VO", "xem-may", "khong_co", "", "tin_vo ", "vo:Event|listen"};

    for (const auto& g : goi) {
        SCOPED_TRACE(g.ten);
        for (const auto& lenh : lenh_rieng()) {
            // For example, the maker's origin (tru_cuc_bo) is refused tin_vo but granted
            // xuat_chan_doan.
            bool mong_doi = g.ket == Ket::tat_ca || (g.ket == Ket::tru_cuc_bo && !kChiCucBo.count(lenh));
            EXPECT_EQ(duoc_phep(bang(), lenh, g.nguoi), mong_doi) << lenh;
        }
        // The host samples follow a single rule: any caller granted something gets them all.
        for (const auto& lenh : mau_host) EXPECT_EQ(duoc_phep(bang(), lenh, g.nguoi), g.ket != Ket::khong) << lenh;
        // Names are matched exactly: differing case, hyphens for underscores, a trailing space or
        // an empty string all fail, as do window controls and plug-in operations.
        for (const auto& lenh : bi_cam) EXPECT_FALSE(duoc_phep(bang(), lenh, g.nguoi)) << lenh;
    }
}

TEST(BangQuyen, RefusalNamesTheCommandAsSent) {
    // The refusal text quotes the name as received, not a folded form.
    EXPECT_NE(loi_tu_choi("Tin_vo").find("Tin_vo"), std::string::npos);
}

TEST(BangQuyen, BadSetsAreRefused) {
    auto ban_khai = lap_ban_khai();
    auto tap = tap_quyen("https://app.mirovanta.vn", "mirovanta.vn");
    // One unknown permission identifier fails the whole build, and an origin with a port, which
    // MauUrl refuses to compile, fails it too.
    tap[0].quyen.push_back("allow-khong-co");
    EXPECT_FALSE(lap_bang_quyen(ban_khai, tap));
    tap = tap_quyen("https://app.mirovanta.vn:8443", "mirovanta.vn");
    EXPECT_FALSE(lap_bang_quyen(ban_khai, tap));
}

// ------------------------------------------------------------------ patterns and globs

TEST(MauUrl, CompilesOnlyTheSupportedSubset) {
    for (const char* ok : {"https://app.mirovanta.vn", "https://*.mirovanta.vn", "https://a.b/*", "https://a.b/?*#*",
                           "https://a.b/", "http://x-y.z"})
        EXPECT_TRUE(MauUrl::bien_dich(ok)) << ok;
    for (const char* hong : {"app.mirovanta.vn", "https://a.b:443", "https://u@a.b", "https://a.b/app/*",
                             "https://*mirovanta.vn", "https://a.*.b", "HTTPS://a.b", "https://A.b",
                             "https://a.b?x=1", "https://a.b#top", "*://a.b", "https://", "https://*.",
                             "https://:id.b"})
        EXPECT_FALSE(MauUrl::bien_dich(hong)) << hong;
}

// A ':' or a bracket in a host is only ever part of a whole IPv6 literal;
// browsers refuse anything else, so no such host may reach a pattern (the
// first one used to parse as the host "a:b.mirovanta.vn").
TEST(MauUrl, HostsBrowsersRefuseMatchNoPattern) {
    const auto mau = MauUrl::bien_dich("https://*.mirovanta.vn");
    ASSERT_TRUE(mau);
    // Each host holds ':' or brackets outside one whole IPv6 literal, so none may match, even when
    // it ends in the pattern's domain.
    for (const char* hong : {"https://a:b.mirovanta.vn:/", "https://[::1]:8:::::s/", "https://x]:80/",
                             "https://[x].mirovanta.vn/", "https://a[::1]/", "https://[]/", "https://[::1/"})
        EXPECT_FALSE(mau->khop(std::string_view(hong))) << hong;
    EXPECT_TRUE(mau->khop(std::string_view("https://app.mirovanta.vn/")));
}

TEST(Glob, Table) {
    struct Ca {
        const char* glob;
        const char* nhan;
        bool khop;
    };
    // "*" matches any run, even an empty one, "?" exactly one character; matching is
    // case-sensitive and covers the whole label.
    const Ca ca[] = {{"main", "main", true},  {"main", "Main", false}, {"main", "main2", false},
                     {"main", "", false},     {"m*", "main", true},    {"*", "", true},
                     {"ma?n", "main", true},  {"*n", "main", true},    {"a*b*c", "axxbyyc", true},
                     {"a*b*c", "axxbyy", false}};
    for (const auto& c : ca) EXPECT_EQ(khop_glob(c.glob, c.nhan), c.khop) << c.glob << " " << c.nhan;
}

}  // namespace
