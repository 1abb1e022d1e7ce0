// A loopback stand-in of the engine for the close protocol: each
// "<METHOD> <path>" gets a scripted body (answered with 200) or the connection
// closed without a word; an optional step runs before the answer (a test moves
// its clock there to give the probe a duration).
#pragma once

#include "test_host/loopback_server.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace thu {

class MayChayGia {
public:
    MayChayGia() = default;
    MayChayGia(const MayChayGia&) = delete;
    MayChayGia& operator=(const MayChayGia&) = delete;

    // "config.json" in the data folder, naming this port.
    void ghi_cong(const std::filesystem::path& du_lieu) const {
        std::ofstream(du_lieu / "config.json") << "{\"cong\":" << server_.port() << "}";
    }

    // none: the connection is closed unanswered.
    void dat(const std::string& dong_dau, std::optional<std::string> than, std::function<void()> truoc = nullptr) {
        std::lock_guard lock(mutex_);
        kich_ban_[dong_dau] = {std::move(than), std::move(truoc)};
    }

    // How many requests "<METHOD> <path>" came.
    int dem(const std::string& dong_dau) const {
        int n = 0;
        for (const auto& r : server_.requests()) n += testhost::request_head(r) == dong_dau ? 1 : 0;
        return n;
    }

private:
    struct Tra {
        std::optional<std::string> than;
        std::function<void()> truoc;
    };

    testhost::LoopbackReply tra(const std::string& yeu_cau) {
        Tra tra;
        {
            std::lock_guard lock(mutex_);
            if (auto it = kich_ban_.find(testhost::request_head(yeu_cau)); it != kich_ban_.end()) tra = it->second;
        }
        using Kind = testhost::LoopbackReply::Kind;
        if (!tra.than) return {Kind::close, {}, {}, std::move(tra.truoc)};
        return {Kind::answer, "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" + *tra.than, {},
                std::move(tra.truoc)};
    }

    mutable std::mutex mutex_;
    std::map<std::string, Tra> kich_ban_;
    // Last, so its thread ends before the script it reads goes away.
    testhost::LoopbackServer server_{[this](const std::string& yeu_cau) { return tra(yeu_cau); }};
};

}  // namespace thu
