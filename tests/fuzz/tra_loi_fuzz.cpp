// The engine's loopback replies: an accepted reply is its head, CR LF CR LF and
// the body handed on; any valid UTF-8 body behind a 200 head is handed on
// whole; the probe's body reader takes any bytes.
#include "kiem.hpp"
#include "platform/os.hpp"
#include "src/canh_may_chay/kenh_vo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view tra_loi = van_ban(data, size);
    if (const auto than = doc_tra_loi(tra_loi)) {
        KIEM(tra_loi.size() <= kGioiHanTraLoi);
        KIEM(tra_loi.ends_with(*than));
        const std::string_view dau = tra_loi.substr(0, tra_loi.size() - than->size());
        KIEM(dau.ends_with("\r\n\r\n") && dau.find("\r\n\r\n") == dau.size() - 4);
        KIEM(dau.substr(0, dau.find('\n')).find(" 200 ") != std::string_view::npos);
        (void)doc_tin_may_chay(*than);
    }

    // The same bytes as the body of a well-formed reply: accepted exactly when
    // they are valid UTF-8, and then handed on unchanged.
    const std::string dung = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" + std::string(tra_loi);
    const auto than = doc_tra_loi(dung);
    if (dung.size() <= kGioiHanTraLoi) {
        KIEM(than.has_value() == os::is_valid_utf8(tra_loi));
        if (than) KIEM(*than == tra_loi);
    }

    if (const auto tin = doc_tin_may_chay(tra_loi); tin && (tin->mo != 0 || tin->chay != 0)) {
        KIEM(tra_loi.find('{') != std::string_view::npos);  // counts come from an object only
    }
    return 0;
}
