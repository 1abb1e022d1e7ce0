#include "src/cau_hinh.hpp"

#include "platform/os.hpp"
#include "src/bao_ve_token.hpp"
#include "src/thu_muc_du_lieu.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <utility>

namespace {

// ================================================================ reading
//
// nlohmann's parser gives the exact JSON grammar (no comments, no trailing
// commas, one value, JSON white space only), but its DOM keeps the last of two
// equal keys and cannot tell "820.0" from 820 once built. So the record is read
// straight from its SAX events: a repeated known key, a wrong type or a value
// out of range stops the parse on the spot. Values of unknown keys are skipped
// by counting brackets, which keeps any depth of nesting off the call stack.

constexpr std::array<std::string_view, 8> kKhoa = {"nut",       "token",    "trung_tam", "ten_mien_du_phong",
                                                   "khay",      "giu_thuc", "thong_bao", "cua_so"};
constexpr std::array<std::string_view, 5> kKhoaViTri = {"x", "y", "rong", "cao", "phong_to"};

enum Truong : unsigned { kNut, kToken, kTrungTam, kTenMien, kKhay, kGiuThuc, kThongBao, kCuaSo };
enum TruongViTri : unsigned { kX, kY, kRong, kCao, kPhongTo };

template <std::size_t N>
std::optional<unsigned> tim_khoa(const std::array<std::string_view, N>& bang, std::string_view ten) {
    for (unsigned i = 0; i < N; ++i) {
        if (bang[i] == ten) return i;
    }
    return std::nullopt;
}

using Sax = nlohmann::json_sax<nlohmann::json>;

class BoDocCauHinh final : public Sax {
public:
    CauHinh ket_qua;
    bool xong = false;

