// The per-user data folder, resolved and created at every use, and the
// migration of the former identifier's folders.
#pragma once

#include "platform/host.hpp"
#include "platform/os.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// The data folder: THU_MUC_DU_LIEU when the migration set it, else the host's
// per-user application data folder, else "."; created with its parents.
fs::path lay_thu_muc_du_lieu(const host::App& app);

// The data folder joined with "vua-cap-nhat.txt".
fs::path lay_tep_vua_cap_nhat(const host::App& app);

// Moves the folders of the former identifier to the current one: the roaming
// pair first, then the local pair, each taken from `env`. Returns its messages
// in order. Sets THU_MUC_DU_LIEU when the first pair's rename fails.
std::vector<std::string> di_chuyen_thu_muc_du_lieu(const std::string& dinh_danh, const std::string& dinh_danh_cu,
                                                   const os::Environment& env);

// The messages joined by "; ".
std::string noi_thong_diep(const std::vector<std::string>& thong_diep);

// THU_MUC_DU_LIEU: empty unless the migration set it in this run.
fs::path thu_muc_du_lieu_ghi_de();
// For tests only: forgets the override.
void dat_lai_thu_muc_du_lieu_ghi_de_cho_thu();
