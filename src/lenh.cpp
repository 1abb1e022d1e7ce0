/*
 * Answers the pages' commands through a fixed table from command name to handler. Handlers that
 * take arguments read them all first through DoiSo, which keeps only the first problem, and return
 * that problem before acting. Handlers that need TinhHinh fetch it through lay_tinh_hinh. The
 * handlers save and read the configuration, start and stop the engine, answer the close request
 * opened by bam_dong (dong_app, xin_dong_nhan), restart, and report versions, domain lists and
 * machine identity. Errors travel as text on the unexpected side of CommandResult.
 */
#include "src/lenh.hpp"

#include "ngu_canh/ngu_canh.hpp"
#include "platform/autostart.hpp"
#include "platform/os.hpp"
#include "src/canh_may_chay/kenh_vo.hpp"
#include "src/canh_may_chay/may_chay.hpp"
#include "src/cau_hinh.hpp"
#include "src/chan_doan.hpp"
#include "src/cua_so_chinh.hpp"
#include "src/dia_chi.hpp"
#include "src/dinh_danh_may.hpp"
#include "src/dong_app.hpp"
#include "src/khay.hpp"
#include "src/log.hpp"
#include "src/thong_bao.hpp"
#include "src/thu_muc_du_lieu.hpp"
#include "src/tinh_hinh.hpp"

#include <functional>
#include <map>

namespace {

using host::CommandResult;
using host::Json;

// ------------------------------------------------------------------ arguments

// Takes a command's arguments by key before anything of it runs; the first
// problem becomes the host's argument error, which names key and command.
class DoiSo {
public:
    DoiSo(const host::Invocation& lenh) : lenh_(lenh) {}

    // With bat_buoc false, an absent key or a null value yields none and no error. With bat_buoc
    // true, a null value reaches the type check and is refused, so {"nut": null} gives
    // argument_refused, not argument_missing.
    std::optional<std::string> chuoi(const char* khoa, bool bat_buoc = true) {
        const Json* v = lay(khoa, bat_buoc);
        if (!v) return std::nullopt;
        if (!v->is_string()) return sai_kieu(khoa, *v, Json::value_t::string);
        return v->get<std::string>();
    }

    std::optional<bool> boolean(const char* khoa) {
        const Json* v = lay(khoa, true);
        if (!v) return std::nullopt;
        if (!v->is_boolean()) return sai_kieu(khoa, *v, Json::value_t::boolean);
        return v->get<bool>();
    }

    std::optional<std::vector<std::string>> ds_chuoi(const char* khoa) {
        const Json* v = lay(khoa, true);
        if (!v) return std::nullopt;
        if (!v->is_array()) return sai_kieu(khoa, *v, Json::value_t::array);
        std::vector<std::string> ra;
        // One element of the wrong type refuses the whole key, and the elements read so far are
        // dropped.
        for (const auto& phan_tu : *v) {
            if (!phan_tu.is_string()) return sai_kieu(khoa, phan_tu, Json::value_t::string);
            ra.push_back(phan_tu.get<std::string>());
        }
        return ra;
    }

    // Any JSON value; absent counts as null.
    Json bat_ky(const char* khoa) {
        // Still reads after an earlier error, since it cannot fail and never touches loi_.
        auto it = lenh_.args.find(khoa);
        return it == lenh_.args.end() ? Json() : *it;
    }

    // An optional argument: absent or null is none.
    bool co(const char* khoa) const {
        auto it = lenh_.args.find(khoa);
        return it != lenh_.args.end() && !it->is_null();
    }

    const std::optional<std::string>& loi() const { return loi_; }

private:
    const Json* lay(const char* khoa, bool bat_buoc) {
        // After the first error, every later read returns none without looking, so the reported
        // problem is always the first one met.
        if (loi_) return nullptr;
        auto it = lenh_.args.find(khoa);
        if (it == lenh_.args.end() || (!bat_buoc && it->is_null())) {
            if (bat_buoc && !loi_) loi_ = host::argument_missing(lenh_.command, khoa);
            return nullptr;
        }
        return &*it;
    }

    // The reader's own description of the mismatch; nothing of the value is echoed.
    std::nullopt_t sai_kieu(const char* khoa, const Json& v, Json::value_t mong_doi) {
        if (!loi_) loi_ = host::argument_refused(lenh_.command, khoa, host::json_type_mismatch(v, mong_doi));
        return std::nullopt;
    }

