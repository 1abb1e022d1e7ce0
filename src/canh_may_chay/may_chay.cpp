#include "src/canh_may_chay/may_chay.hpp"

#include "ngu_canh/ngu_canh.hpp"
#include "platform/os.hpp"
#include "platform/os_crypto.hpp"
#include "platform/os_process.hpp"
#include "src/canh_may_chay/kenh_vo.hpp"
#include "src/cau_hinh.hpp"
#include "src/dia_chi.hpp"
#include "src/log.hpp"
#include "src/thu_muc_du_lieu.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kDaiBanToiDa = 21;  // `node` must be shorter than this
constexpr auto kChoKiemNode = std::chrono::seconds(25);
constexpr auto kNhipTat = std::chrono::milliseconds(100);
constexpr long long kGiayChoTat = 7;  // whole seconds; the loop ends at the 8th

std::mutex khoa_moi_truong;
MoiTruongMayChay moi_truong;

MoiTruongMayChay moi_truong_hien_tai() {
    std::lock_guard lock(khoa_moi_truong);
    MoiTruongMayChay m = moi_truong;
    if (!m.thu_muc_vo) m.thu_muc_vo = []() -> host::Result<fs::path> {
        auto thu_muc = os::executable_folder();
        if (!thu_muc) return std::unexpected(thu_muc.error().text());
        return *thu_muc;
    };
    if (!m.chay_kiem_node) m.chay_kiem_node = [](std::function<void()> than) {
        (void)os::start_detached_thread(std::move(than));
    };
    return m;
}

std::string chu_thuong(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

}  // namespace

