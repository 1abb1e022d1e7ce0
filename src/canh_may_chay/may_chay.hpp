// The engine's launch and stop: the engine package manifest, the choice of the
// Node.js runtime, the child's environment, the package-node check and the stop
// over the loopback channel.
#pragma once

#include "platform/host.hpp"
#include "platform/os.hpp"
#include "src/tinh_hinh.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

// The engine package's platform folder and runtime file name on this build
// ("linux_x64" and "node" here, "windows_x64" and "node.exe" on Windows).
inline const std::string kThuMucNenTang{os::package_platform_word()};
inline const std::string kTenNode = os::program_file_name("node");

// ---------------------------------------------------------------- the package manifest

// True when every character is an ASCII digit or '.', also for the empty text.
bool kiem_chuoi_ban(std::string_view chuoi);
// The text after its first character.
std::string_view cat_chu_v(std::string_view chuoi);

// A usable manifest: the runtime folder <data>/may-chay/node/<node>.
struct GoiMayChay {
    fs::path thu_muc;
    std::string node;
    std::string node_sha256;
};

// The manifest read from the text of "gm.json" (none: unreadable) for the data
// folder `du_lieu`.
std::optional<GoiMayChay> doc_goi_tu_van_ban(const std::optional<std::string>& noi_dung, const fs::path& du_lieu);
// The manifest <data>/may-chay/<kThuMucNenTang>/gm.json.
std::optional<GoiMayChay> doc_goi_may_chay(const host::App& app);

// ---------------------------------------------------------------- the runtime

struct LuaChonNode {
    fs::path node;
    bool cua_goi = false;  // the package's runtime, not the shell's own
    bool operator==(const LuaChonNode&) const = default;
};

// The package's runtime when the manifest is usable, its folder holds no "hong",
// its "node" exists and the file's SHA-256 equals `node_sha256`; else the
// shell's own "node" in `thu_muc_vo` (the folder of the shell's executable, or
// the system's error text when it cannot be found; empty when it has no
// parent), or the launch's error text.
host::Result<LuaChonNode> chon_node(const std::optional<GoiMayChay>& goi, const host::Result<fs::path>& thu_muc_vo);

// The lowercase hexadecimal SHA-256 of a file, none when it cannot be read.
std::optional<std::string> sha256_tep(const fs::path& tep);

// ---------------------------------------------------------------- launch and stop

// Where launches look for the shell's own runtime and how they start the
// package-node check. The defaults serve the program; tests replace them. An
// empty member keeps its default.
struct MoiTruongMayChay {
    std::function<host::Result<fs::path>()> thu_muc_vo;         // default: os::executable_folder()
    std::function<void(std::function<void()>)> chay_kiem_node;  // default: a detached thread
};
void dat_moi_truong_may_chay(MoiTruongMayChay moi_truong);

// Launches the engine when it should run and does not: an error text on
// failure, success also when there was nothing to do. Never once the program
// is exiting.
host::Status bat_may_chay(host::App& app, TinhHinh& tinh_hinh);

// Stops the engine: asks it and waits for it at most once per launch attempt
// (up to about 8 s); a call that finds that done, or under way on another
// thread, waits for the stop under way and ends a child still stored. On
// return no engine child of this shell runs.
void tat_may_chay(host::App& app);

// Emits "may-chay-doi" with true to every page.
host::Status bao_may_chay_doi(host::App& app);

// The package-node check after its 25 s: marks the package's runtime failed and
// launches again when the stored child has ended and the engine is silent.
void kiem_node_goi(host::App& app);
// The check's thread body: 25 s on the clock, then kiem_node_goi.
void luong_kiem_node_goi(std::shared_ptr<host::App> app);
