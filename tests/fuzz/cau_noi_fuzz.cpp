// The page bridge's check of a call's arguments as text: for every text the
// JSON parser accepts, the check lets it through exactly when it nests at most
// 64 levels, counted by the parser itself on the way (no value built).
#include "kiem.hpp"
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
    try {
        hop_le = nlohmann::json::sax_parse(text, &dem, nlohmann::json::input_format_t::json, true, false);
    } catch (const std::exception&) {
        hop_le = false;
    }
    if (hop_le) KIEM(ly_do.has_value() == (dem.sau_nhat > host::kMaxArgsDepth));
    return 0;
}
