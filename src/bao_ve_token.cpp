#include "src/bao_ve_token.hpp"

#include "platform/os_crypto.hpp"

namespace fs = std::filesystem;

std::optional<fs::path> duong_khoa_token(const os::Environment& env) {
    auto goc = os::roaming_data_folder(env);
    if (!goc) return std::nullopt;
    return *goc / "mirovanta-bao-ve" / "khoa-token";
}

std::optional<fs::path> duong_khoa_token_mac_dinh() { return duong_khoa_token(os::process_environment()); }

bool la_token_bao_ve(std::string_view gia_tri) { return gia_tri.starts_with(kTienToTokenBaoVe); }

os::Result<std::string> bao_ve_token(std::string_view token, const std::optional<fs::path>& tep_khoa) {
    if (token.empty()) return std::string();
    // Without a place for the key the system decides: one that keeps the
    // user's key itself needs none, any other refuses.
    auto kin = os::protect_for_user(token, tep_khoa);
    if (!kin) return std::unexpected(kin.error());
    return std::string(kTienToTokenBaoVe) + os::base64_encode(*kin);
}

std::optional<std::string> mo_token(std::string_view gia_tri, const std::optional<fs::path>& tep_khoa) {
    if (!la_token_bao_ve(gia_tri)) return std::string(gia_tri);
    const auto kin = os::base64_decode(gia_tri.substr(kTienToTokenBaoVe.size()));
    if (!kin) return std::string();
    auto token = os::unprotect_for_user(*kin, tep_khoa);
    if (!token) {
        if (token.error().kind() == os::ErrorKind::invalid_data) return std::string();
        return std::nullopt;
    }
    // Only texts are sealed; anything else did not come from this writer.
    if (!os::is_valid_utf8(*token)) return std::string();
    return std::move(*token);
}