    bool null() override { return nhan({Loai::rong}); }
    bool boolean(bool b) override { return nhan({Loai::logic, b}); }
    bool number_integer(number_integer_t n) override {
        // The parser hands non-negative integers to number_unsigned.
        return nhan({Loai::so_am, false, n});
    }
    bool number_unsigned(number_unsigned_t n) override { return nhan({Loai::so_duong, false, 0, n}); }
    // A fraction, an exponent or an integer too large for 64 bits.
    bool number_float(number_float_t, const string_t&) override { return nhan({Loai::so_thuc}); }
    bool string(string_t& s) override { return nhan({Loai::chuoi, false, 0, 0, &s}); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return nhan({Loai::mo_doi_tuong}); }
    bool start_array(std::size_t) override { return nhan({Loai::mo_mang}); }
    bool end_object() override { return dong(); }
    bool end_array() override { return dong(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    bool key(string_t& ten) override {
        if (bo_qua_ > 0) return true;
        Khung& k = khung_.back();
        std::optional<unsigned> o;
        if (k.loai == LoaiKhung::goc_doi_tuong) {
            o = tim_khoa(kKhoa, ten);
        } else {
            o = tim_khoa(kKhoaViTri, ten);
        }
        if (!o) {
            bo_qua_tiep_ = true;  // a key of another name, as often as it likes
            return true;
        }
        const unsigned bit = 1u << *o;
        if (k.da_thay & bit) return false;  // a known key given twice
        k.da_thay |= bit;
        k.o = *o;
        return true;
    }

private:
    enum class Loai { rong, logic, so_am, so_duong, so_thuc, chuoi, mo_doi_tuong, mo_mang };
    struct GiaTri {
        Loai loai;
        bool logic = false;
        std::int64_t am = 0;
        std::uint64_t duong = 0;
        std::string* chuoi = nullptr;
        bool mo() const { return loai == Loai::mo_doi_tuong || loai == Loai::mo_mang; }
    };

    enum class LoaiKhung { goc_doi_tuong, goc_mang, danh_sach, vi_tri_doi_tuong, vi_tri_mang };
    struct Khung {
        LoaiKhung loai;
        unsigned o = 0;        // object: the field the last key named; array: elements so far
        unsigned da_thay = 0;  // object: bit per known key already met
    };

    std::vector<Khung> khung_;
    int bo_qua_ = 0;            // open brackets inside a skipped value
    bool bo_qua_tiep_ = false;  // the next value belongs to an unknown key
    ViTriCuaSo vi_tri_;

    bool nhan(const GiaTri& v) {
        if (bo_qua_ > 0) {
            if (v.mo()) ++bo_qua_;
            return true;
        }
        if (bo_qua_tiep_) {
            bo_qua_tiep_ = false;
            if (v.mo()) bo_qua_ = 1;
            return true;
        }
        if (khung_.empty()) {
            if (v.loai == Loai::mo_doi_tuong) {
                khung_.push_back({LoaiKhung::goc_doi_tuong});
            } else if (v.loai == Loai::mo_mang) {
                khung_.push_back({LoaiKhung::goc_mang});
            } else {
                return false;  // a record is an object or an array
            }
            return true;
        }
        Khung& k = khung_.back();
        switch (k.loai) {
        case LoaiKhung::goc_doi_tuong:
            return gan_truong(k.o, v);
        case LoaiKhung::goc_mang:
            if (k.o >= kKhoa.size()) return false;  // a ninth element
            return gan_truong(k.o++, v);
        case LoaiKhung::danh_sach:
            if (v.loai != Loai::chuoi) return false;
            ket_qua.ten_mien_du_phong.push_back(std::move(*v.chuoi));
            return true;
        case LoaiKhung::vi_tri_doi_tuong:
            return gan_vi_tri(k.o, v);
        case LoaiKhung::vi_tri_mang:
            if (k.o >= kKhoaViTri.size()) return false;
            return gan_vi_tri(k.o++, v);
        }
        return false;
    }

    // `khung_` may grow here: no reference into it is used after a push.
    bool gan_truong(unsigned o, const GiaTri& v) {
        switch (o) {
        case kNut:
        case kToken:
        case kTrungTam: {
            if (v.loai != Loai::chuoi) return false;
            std::string& dich = o == kNut ? ket_qua.nut : o == kToken ? ket_qua.token : ket_qua.trung_tam;
            dich = std::move(*v.chuoi);
            return true;
        }
        case kTenMien:
            if (v.loai != Loai::mo_mang) return false;
            khung_.push_back({LoaiKhung::danh_sach});
            return true;
        case kKhay:
        case kGiuThuc:
        case kThongBao: {
            if (v.loai != Loai::logic) return false;
            bool& dich = o == kKhay ? ket_qua.khay : o == kGiuThuc ? ket_qua.giu_thuc : ket_qua.thong_bao;
            dich = v.logic;
            return true;
        }
        case kCuaSo:
            vi_tri_ = ViTriCuaSo{};
            if (v.loai == Loai::rong) return true;  // null: no placement; the only field that takes it
            if (v.loai == Loai::mo_doi_tuong) {
                khung_.push_back({LoaiKhung::vi_tri_doi_tuong});
                return true;
            }
            if (v.loai == Loai::mo_mang) {
                khung_.push_back({LoaiKhung::vi_tri_mang});
                return true;
            }
            return false;
        }
        return false;
    }

    bool gan_vi_tri(unsigned o, const GiaTri& v) {
        switch (o) {
        case kX:
        case kY: {
            std::int32_t gia;
            if (v.loai == Loai::so_duong && v.duong <= std::numeric_limits<std::int32_t>::max()) {
                gia = static_cast<std::int32_t>(v.duong);
            } else if (v.loai == Loai::so_am && v.am >= std::numeric_limits<std::int32_t>::min()) {
                gia = static_cast<std::int32_t>(v.am);
            } else {
                return false;
            }
            (o == kX ? vi_tri_.x : vi_tri_.y) = gia;
            return true;
        }
        case kRong:
        case kCao: {
            std::uint32_t gia;
            if (v.loai == Loai::so_duong && v.duong <= std::numeric_limits<std::uint32_t>::max()) {
                gia = static_cast<std::uint32_t>(v.duong);
            } else if (v.loai == Loai::so_am && v.am == 0) {
                gia = 0;  // "-0" is the integer zero
            } else {
                return false;
            }
            (o == kRong ? vi_tri_.rong : vi_tri_.cao) = gia;
            return true;
        }
        case kPhongTo:
            if (v.loai != Loai::logic) return false;
            vi_tri_.phong_to = v.logic;
            return true;
        }
        return false;
    }

    bool dong() {
        if (bo_qua_ > 0) {
            --bo_qua_;
            return true;
        }
        const Khung k = khung_.back();
        khung_.pop_back();
        constexpr unsigned bat_buoc = (1u << kNut) | (1u << kToken);
        constexpr unsigned bat_buoc_vi_tri = (1u << kX) | (1u << kY) | (1u << kRong) | (1u << kCao);
        switch (k.loai) {
        case LoaiKhung::goc_doi_tuong:
            if ((k.da_thay & bat_buoc) != bat_buoc) return false;
            xong = true;
            return true;
        case LoaiKhung::goc_mang:
            if (k.o < 2) return false;
            xong = true;
            return true;
        case LoaiKhung::danh_sach:
            return true;
        case LoaiKhung::vi_tri_doi_tuong:
            if ((k.da_thay & bat_buoc_vi_tri) != bat_buoc_vi_tri) return false;
            ket_qua.cua_so = vi_tri_;
            return true;
        case LoaiKhung::vi_tri_mang:
            if (k.o < 4) return false;
            ket_qua.cua_so = vi_tri_;
            return true;
        }
        return false;
    }
};

// ================================================================ writing

// Appends `s` as a JSON string. Only the quotation mark, the reverse solidus
// and the controls are escaped; "/" and non-ASCII characters go out as raw
// UTF-8. An ill-formed byte becomes U+FFFD; the indented writer refuses such
// texts before it gets here, so only the compact form ever replaces.
void them_chuoi(std::string& ra, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    ra += '"';
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const std::size_t n = os::utf8_sequence_length(s, i);
            if (n == 0) {
                ra += "\xEF\xBF\xBD";
                ++i;
            } else {
                ra.append(s.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
        case '"': ra += "\\\""; break;
        case '\\': ra += "\\\\"; break;
        case '\b': ra += "\\b"; break;
        case '\t': ra += "\\t"; break;
        case '\n': ra += "\\n"; break;
        case '\f': ra += "\\f"; break;
        case '\r': ra += "\\r"; break;
        default:
            if (c < 0x20) {
                ra += "\\u00";
                ra += kHex[c >> 4];
                ra += kHex[c & 0x0F];
            } else {
                ra += static_cast<char>(c);
            }
        }
        ++i;
    }
    ra += '"';
}

// Both text forms come from one writer: the indented one puts each member on
// its own line at two blanks a level, the compact one has no blank at all.
std::string viet(const CauHinh& ch, bool thut_le) {
    const std::string_view xuong = thut_le ? "\n" : "";
    const std::string_view hai_cham = thut_le ? ": " : ":";
    const auto le = [&](int muc) { return thut_le ? std::string(static_cast<std::size_t>(2 * muc), ' ') : std::string(); };

    std::string ra = "{";
    ra += xuong;
    bool dau = true;
    const auto khoa = [&](std::string_view ten, int muc, bool& dau_tien) {
        if (!dau_tien) {
            ra += ',';
            ra += xuong;
        }
        dau_tien = false;
        ra += le(muc);
        them_chuoi(ra, ten);
        ra += hai_cham;
    };

    khoa(kKhoa[kNut], 1, dau);
    them_chuoi(ra, ch.nut);
    khoa(kKhoa[kToken], 1, dau);
    them_chuoi(ra, ch.token);
    khoa(kKhoa[kTrungTam], 1, dau);
    them_chuoi(ra, ch.trung_tam);

    khoa(kKhoa[kTenMien], 1, dau);
    ra += '[';
    if (!ch.ten_mien_du_phong.empty()) {
        ra += xuong;
        for (std::size_t i = 0; i < ch.ten_mien_du_phong.size(); ++i) {
            if (i > 0) {
                ra += ',';
                ra += xuong;
            }
            ra += le(2);
            them_chuoi(ra, ch.ten_mien_du_phong[i]);
        }
        ra += xuong;
        ra += le(1);
    }
    ra += ']';

    const auto logic = [](bool b) { return b ? "true" : "false"; };
    khoa(kKhoa[kKhay], 1, dau);
    ra += logic(ch.khay);
    khoa(kKhoa[kGiuThuc], 1, dau);
    ra += logic(ch.giu_thuc);
    khoa(kKhoa[kThongBao], 1, dau);
    ra += logic(ch.thong_bao);

    khoa(kKhoa[kCuaSo], 1, dau);
    if (!ch.cua_so) {
        ra += "null";
    } else {
        const ViTriCuaSo& v = *ch.cua_so;
        ra += '{';
        ra += xuong;
        bool dau_vi_tri = true;
        khoa(kKhoaViTri[kX], 2, dau_vi_tri);
        ra += std::to_string(v.x);
        khoa(kKhoaViTri[kY], 2, dau_vi_tri);
        ra += std::to_string(v.y);
        khoa(kKhoaViTri[kRong], 2, dau_vi_tri);
        ra += std::to_string(v.rong);
        khoa(kKhoaViTri[kCao], 2, dau_vi_tri);
        ra += std::to_string(v.cao);
        khoa(kKhoaViTri[kPhongTo], 2, dau_vi_tri);
        ra += logic(v.phong_to);
        ra += xuong;
        ra += le(1);
        ra += '}';
    }
    ra += xuong;
    ra += '}';
    return ra;
}

bool cac_chuoi_hop_le(const CauHinh& ch) {
    if (!os::is_valid_utf8(ch.nut) || !os::is_valid_utf8(ch.token) || !os::is_valid_utf8(ch.trung_tam) ||
        !os::is_valid_utf8(ch.token_kin_giu))
        return false;
    for (const auto& mien : ch.ten_mien_du_phong) {
        if (!os::is_valid_utf8(mien)) return false;
    }
    return true;
}

std::string loi_utf8() { return os::error_of(os::ErrorKind::illegal_byte_sequence).text(); }

}  // namespace

std::filesystem::path duong_cau_hinh(const host::App& app) { return lay_thu_muc_du_lieu(app) / "cau-hinh.json"; }

std::optional<CauHinh> phan_tich_cau_hinh(std::string_view noi_dung) {
    if (!os::is_valid_utf8(noi_dung)) return std::nullopt;
    // The parser would skip a byte-order mark; for this file it is not white space.
    if (noi_dung.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    // The parser takes a NUL byte for the end of the input, so a record
    // followed by a NUL and any text would pass. A raw NUL is never part of a
    // JSON text (inside a string it must be escaped), so it refuses the file.
    if (noi_dung.find('\0') != std::string_view::npos) return std::nullopt;
    BoDocCauHinh bo_doc;
    try {
        if (!nlohmann::json::sax_parse(noi_dung, &bo_doc, nlohmann::json::input_format_t::json, true, false)) {
            return std::nullopt;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!bo_doc.xong) return std::nullopt;
    return std::move(bo_doc.ket_qua);
}

std::expected<std::string, std::string> dinh_dang_cau_hinh(const CauHinh& cau_hinh) {
    if (!cac_chuoi_hop_le(cau_hinh)) return std::unexpected(loi_utf8());
    return viet(cau_hinh, true);
}

CauHinh doc_cau_hinh(const host::App& app) {
    auto noi_dung = os::read_file(duong_cau_hinh(app), kGioiHanCauHinh);
    if (!noi_dung) return {};
    auto cau_hinh = phan_tich_cau_hinh(*noi_dung);
    if (!cau_hinh) return {};
    if (auto token = mo_token(cau_hinh->token, duong_khoa_token_mac_dinh())) {
        cau_hinh->token = std::move(*token);
    } else {
        cau_hinh->token_kin_giu = std::exchange(cau_hinh->token, {});
    }
    return std::move(*cau_hinh);
}

std::optional<std::string> ghi_cau_hinh(const host::App& app, const CauHinh& cau_hinh) {
    // A text that is not UTF-8 (only a page can hand one in) would make a file
    // that reads back as the default record, losing every setting: refuse it.
    if (!cac_chuoi_hop_le(cau_hinh)) return loi_utf8();

    const auto duong = duong_cau_hinh(app);
    // A file that is there but cannot be read (permissions, I/O error) may
    // hold good settings that this run simply cannot see; every reader got the
    // default record, and writing now would replace the user's file with it.
    // A missing file is the normal first save.
    if (auto cu = os::read_file(duong, kGioiHanCauHinh); !cu && !cu.error().not_found()) return cu.error().text();

    CauHinh luu = cau_hinh;
    // A sealed token whose key this run could not read goes back as it was
    // read, unless the record now holds a token of its own.
    if (luu.token.empty() && !luu.token_kin_giu.empty()) {
        luu.token = luu.token_kin_giu;
    } else {
        auto token = bao_ve_token(cau_hinh.token, duong_khoa_token_mac_dinh());
        if (!token) return token.error().text();
        luu.token = std::move(*token);
    }

    // Through a symbolic link the file it names is replaced: renaming over the
    // link would leave the old record, a token in the clear perhaps, at the
    // target, and the user's link broken.
    auto dich = os::resolve_links(duong);
    if (!dich) return dich.error().text();

    // Temporary file and rename: a reader on another thread, or a crash mid
    // write, sees the old record or the new one, never half a file.
    if (auto ghi = os::write_file_atomic(*dich, viet(luu, true)); !ghi) return ghi.error().text();
    return std::nullopt;
}

void don_tep_tam_cau_hinh(const host::App& app) {
    // Beside the file the writer replaces, which is where it writes them.
    if (auto dich = os::resolve_links(duong_cau_hinh(app))) (void)os::remove_atomic_write_leftovers(*dich);
}

std::string xuat_json_cau_hinh(const CauHinh& cau_hinh) { return viet(cau_hinh, false); }