    const host::Invocation& lenh_;
    std::optional<std::string> loi_;
};

// Wraps a text as the failing side of CommandResult.
CommandResult loi(std::string text) { return std::unexpected(std::move(text)); }

// The state the host hands the commands that take `tinhHinh`.
std::shared_ptr<TinhHinh> lay_tinh_hinh(host::App& app, const host::Invocation& lenh, std::optional<std::string>& e) {
    // A missing state is reported through `e` while the null pointer is still returned, so callers
    // test `e` before using the result.
    auto tinh_hinh = app.try_state<TinhHinh>();
    if (!tinh_hinh)
        e = host::state_missing(lenh.command, "tinhHinh");
    return tinh_hinh;
}

// The maker's origin and domain from the host context, as handed to the domain-list helpers.
TenMienNha nha_cua(const host::App& app) { return {app.context().maker_origin, app.context().maker_domain}; }

// ------------------------------------------------------------------ the commands

CommandResult tin_vo(host::App& app) { return Json::object({{"ban", app.context().version}, {"he", std::string(os::system_word())}, {"kt", std::string(os::cpu_word())}}); }

// The "viec" list names the four jobs that vo_viec accepts.
CommandResult nang_luc_vo(host::App& app) {
    return Json::object({{"ban", app.context().version},
                         {"he", std::string(os::system_word())},
                         {"viec", Json::array({"cai_dat", "dat_cai_dat", "thong_bao", "hien_cua_so"})}});
}

// The configuration goes out through its own JSON writer and is parsed back, so the answer carries
// the writer's fields.
CommandResult xem_may(host::App& app) { return Json::parse(xuat_json_cau_hinh(doc_cau_hinh(app))); }

CommandResult luu_may(host::App& app, const host::Invocation& lenh) {
    DoiSo doi_so(lenh);
    // The error check below covers all three reads, so the later dereferences of nut and token are
    // only reached with values.
    auto nut = doi_so.chuoi("nut");
    auto token = doi_so.chuoi("token");
    auto trung_tam = doi_so.chuoi("trungTam", false);
    if (doi_so.loi()) return loi(*doi_so.loi());
    std::optional<std::string> e;
    auto tinh_hinh = lay_tinh_hinh(app, lenh, e);
    if (e) return loi(*e);
    // A NUL would be cut off in the engine's environment and stored whole in
    // the file: the engine would run with other credentials than the ones saved.
    for (const auto* gia_tri : {&*nut, &*token}) {
        if (gia_tri->find('\0') != std::string::npos) return loi("luu_may: nut va token khong duoc chua ky tu NUL");
    }
    if (trung_tam && trung_tam->find('\0') != std::string::npos)
        return loi("luu_may: trungTam khong duoc chua ky tu NUL");

    auto cau_hinh = doc_cau_hinh(app);
    // The engine is stopped only when credentials were saved before and either one changes. A
    // first save (empty stored token) or a save of the same pair goes straight to bat_may_chay.
    if (!cau_hinh.token.empty() && (*token != cau_hinh.token || *nut != cau_hinh.nut)) {
        tat_may_chay(app);
        // The flag dung_canh_may_chay is cleared together with the stop.
        tinh_hinh->dung_canh_may_chay.exchange(false);
    }
    cau_hinh.nut = *nut;
    cau_hinh.token = *token;
    // An absent or null trungTam is stored as an empty string.
    cau_hinh.trung_tam = trung_tam.value_or("");
    // The engine starts only after the file is written; a write failure returns its text and
    // leaves the engine as the lines above left it.
    if (auto ghi = ghi_cau_hinh(app, cau_hinh)) return loi(*ghi);
    if (auto bat = bat_may_chay(app, *tinh_hinh); !bat) return loi(bat.error());
    return Json();
}

Json cai_dat_vo(host::App& app) {
    const auto cau_hinh = doc_cau_hinh(app);
    bool tu_khoi_dong = false;
    if (auto autostart = app.try_state<host::Autostart>()) {
        // A missing facility or a failing query counts as off.
        if (auto bat = autostart->is_enabled()) tu_khoi_dong = *bat;
    }
    return Json::object({{"giu_thuc", cau_hinh.giu_thuc},
                         {"khay", cau_hinh.khay},
                         {"thong_bao", cau_hinh.thong_bao},
                         {"tu_khoi_dong", tu_khoi_dong}});
}

CommandResult dat_cai_dat(host::App& app, const Json& tham) {
    auto cau_hinh = doc_cau_hinh(app);
    auto bool_cua = [&](const char* khoa) -> std::optional<bool> {
        // A key that is missing or not a boolean leaves its setting as it is. A non-object `tham`
        // changes nothing, yet the configuration is still written back and the settings are
        // returned.
        if (!tham.is_object()) return std::nullopt;
        auto it = tham.find(khoa);
        if (it == tham.end() || !it->is_boolean()) return std::nullopt;
        return it->get<bool>();
    };
    if (auto khay = bool_cua("khay")) {
        cau_hinh.khay = *khay;
        if (*khay) {
            // The tray is switched at once, before the file is written, so it follows the request
            // even if the write then fails.
            lap_khay(app);
        } else {
            xoa_khay(app);
        }
    }
    if (auto giu_thuc = bool_cua("giu_thuc")) cau_hinh.giu_thuc = *giu_thuc;
    if (auto thong_bao = bool_cua("thong_bao")) cau_hinh.thong_bao = *thong_bao;
    if (auto ghi = ghi_cau_hinh(app, cau_hinh)) return loi(*ghi);
    // Autostart comes after the file write, so a failure here is reported while the other settings
    // stay saved.
    if (auto tu_khoi_dong = bool_cua("tu_khoi_dong")) {
        auto autostart = app.try_state<host::Autostart>();
        if (!autostart) return loi("autostart: the facility is not available");
        auto ket_qua = *tu_khoi_dong ? autostart->enable() : autostart->disable();
        if (!ket_qua) return loi(ket_qua.error());
    }
    ghi_log(app, "doi cai dat vo: " + tham.dump());
    // Answers with the settings as they stand after the change, read back from the configuration
    // and from the autostart facility.
    return cai_dat_vo(app);
}

CommandResult vo_viec(host::App& app, const host::Invocation& lenh) {
    DoiSo doi_so(lenh);
    auto viec = doi_so.chuoi("viec");
    // "tham" may be absent; it is then null, and each job below treats it as empty.
    Json tham = doi_so.bat_ky("tham");
    if (doi_so.loi()) return loi(*doi_so.loi());

    if (*viec == "cai_dat") return cai_dat_vo(app);
    if (*viec == "dat_cai_dat") return dat_cai_dat(app, tham);
    if (*viec == "hien_cua_so") {
        hien_cua_so_chinh(app);
        return Json::object({{"ok", true}});
    }
    if (*viec == "thong_bao") {
        std::string tieu_de = app.context().product_name;
        std::string noi_dung;
        if (tham.is_object()) {
            // A title or body that is missing or not a string keeps its default: the product name
            // and an empty body.
            if (auto it = tham.find("tieu_de"); it != tham.end() && it->is_string()) tieu_de = it->get<std::string>();
            if (auto it = tham.find("noi_dung"); it != tham.end() && it->is_string()) noi_dung = it->get<std::string>();
        }
        // da_gui is also false when the user's switch or the five-second gate holds the
        // notification back.
        return Json::object({{"da_gui", gui_thong_bao(app, tieu_de, noi_dung)}});
    }
    return loi("vo khong biet viec " + *viec);
}

CommandResult dong_app(host::App& app, const host::Invocation& lenh) {
    DoiSo doi_so(lenh);
    auto dong = doi_so.boolean("dong");
    if (doi_so.loi()) return loi(*doi_so.loi());
    // Any answer from the page ends the close request, so after a refusal the next close asks
    // again; only true goes on to the shutdown.
    if (auto tinh_hinh = app.try_state<TinhHinh>()) tinh_hinh->trang_thai_hoi_dong.exchange(kHoiDongKhong);
    if (*dong) thoat_app(app);
    return Json();
}

CommandResult xin_dong_nhan(host::App& app, const host::Invocation& lenh) {
    std::optional<std::string> e;
    auto tinh_hinh = lay_tinh_hinh(app, lenh, e);
    if (e) return loi(*e);
    // Marking the request as taken over makes the waiting close-flow thread return without forcing
    // the exit, and keeps bam_dong vetoing closes until dong_app answers or the page is replaced.
    tinh_hinh->trang_thai_hoi_dong.exchange(kHoiDongTrangNhan);
    return Json();
}

// True when the engine answered the query at all, whatever the count.
CommandResult may_chay_song(host::App& app) { return Json(hoi_may_chay(app).has_value()); }

CommandResult khoi_dong_lai(host::App& app) {
    // Exiting first: a close of window main during the stop must not go to the tray.
    if (auto tinh_hinh = app.try_state<TinhHinh>()) tinh_hinh->dang_thoat.exchange(true);
    ngung_nhan_lan_mo_sau(app);
    tat_may_chay(app);
    app.restart();
    // The real host ends the process in restart(); a host that returns has
    // nothing to answer either.
    return std::unexpected(std::string());
}

CommandResult cap_nhat_xem(host::App& app, const host::Invocation& lenh) {
    std::optional<std::string> e;
    auto tinh_hinh = lay_tinh_hinh(app, lenh, e);
    if (e) return loi(*e);
    const std::string hien = app.context().version;
    // The file of the version just updated counts only when it can be read and is valid UTF-8;
    // anything else counts as empty.
    const auto tep = lay_tep_vua_cap_nhat(app);
    std::string noi_dung;
    if (auto doc = os::read_file(tep); doc && os::is_valid_utf8(*doc)) noi_dung = *doc;
    noi_dung = os::trim_unicode_space(noi_dung);
    // The file is removed once it has been read with content, so "vua_len" is reported once.
    // Example: a file holding "1.4.0\n" with version "1.4.0" trims to "1.4.0", the file is removed
    // and vua_len is "1.4.0"; a file saying "1.3.9" is removed too and gives vua_len "".
    if (!noi_dung.empty()) (void)os::remove_file(tep);
    std::string moi;
    {
        // ban_moi is copied under khoa_ban_moi so the read does not race a writer holding the same
        // lock.
        std::lock_guard khoa(tinh_hinh->khoa_ban_moi);
        moi = tinh_hinh->ban_moi;
    }
    Json tin = Json::object();
    tin["hien"] = hien;
    tin["moi"] = moi;
    tin["vua_len"] = noi_dung == hien ? noi_dung : "";
    return tin;
}

CommandResult dat_ban_hien(const host::Invocation& lenh) {
    DoiSo doi_so(lenh);
    // Only checks that "ban" is present as a string; success answers null.
    doi_so.chuoi("ban");
    if (doi_so.loi()) return loi(*doi_so.loi());
    return Json();
}

CommandResult ds_ten_mien(host::App& app) {
    Json ra = Json::array();
    for (auto& dia_chi : lap_ds_ten_mien(doc_cau_hinh(app), nha_cua(app))) ra.push_back(std::move(dia_chi));
    return ra;
}

CommandResult luu_ten_mien(host::App& app, const host::Invocation& lenh) {
    DoiSo doi_so(lenh);
    auto ds = doi_so.ds_chuoi("ds");
    if (doi_so.loi()) return loi(*doi_so.loi());
    // The file is written only when cau_hinh_sau_luu_ten_mien returns a new configuration;
    // otherwise the command succeeds without writing.
    if (auto moi = cau_hinh_sau_luu_ten_mien(doc_cau_hinh(app), *ds, nha_cua(app))) {
        if (auto ghi = ghi_cau_hinh(app, *moi)) return loi(*ghi);
    }
    return Json();
}

}  // namespace

