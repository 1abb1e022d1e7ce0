// The engine package manifest "gm.json": an accepted manifest names a runtime
// folder directly under "may-chay/node" of the data folder, never elsewhere.
#include "kiem.hpp"
#include "src/canh_may_chay/may_chay.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path du_lieu = "/du-lieu";
    const auto goi = doc_goi_tu_van_ban(std::string(van_ban(data, size)), du_lieu);
    if (!goi) return 0;
    KIEM(goi->thu_muc.parent_path() == du_lieu / "may-chay" / "node");
    KIEM(goi->thu_muc.lexically_normal() == goi->thu_muc);
    KIEM(goi->thu_muc.filename() != ".." && goi->thu_muc.filename() != ".");
    return 0;
}
