// A raw TCP stand-in for the engine's port: it records the exact bytes of every
// request and answers each path with bytes the test scripts, or stays silent,
// or closes without a word.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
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
    MayChuTho() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("listen failed");
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~MayChuTho() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        for (int fd : held_) ::close(fd);
    }

    std::uint16_t port() const { return port_; }

    // Writes "config.json" naming this port into `data_dir`.
    void ghi_cong(const std::filesystem::path& data_dir) const {
        std::ofstream(data_dir / "config.json") << "{\"cong\":" << port_ << "}";
    }

    // The answer for "<METHOD> <path>"; unscripted requests are closed unanswered.
    void dat(const std::string& dong_dau, PhanUng phan_ung) {
        std::lock_guard lock(mutex_);
        script_[dong_dau] = std::move(phan_ung);
    }

    std::vector<std::string> yeu_cau() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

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
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 2000) <= 0) break;
                const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            PhanUng phan_ung = dong();
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
                const auto first = request.find(' ');
                const auto second = first == std::string::npos ? first : request.find(' ', first + 1);
                if (second != std::string::npos) {
                    if (auto it = script_.find(request.substr(0, second)); it != script_.end()) phan_ung = it->second;
                }
            }
            if (phan_ung.kieu == PhanUng::Kieu::nho_giot) {
                for (char c1 : phan_ung.byte) {
                    std::this_thread::sleep_for(phan_ung.khoang);
                    if (stop_ || ::send(c, &c1, 1, MSG_NOSIGNAL) != 1) break;
                }
                ::close(c);
                continue;
            }
            std::size_t sent = 0;
            while (sent < phan_ung.byte.size()) {
                const ssize_t n = ::send(c, phan_ung.byte.data() + sent, phan_ung.byte.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            if (phan_ung.kieu == PhanUng::Kieu::im_lang) {
                held_.push_back(c);  // open, silent, until the fixture ends
            } else {
                ::close(c);
            }
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, PhanUng> script_;
    std::vector<std::string> requests_;
    std::vector<int> held_;
};

}  // namespace thu
