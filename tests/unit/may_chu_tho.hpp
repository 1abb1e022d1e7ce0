// A raw TCP stand-in for the engine's port: it records the exact bytes of every
// request and answers each path with bytes the test scripts, or stays silent,
// or closes without a word.
#pragma once

#include "test_host/loopback_server.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace thu {

struct PhanUng {
    enum class Kieu { tra_loi, im_lang, dong, nho_giot };
    Kieu kieu = Kieu::tra_loi;
    std::string byte;  // tra_loi: written whole, then the connection is closed
    std::chrono::milliseconds khoang{0};  // nho_giot: the pause before each byte
};

inline PhanUng tra_loi(std::string byte) { return {PhanUng::Kieu::tra_loi, std::move(byte)}; }
inline PhanUng tra_loi_200(std::string than) { return tra_loi("HTTP/1.0 200 OK\r\n\r\n" + std::move(than)); }
inline PhanUng im_lang(std::string byte_dau = {}) { return {PhanUng::Kieu::im_lang, std::move(byte_dau)}; }
inline PhanUng dong() { return {PhanUng::Kieu::dong, {}}; }
// One byte at a time with a pause before each: every single receive is quick,
// the whole reply is slow.
inline PhanUng nho_giot(std::string byte, std::chrono::milliseconds khoang) {
    return {PhanUng::Kieu::nho_giot, std::move(byte), khoang};
}

class MayChuTho {
public:
    MayChuTho() = default;

    std::uint16_t port() const { return server_.port(); }

    // Writes "config.json" naming this port into `data_dir`.
    void ghi_cong(const std::filesystem::path& data_dir) const {
        std::ofstream(data_dir / "config.json") << "{\"cong\":" << port() << "}";
    }

    // The answer for "<METHOD> <path>"; unscripted requests are closed unanswered.
    void dat(const std::string& dong_dau, PhanUng phan_ung) {
        std::lock_guard lock(mutex_);
        script_[dong_dau] = std::move(phan_ung);
    }

    std::vector<std::string> yeu_cau() const { return server_.requests(); }

    // The "<METHOD> <path>" of each request in order.
    std::vector<std::string> duong_dan() const {
        std::vector<std::string> out;
        for (const auto& r : yeu_cau()) {
            const auto first = r.find(' ');
            const auto second = r.find(' ', first + 1);
            out.push_back(r.substr(0, second));
        }
        return out;
    }

private:
    testhost::LoopbackReply tra(const std::string& request) {
        PhanUng phan_ung = dong();
        {
            std::lock_guard lock(mutex_);
            if (auto it = script_.find(testhost::request_head(request)); it != script_.end()) phan_ung = it->second;
        }
        using Kind = testhost::LoopbackReply::Kind;
        const Kind kind = phan_ung.kieu == PhanUng::Kieu::tra_loi  ? Kind::answer
                          : phan_ung.kieu == PhanUng::Kieu::im_lang ? Kind::silent
                          : phan_ung.kieu == PhanUng::Kieu::dong    ? Kind::close
                                                                     : Kind::drip;
        return {kind, std::move(phan_ung.byte), phan_ung.khoang, nullptr};
    }

    mutable std::mutex mutex_;
    std::map<std::string, PhanUng> script_;
    // Last, so its thread ends before the script it reads goes away.
    testhost::LoopbackServer server_{[this](const std::string& request) { return tra(request); }};
};

}  // namespace thu
