// The shell's run-time state: one per process, registered with the host at
// start-up and found by its type from any thread.
#pragma once

#include "platform/os_process.hpp"

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

// all bits set: no open-profile count at hand
inline constexpr std::uint64_t kSoHoSoKhongRo = std::numeric_limits<std::uint64_t>::max();

struct TinhHinh {
    // The version the periodic check found to differ from the running one.
    std::mutex khoa_ban_moi;  // the version lock
    std::string ban_moi;

    // The engine started by this shell. The engine-child lock is held by a launch
    // from its first look at the child until the new child is stored.
    std::mutex khoa_may_chay;  // the engine-child lock
    std::unique_ptr<os::Process> tien_trinh_may_chay;

    std::atomic<std::uint64_t> so_ho_so_mo{kSoHoSoKhongRo};
    std::atomic<bool> dung_canh_may_chay{false};
    std::atomic<bool> dang_thoat{false};
    std::atomic<std::uint8_t> trang_thai_hoi_dong{0};  // 0 none, 1 asked, 2 taken over by the page
    std::atomic<bool> da_tat_may_chay{false};
    // Engine stops under way, counted from before their look at
    // `da_tat_may_chay` to the end of their final terminate-and-wait; a stop
    // that has no work of its own waits until none is left.
    std::atomic<int> so_dang_tat{0};
    // Bumped by every close request; a close-flow thread acts only while it still
    // sees the value its own request set.
    std::atomic<std::uint64_t> the_he_hoi_dong{0};

    TinhHinh() = default;
    TinhHinh(const TinhHinh&) = delete;
    TinhHinh& operator=(const TinhHinh&) = delete;
    // Releasing the state closes the stored child's handles without ending it.
    ~TinhHinh();
};

// Values of the close request.
inline constexpr std::uint8_t kHoiDongKhong = 0;
inline constexpr std::uint8_t kHoiDongDaHoi = 1;
inline constexpr std::uint8_t kHoiDongTrangNhan = 2;
