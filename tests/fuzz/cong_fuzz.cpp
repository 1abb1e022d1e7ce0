// The engine's port file "config.json": any bytes give a port; a port other
// than the default is the file's own non-negative integer `cong`.
#include "kiem.hpp"
#include "src/canh_may_chay/kenh_vo.hpp"

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string tep(van_ban(data, size));
    const std::uint16_t cong = cong_tu_tep(tep);
    if (cong != kCongMacDinh) {
        const auto doc = nlohmann::json::parse(tep, nullptr, false);
        KIEM(doc.is_object() && doc.contains("cong"));
        KIEM(doc["cong"].is_number_integer() && doc["cong"].get<std::int64_t>() == cong);
    }
    return 0;
}
