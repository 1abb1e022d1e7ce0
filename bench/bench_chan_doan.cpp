// The diagnostics file of a signed-in user with three logs of 256 MiB each, and the hardware
// identity on this machine: the time of each call and the memory that the
// diagnostics call adds to the process's peak.
//
//   bench_chan_doan [runs]
#include "platform/os_identity.hpp"
#include "src/cau_hinh.hpp"
#include "src/chan_doan.hpp"
#include "src/dinh_danh_may.hpp"
#include "src/tinh_hinh.hpp"
#include "test_host/test_host.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The signed-in user's token, which the file masks wherever it stands.
const std::string kToken = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJuZ3VvaS1kdW5nLTQyIiwiaWF0IjoxNzAwMDAwMDAwfQ.c2lnbmF0dXJl";

// A log of `bytes` written in pieces, so that making it does not raise the
// peak; its last lines hold the token, as a log of a sign-in does.
void write_log(const fs::path& path, std::size_t bytes) {
    std::string piece;
    for (int i = 0; piece.size() < (1u << 20); ++i)
        piece += "[1700000000] engine line " + std::to_string(i) + " with some ordinary text of a log\n";
    std::ofstream out(path, std::ios::binary);
    for (std::size_t written = 0; written < bytes; written += piece.size()) out << piece;
    for (int i = 0; i < 10; ++i) out << "[1700000000] signed in with token=" << kToken << " line " << i << "\n";
}

double median_ms(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    std::string pattern = (fs::temp_directory_path() / "bench-chan-doan-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 2;
    const fs::path dir = pattern;
    // HOME without a Downloads entry: the file goes to the data folder.
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);  // where the token's key goes
    fs::create_directories(dir / "data/logs");
    for (const char* name : {"vo.log", "may-chay-vo.log", "vessel-core.log"}) write_log(dir / "data/logs" / name, 256u << 20);
    std::ofstream(dir / "data/config.json") << R"({"cong":1})";
    // Logs at rest, as they are when support asks for the file: otherwise the
    // first file's flush to disk waits for 768 MiB of fresh log data as well.
    ::sync();

    auto app = testhost::make_app(dir / "data");
    app->manage(std::make_shared<TinhHinh>());
    CauHinh signed_in;
    signed_in.nut = "nut-1";
    signed_in.token = kToken;
    if (auto failed = ghi_cau_hinh(*app, signed_in)) {
        std::fprintf(stderr, "cannot write the configuration: %s\n", failed->c_str());
        return 1;
    }

    // What a process does once (the token key, the first socket) is timed apart.
    {
        auto empty = testhost::make_app(dir / "empty");
        empty->manage(std::make_shared<TinhHinh>());
        const auto start = Clock::now();
        (void)xuat_chan_doan(*empty);
        std::printf("first call of the process, no logs: %.2f ms\n",
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const long before = peak_kib();
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        auto result = xuat_chan_doan(*app);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!result) {
            std::fprintf(stderr, "xuat_chan_doan failed: %s\n", result.error().c_str());
            return 1;
        }
        if (i == 0) {
            std::ifstream in(result->get<std::string>(), std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (text.find(kToken) != std::string::npos || text.find("token=(an) line 9") == std::string::npos) {
                std::fprintf(stderr, "the file does not mask the token as it should\n");
                return 1;
            }
        }
    }
    const long extra = peak_kib() - before;

    std::vector<double> identity;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        auto parts = dau_may_thanh_phan(os::process_environment(), os::system_identity_sources());
        identity.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (i == 0) std::printf("dau_may_thanh_phan on this machine: %s\n", json_thanh_phan(parts).dump().c_str());
    }

    std::printf("first call with the logs: %.2f ms\n", times.front());
    std::printf("xuat_chan_doan, three logs of 256 MiB: median %.2f ms, max %.2f ms over %d runs (aim < 100 ms)\n",
                median_ms(times), *std::max_element(times.begin(), times.end()), runs);
    std::printf("xuat_chan_doan extra peak memory: %.1f MiB (aim < 32 MiB)\n", static_cast<double>(extra) / 1024.0);
    std::printf("dau_may_thanh_phan: median %.3f ms, max %.3f ms over %d runs (aim < 10 ms)\n", median_ms(identity),
                *std::max_element(identity.begin(), identity.end()), runs);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
