// A loopback stand-in of the engine for the close protocol: each
// "<METHOD> <path>" gets a scripted body (answered with 200) or the connection
// closed without a word; an optional step runs before the answer (a test moves
// its clock there to give the probe a duration).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace thu {

class MayChayGia {
public:
    MayChayGia() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in dia_chi{};
        dia_chi.sin_family = AF_INET;
        dia_chi.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&dia_chi), sizeof dia_chi) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("listen failed");
        socklen_t dai = sizeof dia_chi;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&dia_chi), &dai);
        cong_ = ntohs(dia_chi.sin_port);
        luong_ = std::thread([this] { phuc_vu(); });
    }
    ~MayChayGia() {
        dung_ = true;
        luong_.join();
        ::close(fd_);
    }
    MayChayGia(const MayChayGia&) = delete;
    MayChayGia& operator=(const MayChayGia&) = delete;

    // "config.json" in the data folder, naming this port.
    void ghi_cong(const std::filesystem::path& du_lieu) const {
        std::ofstream(du_lieu / "config.json") << "{\"cong\":" << cong_ << "}";
    }

    // none: the connection is closed unanswered.
    void dat(const std::string& dong_dau, std::optional<std::string> than, std::function<void()> truoc = nullptr) {
        std::lock_guard lock(mutex_);
        kich_ban_[dong_dau] = {std::move(than), std::move(truoc)};
    }

    // How many requests "<METHOD> <path>" came.
    int dem(const std::string& dong_dau) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& d : da_nhan_) n += d == dong_dau ? 1 : 0;
        return n;
    }

private:
    struct Tra {
        std::optional<std::string> than;
        std::function<void()> truoc;
    };

    void phuc_vu() {
        while (!dung_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string yeu_cau;
            char dem_doc[2048];
            while (yeu_cau.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 2000) <= 0) break;
                const ssize_t n = ::recv(c, dem_doc, sizeof dem_doc, 0);
                if (n <= 0) break;
                yeu_cau.append(dem_doc, static_cast<std::size_t>(n));
            }
            const auto a = yeu_cau.find(' ');
            const auto b = a == std::string::npos ? a : yeu_cau.find(' ', a + 1);
            const std::string dong_dau = b == std::string::npos ? std::string() : yeu_cau.substr(0, b);
            Tra tra;
            {
                std::lock_guard lock(mutex_);
                da_nhan_.push_back(dong_dau);
                if (auto it = kich_ban_.find(dong_dau); it != kich_ban_.end()) tra = it->second;
            }
            if (tra.truoc) tra.truoc();
            if (tra.than) {
                const std::string tra_loi = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" + *tra.than;
                (void)::send(c, tra_loi.data(), tra_loi.size(), MSG_NOSIGNAL);
            }
            ::close(c);
        }
    }

    int fd_ = -1;
    std::uint16_t cong_ = 0;
    std::atomic<bool> dung_{false};
    std::thread luong_;
    mutable std::mutex mutex_;
    std::map<std::string, Tra> kich_ban_;
    std::vector<std::string> da_nhan_;
};

}  // namespace thu
