// Surroundings for engine tests: a data folder with a configuration that holds a
// token, a resource folder with the stand-in engine at "may-chay/src/index.js",
// a shell folder whose "node" is the system's Node.js, and the test host.
#pragma once

#include "src/canh_may_chay/may_chay.hpp"
#include "src/tinh_hinh.hpp"
#include "test_host/test_host.hpp"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace thu {

namespace fs = std::filesystem;
using testhost::doc_tep;
using testhost::ghi_tep;



// Waits, on real time, for something only a real process can bring about.
inline bool cho_that(const std::function<bool()>& xong, std::chrono::milliseconds han = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + han;
    while (!xong()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// True once the child has ended and can be reaped (it is left unreaped), or
// when it was reaped already. A zombie thread-group leader in /proc is not
// enough: waitpid reports the end only after every thread has gone.
inline bool da_ket_thuc(long pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid != 0;
    return errno == ECHILD;
}

// Moves only when a thread sleeps on it, by the time slept, and runs `luc_do`
// once, inside the sleep that first reaches `moc` since the clock was made.
class DongHoKichBan final : public os::Clock {
public:
    DongHoKichBan() = default;
    DongHoKichBan(std::chrono::nanoseconds moc, std::function<void()> luc_do) : moc_(moc), luc_do_(std::move(luc_do)) {}

    std::chrono::steady_clock::time_point steady_now() override {
        std::lock_guard lock(mutex_);
        return std::chrono::steady_clock::time_point(std::chrono::hours(1)) +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(now_);
    }
    std::chrono::system_clock::time_point system_now() override {
        std::lock_guard lock(mutex_);
        return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)) +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(now_);
    }
    void sleep_for(std::chrono::nanoseconds duration) override {
        std::function<void()> fire;
        {
            std::lock_guard lock(mutex_);
            now_ += duration;
            if (luc_do_ && now_ >= moc_) fire = std::exchange(luc_do_, nullptr);
        }
        if (fire) fire();
    }
    std::chrono::nanoseconds da_qua() {
        std::lock_guard lock(mutex_);
        return now_;
    }

private:
    std::mutex mutex_;
    std::chrono::nanoseconds now_{0};
    std::chrono::nanoseconds moc_{0};
    std::function<void()> luc_do_;
};

class MoiTruongThu {
public:
    explicit MoiTruongThu(std::string token = "tk-1") {
        fs::create_directories(du_lieu);
        fs::create_directories(vo);
        fs::create_directories(tai_nguyen / "may-chay" / "src");
        fs::create_symlink(fs::path(VO_SOURCE_DIR) / "tests/stand-ins/may-chay/src/index.js",
                           tai_nguyen / "may-chay" / "src" / "index.js");
        fs::create_symlink("/usr/bin/node", vo / "node");
        cau_hinh({{"nut", "nut-1"}, {"token", token}, {"trung_tam", ""}});
        app = testhost::make_app(du_lieu);
        app->set_resource_dir(tai_nguyen);
        tinh_hinh = std::make_shared<TinhHinh>();
        app->manage(tinh_hinh);
        MoiTruongMayChay m;
        m.thu_muc_vo = [dir = vo] { return dir; };
        m.chay_kiem_node = [this](std::function<void()> than) {
            std::lock_guard lock(mutex_);
            kiem_node.push_back(std::move(than));
        };
        dat_moi_truong_may_chay(std::move(m));
    }

    ~MoiTruongThu() {
        if (tinh_hinh->tien_trinh_may_chay) {
            (void)tinh_hinh->tien_trinh_may_chay->terminate();
            (void)tinh_hinh->tien_trinh_may_chay->wait();
        }
        for (long pid : them_pid) ::kill(static_cast<pid_t>(pid), SIGKILL);
        dat_moi_truong_may_chay({});
    }

    void cau_hinh(const nlohmann::json& record) { ghi_tep(du_lieu / "cau-hinh.json", record.dump()); }

    // Steers the stand-in engine (read again at every request it gets).
    void dieu_khien(const nlohmann::json& control) { ghi_tep(du_lieu / "thu-may-chay.json", control.dump()); }

    // The lines of "vo.log" without their time stamps.
    std::vector<std::string> log() const {
        std::vector<std::string> lines;
        std::istringstream in(doc_tep(du_lieu / "logs" / "vo.log"));
        for (std::string line; std::getline(in, line);) {
            const auto cut = line.find("] ");
            lines.push_back(cut == std::string::npos ? line : line.substr(cut + 2));
        }
        return lines;
    }

    std::size_t so_su_kien(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& e : app->emitted()) n += e.name == name;
        return n;
    }

    long pid_con() const { return tinh_hinh->tien_trinh_may_chay ? tinh_hinh->tien_trinh_may_chay->pid() : 0; }

    // Waits until the stand-in engine has written its port file.
    bool cho_may_chay_nghe() const {
        return cho_that([&] { return fs::exists(du_lieu / "config.json"); });
    }

    std::vector<std::function<void()>> lay_kiem_node() {
        std::lock_guard lock(mutex_);
        return std::exchange(kiem_node, {});
    }

    testhost::TempDir goc;
    fs::path du_lieu = goc / "du-lieu";
    fs::path tai_nguyen = goc / "tai-nguyen";
    fs::path vo = goc / "vo";
    std::shared_ptr<testhost::TestApp> app;
    std::shared_ptr<TinhHinh> tinh_hinh;
    std::vector<long> them_pid;  // other engines a test started; killed at the end

private:
    std::mutex mutex_;
    std::vector<std::function<void()>> kiem_node;
};

}  // namespace thu
