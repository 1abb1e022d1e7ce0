// Update package costs: verifying a 100 MiB package with each minisign
// algorithm on one core, and the memory a 100 MiB download holds, with and
// without a stated length. Prints the figures; run by hand (bench/README.md).
//
//   bench_update [MiB]
//
// Needs minisign (a throwaway key pair, made in a temporary folder), node and
// openssl (the loopback HTTPS server of tests/tools/https_transfer_server.js).
#include "https_fetch.hpp"
#include "update_signature.hpp"

#include "platform/os.hpp"
#include "test_host/minisign_tool.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace host::linux_host;
using namespace host::update;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A field of /proc/self/status in KiB.
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
    return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
    const std::uint64_t size = mib * 1024 * 1024;
    char pattern[] = "/tmp/bench-update-XXXXXX";
    if (!mkdtemp(pattern)) return 2;
    const fs::path dir = pattern;

    // ---- verification, one core
    {
        std::string package(size, '\0');
        os::random_bytes(package.data(), package.size());
        { std::ofstream(dir / "goi.bin", std::ios::binary).write(package.data(), static_cast<std::streamsize>(size)); }
        if (!testhost::minisign_key_pair(dir / "k.pub", dir / "k.key")) {
            std::fprintf(stderr, "minisign -G failed\n");
            return 2;
        }
        auto key = parse_public_key(read_all(dir / "k.pub"));
        if (!key) return 2;
        for (const bool legacy : {false, true}) {
            if (!testhost::minisign_sign(dir / "k.key", dir / "goi.bin", dir / "goi.sig", legacy)) {
                std::fprintf(stderr, "minisign -S failed\n");
                return 2;
            }
            const std::string signature = read_all(dir / "goi.sig");
            double best = 1e9;
            for (int round = 0; round < 5; ++round) {
                const auto t0 = std::chrono::steady_clock::now();
                auto ok = verify_signature(package, signature, *key);
                const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                if (!ok) {
                    std::fprintf(stderr, "verification failed: %s\n", ok.error().c_str());
                    return 1;
                }
                best = std::min(best, seconds);
            }
            std::printf("verify %s (%s): %llu MiB in %.3f s = %.0f MB/s (best of 5, one thread)\n",
                        legacy ? "Ed" : "ED", legacy ? "legacy" : "prehashed",
                        static_cast<unsigned long long>(mib), best, static_cast<double>(size) / best / 1e6);
        }
        fs::remove(dir / "goi.bin");
    }

    // ---- memory held by a download
    const pid_t server =
        testhost::start_tool({"node", VO_SOURCE_DIR "/tests/tools/https_transfer_server.js", dir.string()});
    if (server < 0) {
        std::fprintf(stderr, "cannot start node\n");
        return 2;
    }
    for (int i = 0; i < 300 && !fs::exists(dir / "ready.json"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string ready = read_all(dir / "ready.json");
    const auto at = ready.find("\"https\":");
    if (at == std::string::npos) return 2;
    const int port = std::atoi(ready.c_str() + at + 8);
    FetchOptions options;
    options.timeout = std::chrono::seconds(120);
    options.max_bytes = 512ull * 1024 * 1024;
    options.extra_trust_host = "127.0.0.1";
    options.extra_trust_cert = (dir / "cert.pem").string();
    int status = 0;
    for (const char* kind : {"ok", "chunked"}) {
        const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/" + kind + "/" + std::to_string(size);
        reset_peak();
        const long before = status_kib("VmRSS");
        auto reply = https_get(url, options);
        const long peak = status_kib("VmHWM");
        if (!reply || reply->body.size() != size) {
            std::fprintf(stderr, "download failed: %s\n", reply ? "short body" : reply.error().c_str());
            status = 1;
            break;
        }
        const double growth = static_cast<double>(peak - before) * 1024.0;
        std::printf("download %s: peak memory grew by %.1f MiB for a %llu MiB package = %.3f x its size\n",
                    std::string(kind) == "ok" ? "with a stated length" : "without a stated length",
                    growth / 1048576.0, static_cast<unsigned long long>(mib), growth / static_cast<double>(size));
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    fs::remove_all(dir);
    return status;
}
