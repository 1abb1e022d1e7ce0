// Surroundings for engine tests: a data folder with a configuration that holds a
// token, a resource folder with the stand-in engine at "may-chay/src/index.js",
// a shell folder whose runtime ("node", "node.exe" on Windows) is the system's
// Node.js, and the test host. Under wine, where no Node.js runs, the runtime is
// the stand-in engine program built beside the test (tests/windows/engine_standin.cpp),
// which does what the script does.
#pragma once

#include "platform/os_process.hpp"
#include "src/canh_may_chay/may_chay.hpp"
#include "src/tinh_hinh.hpp"
#include "test_host/test_host.hpp"

#include <nlohmann/json.hpp>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#endif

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
#ifdef _WIN32
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!process) return true;  // no process of that id any more
    const bool ended = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    ::CloseHandle(process);
    return ended;
#else
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid != 0;
    return errno == ECHILD;
#endif
}

// Whether a process of that id is there at all (an ended child the shell
// has reaped, or whose handles it closed, is not).
inline bool con_tien_trinh(long pid) {
#ifdef _WIN32
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!process) return false;
    const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    ::CloseHandle(process);
    return running;
#else
    return ::kill(static_cast<pid_t>(pid), 0) == 0;
#endif
}

// Ends a process from outside the shell, as a crash or the user would.
inline void ket_thuc_tu_ngoai(long pid) {
#ifdef _WIN32
    if (HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
        ::TerminateProcess(process, 9);
        ::CloseHandle(process);
    }
#else
    ::kill(static_cast<pid_t>(pid), SIGKILL);
#endif
}

// Children that are not engines: one that ends at once, one that runs until it is ended.
inline os::SpawnSpec con_xong_ngay() {
#ifdef _WIN32
    return {os::executable_folder().value() / "child_probe.exe", {"exit", "0"}, {}, std::nullopt};
#else
    return {"/bin/true", {}, {}, std::nullopt};
#endif
}
inline os::SpawnSpec con_chay_mai() {
#ifdef _WIN32
    return {os::executable_folder().value() / "child_probe.exe", {"sleep"}, {}, std::nullopt};
#else
    return {"/bin/sleep", {"100"}, {}, std::nullopt};
#endif
}

// The runtime the shell's folder holds: the system's Node.js, or under wine
// the stand-in engine program.
inline fs::path node_thu() {
#ifdef _WIN32
    return os::executable_folder().value() / "node.exe";
#else
    return "/usr/bin/node";
#endif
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
#ifdef _WIN32
        // Wine makes no links: copies, the script only for its name.
        fs::copy_file(fs::path(VO_SOURCE_DIR) / "tests/stand-ins/may-chay/src/index.js",
                      tai_nguyen / "may-chay" / "src" / "index.js");
        fs::copy_file(node_thu(), vo / kTenNode);
#else
        fs::create_symlink(fs::path(VO_SOURCE_DIR) / "tests/stand-ins/may-chay/src/index.js",
                           tai_nguyen / "may-chay" / "src" / "index.js");
        fs::create_symlink(node_thu(), vo / kTenNode);
#endif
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
        for (long pid : them_pid) ket_thuc_tu_ngoai(pid);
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
    // Not ASCII: the script's path reaches the engine whole.
    fs::path tai_nguyen = goc.path() / fs::path(u8"t\u00e0i nguy\u00ean");
    fs::path vo = goc / "vo";
    std::shared_ptr<testhost::TestApp> app;
    std::shared_ptr<TinhHinh> tinh_hinh;
    std::vector<long> them_pid;  // other engines a test started; killed at the end

private:
    std::mutex mutex_;
    std::vector<std::function<void()>> kiem_node;
};

}  // namespace thu
