/*
 * Talks to the local engine over loopback HTTP/1.0: the port comes from config.json in the data
 * folder, each request carries a per-process key in the x-ql-vo header, and only a 200 answer's
 * body comes back. The key is 64 hex digits built once from four SipHash-1-3 hashes of the time
 * and process id. hoi_may_chay probes /vo/song for the open-profile count and falls back to
 * /may-nay.
 */
#include "src/canh_may_chay/kenh_vo.hpp"

#include "platform/os.hpp"
#include "platform/os_net.hpp"
#include "src/thu_muc_du_lieu.hpp"
#include "src/tinh_hinh.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <utility>

namespace {

// ---------------------------------------------------------------- SipHash

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// The four 64-bit words of SipHash; round applies one SipRound to them.
struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};

// Reads n bytes (n at most 8) little-endian; n = 0 gives 0, as for an empty tail.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) value |= std::uint64_t{p[i]} << (8 * i);
    return value;
}

template <int C, int D>
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t n = data.size();
    // Whole 8-byte blocks only; e.g. n = 13 gives 8 here and a 5-byte tail.
    const std::size_t whole = n - n % 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        const std::uint64_t m = load_le(bytes + i, 8);
        s.v3 ^= m;
        for (int r = 0; r < C; ++r) s.round();
        s.v0 ^= m;
    }
    // The last block carries the length's low byte in its top byte.
    const std::uint64_t last = load_le(bytes + whole, n - whole) | (std::uint64_t{n & 0xff} << 56);
    // For n = 13 the five tail bytes fill the low bytes and 0x0D the top; n = 300 puts 300 & 0xff
    // = 0x2C there; an empty input gives 0.
    s.v3 ^= last;
    for (int r = 0; r < C; ++r) s.round();
    s.v0 ^= last;
    // The 0xff on v2 marks the start of finalisation, followed by D rounds.
    s.v2 ^= 0xff;
    for (int r = 0; r < D; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Each thread draws one random key pair at its first need; every key taken
// from it is the previous one with the first half increased by one.
std::pair<std::uint64_t, std::uint64_t> khoa_bam_moi() {
    thread_local bool co = false;
    thread_local std::uint64_t k0 = 0;
    thread_local std::uint64_t k1 = 0;
    if (!co) {
        std::uint64_t pair[2];
        os::random_bytes(pair, sizeof pair);
        k0 = pair[0];
        k1 = pair[1];
        co = true;
    }
    // The pair is taken before the increment, so the first call returns the drawn pair itself and
    // later ones differ in k0.
    const auto key = std::pair{k0, k1};
    ++k0;  // unsigned: wraps
    return key;
}

const char* const kHex = "0123456789abcdef";

// ---------------------------------------------------------------- JSON helpers

std::uint64_t so_khong_am(const nlohmann::json& object, const char* key) {
    // Missing, negative or fractional values and a non-object document all read as 0.
    if (!object.is_object()) return 0;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned()) return 0;
    return it->get<std::uint64_t>();
}

bool chua_200(std::string_view dau) {
    // Only the status line counts, so a 200 in a later header line does not match; a trailing CR
    // is dropped first.
    std::string_view dong = dau.substr(0, dau.find('\n'));
    if (!dong.empty() && dong.back() == '\r') dong.remove_suffix(1);
    return dong.find(" 200 ") != std::string_view::npos;
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
    return siphash<1, 3>(k0, k1, data);
}

std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
    return siphash<2, 4>(k0, k1, data);
}

// Packs the hash input: bytes 0–7 the low time half, 8–15 the high half, 16–19 the pid, each
// little-endian; pid 0x01020304 gives 04 03 02 01 at 16–19.
std::array<char, 20> tin_khoa_vo(std::uint64_t nano_thap, std::uint64_t nano_cao, std::uint32_t pid) {
    std::array<char, 20> out{};
    for (int i = 0; i < 8; ++i) {
        out[static_cast<std::size_t>(i)] = static_cast<char>((nano_thap >> (8 * i)) & 0xff);
        out[static_cast<std::size_t>(8 + i)] = static_cast<char>((nano_cao >> (8 * i)) & 0xff);
    }
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(16 + i)] = static_cast<char>((pid >> (8 * i)) & 0xff);
    return out;
}

std::string lap_khoa_vo() {
    std::string khoa;
    khoa.reserve(64);
    const auto pid = os::process_id();
    // Four blocks of 16 hex digits make the 64-character key; each block hashes under a new key
    // from khoa_bam_moi, so blocks differ even within the same nanosecond.
    for (int khoi = 0; khoi < 4; ++khoi) {
        const auto [k0, k1] = khoa_bam_moi();
        const auto since = os::clock().system_now().time_since_epoch();
        const auto nano = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
        // Before the epoch the time counts as 0. The count fits 64 bits until
        // 2262, so the high half is 0.
        const auto thap = nano < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(nano);
        const auto tin = tin_khoa_vo(thap, 0, pid);
        const std::uint64_t bam = siphash13(k0, k1, std::string_view(tin.data(), tin.size()));
        for (int i = 15; i >= 0; --i) khoa.push_back(kHex[(bam >> (4 * i)) & 0xf]);
    }
    return khoa;
}

