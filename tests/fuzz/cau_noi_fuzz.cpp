// The page bridge's check of a call's arguments as text: for every text the
// bridge's parser accepts, the check lets it through exactly when it nests at
// most 64 levels, counted by the parser itself on the way (no value built).
// The bridge's parser refuses any NUL byte before it reads (nlohmann on its own
// takes a NUL for the end of the text, so "7\0[[[..." would read as 7).
#include "kiem.hpp"
#include "platform/host.hpp"
#include "platform/page_bridge.hpp"

#include <nlohmann/json.hpp>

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
    return 0;
}
