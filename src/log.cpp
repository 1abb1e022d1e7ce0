#include "src/log.hpp"

#include "platform/os.hpp"
#include "src/thu_muc_du_lieu.hpp"

#include <mutex>
#include <string>

namespace {

// The size test, the move and the append of a log line are one step under this
// lock, so two threads that find the file over the limit rotate it once and a
// line never lands in a file another thread is moving away. Nothing else is
// taken while it is held.
std::mutex& khoa_log() {
    static std::mutex khoa;
    return khoa;
}

fs::path thu_muc_log(const host::App& app) { return lay_thu_muc_du_lieu(app) / "logs"; }

fs::path mo_tep_log(const host::App& app, std::string_view ten) {
    const fs::path thu_muc = thu_muc_log(app);
    (void)os::create_directories(thu_muc);
    fs::path tep = thu_muc / std::string(ten);
    if (auto kich_thuoc = os::file_size(tep); kich_thuoc && *kich_thuoc > kGioiHanLog) {
        fs::path cu = tep;
        cu += ".1";
        (void)os::rename(tep, cu);  // a failed move is tried again at the next opening
    }
    return tep;
}

}  // namespace

fs::path duong_tep_log(const host::App& app, std::string_view ten) { return thu_muc_log(app) / std::string(ten); }

fs::path lay_tep_log(const host::App& app, std::string_view ten) {
    std::lock_guard khoa(khoa_log());
    return mo_tep_log(app, ten);
}

void ghi_log(const host::App& app, std::string_view thong_diep) {
    const auto giay = os::unix_seconds();
    std::string dong = "[" + std::to_string(giay) + "] ";
    dong.append(thong_diep);
    dong.push_back('\n');
    std::lock_guard khoa(khoa_log());
    const fs::path tep = mo_tep_log(app, "vo.log");
    // A write cut short is cut back (append_file), but a line that ended up
    // without its end all the same (the process ended during the write, the
    // file was written elsewhere) would have this line glued to it: it starts
    // on a line of its own, in the same one write.
    std::string cuoi;
    if (os::read_file_tail(tep, 1, cuoi) && !cuoi.empty() && cuoi.back() != '\n') dong.insert(dong.begin(), '\n');
    (void)os::append_file(tep, dong);
}
