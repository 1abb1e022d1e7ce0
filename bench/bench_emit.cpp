// An event of 16 MiB to one listening window through the real host: the time
// from the emit until the page's listener has the payload, and how far the
// view's process (this one) rises above what it held before, for an emit of
// the host's and for a page's emit and emit_to of the same size.
//
//   tests/e2e/with_xvfb.sh 1280x1024 build/test/bench/bench_emit [rounds]
#include "bench_view.hpp"
#include "linux_platform.hpp"

#include "ngu_canh/cau_hinh_host.hpp"
#include "ngu_canh/ngu_canh.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

using bench::median;
using bench::pump_until;
using bench::run;
using Clock = std::chrono::steady_clock;

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
    return -1;
}

// Starts the peak (VmHWM) over from what is resident now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

constexpr std::size_t kMiB = 1024 * 1024;

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::vector<std::string> args_store{"bench_emit"};
    std::vector<char*> args{args_store[0].data()};
    auto platform = host::linux_host::make_platform(1, args.data());
    host::HostSetup setup;
    auto context = std::make_shared<const NguCanhApp>(lap_ngu_canh(mo_ta_bang_trang()));
    setup.context = std::make_shared<const host::AppConfig>(cau_hinh_host(context));
    // The page's listener reports the payload's length through a command (any
    // one granted to the page: the handler is this one), so
    // that the clock stops in this process without anyone polling the page.
    std::atomic<long long> heard{-1};
    Clock::time_point heard_at;
    setup.command_handler = [&](host::App&, const host::Invocation& call) -> host::CommandResult {
        heard_at = Clock::now();
        heard = call.args.value("dai", -2LL);
        return host::Json(true);
    };
    auto runtime = platform->build(std::move(setup));
    if (!runtime) {
        std::fprintf(stderr, "build: %s\n", runtime.error().c_str());
        return 1;
    }
    host::App& app = (*runtime)->app();
    auto* view = bench::open_main_window(app, "emit");
    if (!view) return 1;
    if (!run(view, "await window.__VO__.listen('lon', (e) => window.__VO__.invoke('tin_vo', {dai: e.payload.length}));"
                   "return 1;"))
        return 1;

    // 8 Mi of "é": 16 MiB of UTF-8 text, whose JSON is as long.
    const std::size_t letters = 8 * kMiB;
    std::string text;
    text.reserve(2 * letters);
    for (std::size_t i = 0; i < letters; ++i) text += "\xc3\xa9";
    const double payload_mib = static_cast<double>(text.size()) / kMiB;

    std::vector<double> host_ms, host_peak, page_ms, page_peak, to_ms, to_peak;
    for (int round = 0; round < rounds; ++round) {
        {
            host::Json payload(text);
            heard = -1;
            reset_peak();
            const long before = status_kib("VmRSS");
            const auto start = Clock::now();
            if (!app.emit("lon", payload)) return 1;
            if (!pump_until([&] { return heard != -1; })) return 1;
            const double ms = std::chrono::duration<double, std::milli>(heard_at - start).count();
            const double peak = static_cast<double>(status_kib("VmHWM") - before) / 1024;
            if (heard != static_cast<long long>(letters)) {
                std::fprintf(stderr, "the page heard %lld letters\n", heard.load());
                return 1;
            }
            host_ms.push_back(ms);
            host_peak.push_back(peak);
        }
        // The page's own emit and emit_to, the most the argument bound lets
        // through: its call's arguments hold a few bytes besides the payload.
        for (const auto& [call, ms_of, peak_of] :
             {std::tuple{"window.__VO__.emit('lon', window.__lon)", &page_ms, &page_peak},
              std::tuple{"window.__VO__.emitTo('main', 'lon', window.__lon)", &to_ms, &to_peak}}) {
            const std::size_t page_letters = letters - 32;
            heard = -1;
            if (!run(view, "window.__lon = '\\u00e9'.repeat(" + std::to_string(page_letters) + "); return 1;")) return 1;
            reset_peak();
            const long before = status_kib("VmRSS");
            const auto start = Clock::now();
            if (!run(view, std::string(call) + "; return 1;")) return 1;
            if (!pump_until([&] { return heard != -1; })) return 1;
            const double ms = std::chrono::duration<double, std::milli>(heard_at - start).count();
            const double peak = static_cast<double>(status_kib("VmHWM") - before) / 1024;
            if (heard != static_cast<long long>(page_letters)) {
                std::fprintf(stderr, "the page heard %lld letters of its own %s\n", heard.load(), call);
                return 1;
            }
            ms_of->push_back(ms);
            peak_of->push_back(peak);
            if (!run(view, "window.__lon = null; return 1;")) return 1;
        }
        std::printf("round %d: host emit %8.1f ms, +%6.1f MiB peak; page emit %8.1f ms, +%6.1f MiB peak; "
                    "page emit_to %8.1f ms, +%6.1f MiB peak\n",
                    round + 1, host_ms.back(), host_peak.back(), page_ms.back(), page_peak.back(), to_ms.back(),
                    to_peak.back());
        std::fflush(stdout);
    }
    std::printf("payload %.1f MiB of JSON text, %d rounds (medians; peak: the view's process above its resident memory)\n",
                payload_mib, rounds);
    std::printf("host emit: %8.1f ms, +%6.1f MiB peak (%.2f x the payload)\n", median(host_ms), median(host_peak),
                median(host_peak) / payload_mib);
    std::printf("page emit: %8.1f ms, +%6.1f MiB peak (%.2f x the payload)\n", median(page_ms), median(page_peak),
                median(page_peak) / payload_mib);
    std::printf("page emit_to: %5.1f ms, +%6.1f MiB peak (%.2f x the payload)\n", median(to_ms), median(to_peak),
                median(to_peak) / payload_mib);
    std::printf("aims: under 1000 ms and under 3 x the payload\n");
    std::fflush(stdout);
    std::_Exit(0);
}
