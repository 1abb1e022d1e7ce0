// The embedded-page path rule on the real page table: every request path is
// answered by a key of the table, the exact page when the decoded path names
// one; percent-decoding undoes percent-encoding.
#include "kiem.hpp"
#include "ngu_canh/bang_trang.hpp"
#include "platform/page_server.hpp"

#include <set>

namespace {

const std::set<std::string, std::less<>>& cac_khoa() {
    static const std::set<std::string, std::less<>> khoa = [] {
        std::set<std::string, std::less<>> ra;
        for (const auto& t : mo_ta_bang_trang()) ra.emplace(t.khoa);
        return ra;
    }();
    return khoa;
}

std::string ma_hoa(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string ra;
    for (unsigned char c : s) {
        ra += '%';
        ra += kHex[c >> 4];
        ra += kHex[c & 15];
    }
    return ra;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view duong = van_ban(data, size);
    // Only the table's keys are looked up; the pages' bytes play no part in the rule.
    const host::PageLookup tra = [](std::string_view khoa) -> std::optional<std::string> {
        if (cac_khoa().contains(khoa)) return std::string(khoa);
        return std::nullopt;
    };
    const auto trang = host::serve_page(duong, tra);
    KIEM(trang.has_value());  // "index.html" answers whatever names no page
    KIEM(cac_khoa().contains(trang->key) && trang->bytes == trang->key);

    std::string_view tho = duong;
    if (!tho.empty() && tho.back() == '/') tho.remove_suffix(1);
    std::string giai = host::percent_decode(tho);
    if (!giai.empty() && giai.front() == '/') giai.erase(0, 1);
    if (cac_khoa().contains("/" + giai)) KIEM(trang->key == "/" + giai);

    KIEM(host::percent_decode(ma_hoa(duong)) == duong);
    return 0;
}
