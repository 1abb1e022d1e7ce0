// The cost of one local page request: the embedded table's Brotli page
// decompressed and chosen by the page server's path rule, as the vo:// scheme
// handler does it for every request (there is no cache).
#include "ngu_canh/ngu_canh.hpp"
#include "platform/page_server.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

const BangTrang& table() {
    static const auto context = std::make_shared<const NguCanhApp>(lap_ngu_canh(mo_ta_bang_trang()));
    return *context->pages;
}

void serve(benchmark::State& state, const std::string& path) {
    const BangTrang& pages = table();
    const host::PageLookup lookup = [&pages](std::string_view key) { return pages.lay(key); };
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto page = host::serve_page(path, lookup);
        if (!page) {
            state.SkipWithError(("no page for " + path).c_str());
            return;
        }
        bytes += page->bytes.size();
        benchmark::DoNotOptimize(page);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

}  // namespace

// The start page by its key, by the short form (one miss first), the update
// page, and an unknown path that falls back to the cannot-connect page after
// three misses.
BENCHMARK_CAPTURE(serve, start_page, std::string("/khoi-dong.html"));
BENCHMARK_CAPTURE(serve, start_page_short, std::string("/khoi-dong"));
BENCHMARK_CAPTURE(serve, update_page, std::string("/cap-nhat.html"));
BENCHMARK_CAPTURE(serve, unknown_path, std::string("/no/such/page"));

BENCHMARK_MAIN();
