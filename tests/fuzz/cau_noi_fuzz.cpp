// The page bridge's check of a call's arguments as text: for every text the
// bridge's parser accepts, the check lets it through exactly when it nests at
// most 64 levels, counted by the parser itself on the way (no value built).
// The bridge's parser refuses any NUL byte before it reads (nlohmann on its own
// takes a NUL for the end of the text, so "7\0[[[..." would read as 7).
// The one-pass scanner that hands a page's event payload on as text judges
// every text as the parser does, and an object's members it meets, parsed one
// by one, make up the object the parser builds.
#include "kiem.hpp"
#include "platform/host.hpp"
#include "platform/json_text.hpp"
#include "platform/page_bridge.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace {

// Counts the nesting while the parser reads; builds nothing.
struct DoSau final : nlohmann::json_sax<nlohmann::json> {
    std::size_t muc = 0;
    std::size_t sau_nhat = 0;
    bool mo() {
        sau_nhat = std::max(sau_nhat, ++muc);
        return true;
    }
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return mo(); }
    bool end_object() override { return --muc, true; }
    bool start_array(std::size_t) override { return mo(); }
    bool end_array() override { return --muc, true; }
    bool key(string_t&) override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = van_ban(data, size);
    const auto ly_do = host::json_text_out_of_bounds(text);
    DoSau dem;
    bool hop_le = false;
    if (text.find('\0') == std::string_view::npos) {
        try {
            hop_le = nlohmann::json::sax_parse(text, &dem, nlohmann::json::input_format_t::json, true, false);
        } catch (const std::exception&) {
            hop_le = false;
        }
    }
    if (hop_le)
        KIEM(ly_do.has_value() == (text.size() > host::kMaxArgsBytes || dem.sau_nhat > host::kMaxArgsDepth));
    // What passes the check is what the bridge then parses: it must accept
    // exactly the texts read as valid above.
    if (!ly_do) KIEM(host::parse_json<host::Json>(text).is_discarded() != hop_le);

    host::Json thanh_vien = host::Json::object();
    bool la_doi_tuong = false;
    std::optional<std::string_view> du_lieu;  // the last member whose key reads "payload"
    const bool quet = host::scan_json(text, host::kMaxArgsDepth, [&](const host::JsonMemberText& m) {
        la_doi_tuong = true;
        const auto khoa = host::parse_json(m.key);
        const auto gia_tri = host::parse_json(m.value);
        KIEM(khoa.is_string() && !gia_tri.is_discarded());
        const auto& ten = khoa.get_ref<const std::string&>();
        KIEM(host::json_key_is(m.key, ten) && !host::json_key_is(m.key, ten + "x"));
        KIEM(host::json_key_is(m.key, "payload") == (ten == "payload"));
        if (ten == "payload") du_lieu = m.value;
        thanh_vien[ten] = gia_tri;
    });
    KIEM(quet == (hop_le && dem.sau_nhat <= host::kMaxArgsDepth));
    if (quet) {
        const auto ca = host::parse_json(text);
        if (la_doi_tuong) KIEM(ca == thanh_vien);
        if (ca.is_object()) {
            KIEM(ca.contains("payload") == du_lieu.has_value());
            if (du_lieu) KIEM(host::parse_json(*du_lieu) == ca["payload"]);
        }
    }
    return 0;
}