const std::string& khoa_vo() {
    // Built at first use and unchanged for the rest of the process, so every request sends the
    // same key.
    static const std::string khoa = lap_khoa_vo();  // one-time, thread-safe initialisation
    return khoa;
}

std::uint16_t cong_tu_tep(const std::optional<std::string>& noi_dung) {
    // The JSON parser takes a NUL byte for the end of the input and would
    // accept a document followed by a NUL and anything at all.
    if (!noi_dung || !os::is_valid_utf8(*noi_dung) || noi_dung->find('\0') != std::string::npos) return kCongMacDinh;
    auto doc = nlohmann::json::parse(*noi_dung, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return kCongMacDinh;
    auto it = doc.find("cong");
    if (it == doc.end() || !it->is_number_unsigned()) return kCongMacDinh;
    const auto cong = it->get<std::uint64_t>();
    // A value above 65535 names no port; taking it modulo 65536 would send the
    // key to whatever listens on the wrapped port.
    if (cong > 65535) return kCongMacDinh;
    return static_cast<std::uint16_t>(cong);
}

std::uint16_t doc_cong_may_chay(const host::App& app) {
    auto noi_dung = os::read_file(lay_thu_muc_du_lieu(app) / "config.json");
    return cong_tu_tep(noi_dung ? std::optional<std::string>(std::move(*noi_dung)) : std::nullopt);
}

std::string lap_yeu_cau(std::string_view phuong_thuc, std::string_view duong_dan, std::string_view khoa) {
    std::string yeu_cau;
    yeu_cau.append(phuong_thuc).append(" ").append(duong_dan).append(" HTTP/1.0\r\n");
    yeu_cau.append("Host: 127.0.0.1\r\n");
    yeu_cau.append("x-ql-vo: ").append(khoa).append("\r\n");
    yeu_cau.append("Content-Length: 0\r\n");
    yeu_cau.append("\r\n");
    return yeu_cau;
}

std::optional<std::string> doc_tra_loi(std::string_view tra_loi) {
    if (tra_loi.size() > kGioiHanTraLoi || !os::is_valid_utf8(tra_loi)) return std::nullopt;
    // Searched in the bytes: a NUL is valid UTF-8 and must not end the text.
    const auto ranh_gioi = tra_loi.find("\r\n\r\n");
    // An empty header part (the blank line first) is a miss; the body after the blank line may be
    // empty.
    if (ranh_gioi == std::string_view::npos || ranh_gioi == 0) return std::nullopt;
    if (!chua_200(tra_loi.substr(0, ranh_gioi))) return std::nullopt;
    return std::string(tra_loi.substr(ranh_gioi + 4));
}

std::optional<std::string> gui_qua_cong(const host::App& app, std::string_view phuong_thuc,
                                        std::string_view duong_dan, unsigned so_giay) {
    // The port is read from the file on every call, so a change to config.json takes effect on the
    // next request.
    const std::uint16_t cong = doc_cong_may_chay(app);
    // Zero seconds would be no wait at all, so the timeout is at least 1 s; 3 gives 3000 ms.
    const auto thoi_han = std::chrono::milliseconds(std::chrono::seconds(so_giay < 1 ? 1 : so_giay));
    auto ket_noi = os::connect_loopback(cong, thoi_han);
    if (!ket_noi) return std::nullopt;
    if (!ket_noi->send_all(lap_yeu_cau(phuong_thuc, duong_dan, khoa_vo()))) return std::nullopt;
    auto tra_loi = ket_noi->read_to_end(kGioiHanTraLoi);
    ket_noi->close();
    if (!tra_loi) return std::nullopt;
    return doc_tra_loi(*tra_loi);
}

std::optional<TinMayChay> doc_tin_may_chay(std::string_view than) {
    // A raw NUL is never JSON; the parser would stop there and accept the rest.
    if (than.find('\0') != std::string_view::npos) return std::nullopt;
    auto doc = nlohmann::json::parse(than, nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    // Any JSON is accepted; a body that is not an object, or lacks the fields, gives 0 for both.
    return TinMayChay{so_khong_am(doc, "mo"), so_khong_am(doc, "chay")};
}

std::optional<std::uint64_t> hoi_may_chay(host::App& app) {
    auto tinh_hinh = app.try_state<TinhHinh>();
    if (auto than = gui_qua_cong(app, "GET", "/vo/song", 3)) {
        auto tin = doc_tin_may_chay(*than);
        // A 200 body that is not JSON is a failure, and /may-nay is not asked.
        if (!tin) return std::nullopt;
        if (tinh_hinh) tinh_hinh->so_ho_so_mo.exchange(tin->mo);
        return tin->mo;
    }
    // A failed /vo/song sets the count to undetermined before /may-nay is asked; a live engine
    // then gives kSoHoSoKhongRo and a silent one none.
    if (tinh_hinh) tinh_hinh->so_ho_so_mo.exchange(kSoHoSoKhongRo);
    if (gui_qua_cong(app, "GET", "/may-nay", 3)) return kSoHoSoKhongRo;
    return std::nullopt;
}