const BangLenh& bang_lenh() {
    using L = const host::Invocation&;
    // Built once, on first use. The lambdas adapt handlers that ignore the invocation, and because
    // they capture nothing they convert to the table's function-pointer type.
    static const BangLenh bang = {
        {"tin_vo", [](host::App& app, L) { return tin_vo(app); }},
        {"nang_luc_vo", [](host::App& app, L) { return nang_luc_vo(app); }},
        {"xem_may", [](host::App& app, L) { return xem_may(app); }},
        {"luu_may", luu_may},
        {"vo_viec", vo_viec},
        {"dong_app", dong_app},
        {"xin_dong_nhan", xin_dong_nhan},
        {"may_chay_song", [](host::App& app, L) { return may_chay_song(app); }},
        {"khoi_dong_lai", [](host::App& app, L) { return khoi_dong_lai(app); }},
        {"cap_nhat_xem", cap_nhat_xem},
        {"dat_ban_hien", [](host::App&, L lenh) { return dat_ban_hien(lenh); }},
        {"ds_ten_mien", [](host::App& app, L) { return ds_ten_mien(app); }},
        {"luu_ten_mien", luu_ten_mien},
        {"ten_may", [](host::App& app, L) -> CommandResult {
             return Json(ten_may(os::process_environment(), nguon_dinh_danh(app)));
         }},
        {"dau_may", [](host::App& app, L) -> CommandResult {
             return Json(dau_may(os::process_environment(), nguon_dinh_danh(app)));
         }},
        {"dau_may_thanh_phan", [](host::App& app, L) -> CommandResult {
             return json_thanh_phan(dau_may_thanh_phan(os::process_environment(), nguon_dinh_danh(app)));
         }},
        {"xuat_chan_doan", [](host::App& app, L) { return xuat_chan_doan(app); }},
    };
    return bang;
}

host::CommandResult xu_ly_lenh(host::App& app, const host::Invocation& lenh) {
    const auto& bang = bang_lenh();
    // Looks the name up exactly; an unknown command gets the host's not-handled answer.
    if (auto it = bang.find(lenh.command); it != bang.end()) return it->second(app, lenh);
    return std::unexpected(host::command_not_handled(lenh.command));
}