bool kiem_chuoi_ban(std::string_view chuoi) {
    return std::all_of(chuoi.begin(), chuoi.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

std::string_view cat_chu_v(std::string_view chuoi) { return chuoi.empty() ? chuoi : chuoi.substr(1); }

std::optional<GoiMayChay> doc_goi_tu_van_ban(const std::optional<std::string>& noi_dung, const fs::path& du_lieu) {
    // A raw NUL is never JSON; the parser would stop there and accept the rest.
    if (!noi_dung || !os::is_valid_utf8(*noi_dung) || noi_dung->find('\0') != std::string::npos) return std::nullopt;
    auto doc = nlohmann::json::parse(*noi_dung, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto sha = doc.find("node_sha256");
    if (sha == doc.end() || !sha->is_string()) return std::nullopt;
    auto node = doc.find("node");
    if (node == doc.end() || !node->is_string()) return std::nullopt;
    const auto& ban = node->get_ref<const std::string&>();
    if (ban.empty() || ban.size() >= kDaiBanToiDa || ban.front() != 'v') return std::nullopt;
    if (!kiem_chuoi_ban(cat_chu_v(ban))) return std::nullopt;
    return GoiMayChay{du_lieu / "may-chay" / "node" / ban, ban, sha->get<std::string>()};
}

std::optional<GoiMayChay> doc_goi_may_chay(const host::App& app) {
    const fs::path du_lieu = lay_thu_muc_du_lieu(app);
    auto noi_dung = os::read_file(du_lieu / "may-chay" / kThuMucNenTang / "gm.json");
    return doc_goi_tu_van_ban(noi_dung ? std::optional<std::string>(std::move(*noi_dung)) : std::nullopt, du_lieu);
}

std::optional<std::string> sha256_tep(const fs::path& tep) {
    auto bam = os::sha256_file_hex(tep);
    if (!bam) return std::nullopt;
    return std::move(*bam);
}

host::Result<LuaChonNode> chon_node(const std::optional<GoiMayChay>& goi, const host::Result<fs::path>& thu_muc_vo) {
    if (goi && !os::exists(goi->thu_muc / "hong")) {
        const fs::path node = goi->thu_muc / kTenNode;
        // A runtime that is not the one the manifest names (a partial download,
        // a replaced file) must not run with the user's token.
        if (os::exists(node)) {
            auto bam = sha256_tep(node);
            if (bam && *bam == chu_thuong(goi->node_sha256)) return LuaChonNode{node, true};
        }
    }
    // Without the executable's folder there is no shell runtime to fall back
    // to; the working folder is not a stand-in (a node there would run with
    // the user's token).
    if (!thu_muc_vo) return std::unexpected(thu_muc_vo.error());
    if (thu_muc_vo->empty()) return std::unexpected(std::string("khong xac dinh duoc thu muc app"));
    const fs::path node = *thu_muc_vo / kTenNode;
    if (!os::exists(node)) return std::unexpected("thieu Node dong kem (" + os::path_text(node) + ")");
    return LuaChonNode{node, false};
}

void dat_moi_truong_may_chay(MoiTruongMayChay moi) {
    std::lock_guard lock(khoa_moi_truong);
    moi_truong = std::move(moi);
}

host::Status bao_may_chay_doi(host::App& app) { return app.emit("may-chay-doi", host::Json(true)); }

host::Status bat_may_chay(host::App& app, TinhHinh& tinh_hinh) {
    // Once the program is exiting a new engine would outlive the shell: the
    // stop has run or is running. Nothing is touched, the stop stays disarmed.
    if (tinh_hinh.dang_thoat.load()) return {};
    tinh_hinh.da_tat_may_chay.store(false);
    const CauHinh cau_hinh = doc_cau_hinh(app);
    if (cau_hinh.token.empty()) return {};

    const MoiTruongMayChay moi = moi_truong_hien_tai();
    bool cua_goi = false;
    {
        std::lock_guard lock(tinh_hinh.khoa_may_chay);
        if (tinh_hinh.tien_trinh_may_chay) {
            if (!tinh_hinh.tien_trinh_may_chay->try_wait()) return {};
            tinh_hinh.tien_trinh_may_chay.reset();
        }
        if (hoi_may_chay(app)) return {};

        const fs::path tep_ra = lay_tep_log(app, "may-chay-vo.log");
        auto chon = chon_node(doc_goi_may_chay(app), moi.thu_muc_vo());
        if (!chon) return std::unexpected(chon.error());
        cua_goi = chon->cua_goi;
        const auto tai_nguyen = app.resource_dir();
        if (!tai_nguyen) return std::unexpected(tai_nguyen.error());
        const fs::path kich_ban = *tai_nguyen / "may-chay" / "src" / "index.js";

        std::error_code ec;
        fs::path du_lieu = lay_thu_muc_du_lieu(app);
        if (fs::path tuyet_doi = fs::absolute(du_lieu, ec); !ec) du_lieu = std::move(tuyet_doi);

        os::SpawnSpec spec;
        spec.program = chon->node;
        spec.args = {kich_ban.string()};
        spec.extra_env = {
            {"QL_TRUNG_TAM_URL", chuan_hoa_trung_tam(cau_hinh.trung_tam, app.context().maker_origin)},
            {"QL_NUT", cau_hinh.nut},
            {"QL_TOKEN", cau_hinh.token},
            {"QL_HOME", os::path_text(du_lieu)},
            {"QL_THEO_CHA", "1"},
            {"QL_APP_BAN", app.context().version},
            {"QL_KHOA_VO", khoa_vo()},
        };
        spec.output_file = tep_ra;

        // Checked again under the lock: a stop that ran while this launch
        // waited for the lock has already emptied the slot for good.
        if (tinh_hinh.dang_thoat.load()) return {};
        auto con = os::spawn(spec);
        if (!con) {
            std::string loi = "khong bat duoc may chay: " + con.error().text();
            ghi_log(app, loi);
            return std::unexpected(std::move(loi));
        }
        ghi_log(app, "bat may chay pid " + std::to_string((*con)->pid()) + (cua_goi ? " (node cua goi)" : ""));
        tinh_hinh.tien_trinh_may_chay = std::move(*con);
    }

    (void)bao_may_chay_doi(app);
    if (cua_goi) {
        auto handle = app.handle();
        moi.chay_kiem_node([handle] { luong_kiem_node_goi(handle); });
    }
    return {};
}

void kiem_node_goi(host::App& app) {
    auto tinh_hinh = app.try_state<TinhHinh>();
    if (!tinh_hinh) return;
    {
        std::lock_guard lock(tinh_hinh->khoa_may_chay);
        if (!tinh_hinh->tien_trinh_may_chay) return;
        if (!tinh_hinh->tien_trinh_may_chay->try_wait()) return;
    }
    if (hoi_may_chay(app)) return;
    auto goi = doc_goi_may_chay(app);
    if (!goi) return;
    const fs::path dau = goi->thu_muc / "hong";
    (void)os::write_file_atomic(dau, "hong");
    ghi_log(app, "node cua goi khong chay duoc - danh dau " + os::path_text(dau) + " , quay ve node trong vo");
    (void)bat_may_chay(app, *tinh_hinh);
}

void luong_kiem_node_goi(std::shared_ptr<host::App> app) {
    os::clock().sleep_for(kChoKiemNode);
    kiem_node_goi(*app);
}

namespace {

// Takes the child out of the slot and ends it: terminated, waited for, its
// handles closed; the lock is held throughout, so a launch never sees it half gone.
void ket_thuc_con(TinhHinh& tinh_hinh) {
    std::lock_guard lock(tinh_hinh.khoa_may_chay);
    if (auto con = std::move(tinh_hinh.tien_trinh_may_chay)) {
        (void)con->terminate();
        (void)con->wait();
    }
}

// Asks the engine to stop over the channel and gives it its time to end.
void xin_may_chay_dung(host::App& app, TinhHinh& tinh_hinh) {
    if (!gui_qua_cong(app, "POST", "/vo/tat", 3)) return;
    const auto bat_dau = os::clock().steady_now();
    bool co_con;
    {
        std::lock_guard lock(tinh_hinh.khoa_may_chay);
        co_con = tinh_hinh.tien_trinh_may_chay != nullptr;
    }
    for (;;) {
        const auto da_qua = os::clock().steady_now() - bat_dau;
        if (std::chrono::duration_cast<std::chrono::seconds>(da_qua).count() > kGiayChoTat) break;
        os::clock().sleep_for(kNhipTat);
        if (co_con) {
            std::lock_guard lock(tinh_hinh.khoa_may_chay);
            auto& con = tinh_hinh.tien_trinh_may_chay;
            if (!con || con->try_wait()) break;
        } else {
            if (gui_qua_cong(app, "GET", "/vo/song", 1)) continue;
            if (gui_qua_cong(app, "GET", "/may-nay", 1)) continue;
            break;
        }
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(os::clock().steady_now() - bat_dau).count();
    ghi_log(app, "tat may chay em qua cong (" + std::to_string(ms) + " ms)");
}

}  // namespace

void tat_may_chay(host::App& app) {
    auto tinh_hinh = app.try_state<TinhHinh>();
    if (!tinh_hinh) return;
    tinh_hinh->dung_canh_may_chay.exchange(true);

    // Counted before the flag is looked at: a call that finds the flag set
    // then also finds this stop under way and waits for it.
    auto& dang_tat = tinh_hinh->so_dang_tat;
    bool da_tat;
    {
        struct Dem {
            std::atomic<int>& n;
            explicit Dem(std::atomic<int>& so) : n(so) { n.fetch_add(1); }
            ~Dem() {
                n.fetch_sub(1);
                n.notify_all();
            }
        } dem(dang_tat);
        da_tat = tinh_hinh->da_tat_may_chay.exchange(true);
        if (!da_tat) {
            xin_may_chay_dung(app, *tinh_hinh);
            ket_thuc_con(*tinh_hinh);
        }
    }
    if (!da_tat) return;

    // The stop has run since the last launch attempt, or runs on another
    // thread right now (the shutdown thread while an exit event or a window's
    // end arrives). Returning at once would let the process end while that
    // stop still waits for the engine, and leave the engine behind: wait for
    // it, then end whatever child is still stored.
    for (int n = dang_tat.load(); n != 0; n = dang_tat.load()) dang_tat.wait(n);
    ket_thuc_con(*tinh_hinh);
}
