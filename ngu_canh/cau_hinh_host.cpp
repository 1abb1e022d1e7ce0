/*
 * Copies the context's identity, page settings and scripts into the host's record, and wraps the
 * page table and the grant table in callbacks that the host calls for each request.
 */
#include "ngu_canh/cau_hinh_host.hpp"

host::AppConfig cau_hinh_host(std::shared_ptr<const NguCanhApp> ngu_canh) {
    host::AppConfig ra;
    ra.product_name = ngu_canh->product_name;
    ra.version = ngu_canh->version;
    ra.identifier = ngu_canh->identifier;
    ra.maker_origin = ngu_canh->maker_origin;
    ra.maker_domain = ngu_canh->maker_domain;
    const CaiDatTrang& trang = ngu_canh->page_settings;
    ra.page_settings = host::PageSettings{trang.global_api, trang.csp, trang.freeze_prototype, trang.asset_protocol,
                                          trang.isolation_pattern};
    ra.global_page_scripts = ngu_canh->global_page_scripts;
    // The icon bytes are copied only when the context loaded an icon; otherwise the record keeps
    // its default.
    if (const auto& anh = ngu_canh->default_window_icon) ra.default_window_icon = host::Icon{anh->rgba, anh->rong, anh->cao};
    if (auto bang = ngu_canh->pages) {
        // The lambda holds its own reference to the page table.
        ra.pages = [bang](std::string_view khoa) { return bang->lay(khoa); };
    }
    // Deny by default: nothing of a command runs unless the table grants it.
    ra.grant_check = [ngu_canh](std::string_view lenh, const host::Caller& nguoi, bool cuc_bo) {
        // Maps the host's caller onto the grant check's caller record, with the host's local flag
        // deciding whether an origin pattern is consulted at all.
        return duoc_phep(ngu_canh->grants, lenh, NguoiGoi{nguoi.window_label, nguoi.webview_label, cuc_bo, nguoi.url});
    };
    return ra;
}
