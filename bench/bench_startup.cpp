// Start-up to first paint, measured from outside: the program and a bare
// WebKitGTK window on the same start page, run in turns on the same X server.
//
// For each run the clock starts just before the process is spawned and stops
// at the first screen grab whose central band holds the start page's shield:
// at least --threshold pixels of exactly #1ABE17. Nothing inside either
// program is timed or changed; both are watched the same way.
//
// Usage (needs DISPLAY, e.g. under tests/e2e/with_xvfb.sh):
//   bench_startup --program PATH --bare PATH [--trials N] [--threshold PIXELS]
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kShieldGreen = 0x1ABE17;

struct XScreenView {
    Display* display = nullptr;
    Window root = 0;
    int width = 0;
    int height = 0;
};

// Pixels of the shield's green in the central band of the screen, where both
// windows (centred, same size) draw the centred emblem.
long green_pixels(const XScreenView& screen) {
    const int band = std::min(240, screen.width);
    const int left = (screen.width - band) / 2;
    XImage* image = XGetImage(screen.display, screen.root, left, 0, static_cast<unsigned>(band),
                              static_cast<unsigned>(screen.height), AllPlanes, ZPixmap);
    if (!image) return 0;
    long count = 0;
    const bool direct = image->bits_per_pixel == 32 && image->red_mask == 0xFF0000 && image->green_mask == 0xFF00 &&
                        image->blue_mask == 0xFF && image->byte_order == LSBFirst;
    for (int y = 0; y < image->height; ++y) {
        const char* row = image->data + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line;
        for (int x = 0; x < image->width; ++x) {
            std::uint32_t pixel = 0;
            if (direct) {
                std::memcpy(&pixel, row + static_cast<std::ptrdiff_t>(x) * 4, sizeof pixel);
            } else {
                pixel = static_cast<std::uint32_t>(XGetPixel(image, x, y));
            }
            if ((pixel & 0xFFFFFFu) == kShieldGreen) ++count;
        }
    }
    XDestroyImage(image);
    return count;
}

struct Run {
    std::optional<double> ms;  // none: no paint within the limit
};

// A private home and runtime folder, so nothing of an earlier run (website
// data, a single-instance guard) is reused.
std::vector<std::string> environment_for(const fs::path& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("HOME=", 0) == 0 || entry.rfind("XDG_", 0) == 0) continue;
        env.push_back(entry);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
    return env;
}

Run run_once(const XScreenView& screen, const std::string& program, long threshold) {
    // Wait for the screen to be clear of an earlier run's window.
    const auto clear_by = Clock::now() + 10s;
    while (green_pixels(screen) >= threshold && Clock::now() < clear_by) std::this_thread::sleep_for(10ms);

    char pattern[] = "/tmp/vo-bench-XXXXXX";
    if (!mkdtemp(pattern)) return {};
    const fs::path home = pattern;
    fs::create_directories(home / ".cache");
    fs::create_directories(home / ".config");
    fs::create_directories(home / "run");
    ::chmod((home / "run").c_str(), 0700);

    auto env = environment_for(home);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);  // its own group: its helpers end with it

    // The programs' own messages go to a file, shown only when a run fails.
    const std::string output = (home / "output.log").string();
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);

    Run run;
    pid_t pid = 0;
    const auto start = Clock::now();
    const int spawned = posix_spawn(&pid, path.c_str(), &files, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), std::strerror(spawned));
        fs::remove_all(home);
        return run;
    }
    const auto limit = start + 30s;
    while (Clock::now() < limit) {
        if (green_pixels(screen) >= threshold) {
            run.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            break;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            std::fprintf(stderr, "%s ended before it painted\n", program.c_str());
            pid = 0;
            break;
        }
    }
    if (pid) {
        ::kill(-pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    if (!run.ms) {
        std::fprintf(stderr, "no first paint from %s; its output:\n", program.c_str());
        if (FILE* log = std::fopen(output.c_str(), "r")) {
            char line[512];
            while (std::fgets(line, sizeof line, log)) std::fputs(line, stderr);
            std::fclose(log);
        }
    }
    std::error_code ec;
    fs::remove_all(home, ec);
    return run;
}

struct Summary {
    double median = 0;
    double mean = 0;
    double min = 0;
    double max = 0;
};

Summary summarise(std::vector<double> values) {
    Summary s;
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    s.mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(n);
    s.min = values.front();
    s.max = values.back();
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    std::string program;
    std::string bare;
    int trials = 10;
    long threshold = 1000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--program") program = argv[i + 1];
        else if (flag == "--bare") bare = argv[i + 1];
        else if (flag == "--trials") trials = std::max(1, std::atoi(argv[i + 1]));
        else if (flag == "--threshold") threshold = std::max(1L, std::atol(argv[i + 1]));
    }
    if (program.empty() || bare.empty()) {
        std::fprintf(stderr, "usage: %s --program PATH --bare PATH [--trials N] [--threshold PIXELS]\n", argv[0]);
        return 2;
    }
    XScreenView screen;
    screen.display = XOpenDisplay(nullptr);
    if (!screen.display) {
        std::fprintf(stderr, "no X display\n");
        return 2;
    }
    const int number = DefaultScreen(screen.display);
    screen.root = RootWindow(screen.display, number);
    screen.width = DisplayWidth(screen.display, number);
    screen.height = DisplayHeight(screen.display, number);

    // One run of each first, uncounted: the libraries come off the disk once.
    (void)run_once(screen, program, threshold);
    (void)run_once(screen, bare, threshold);

    std::vector<double> times_program;
    std::vector<double> times_bare;
    int failures = 0;
    for (int t = 0; t < trials; ++t) {
        // Turns alternate which one goes first, so neither always follows the other.
        const bool program_first = t % 2 == 0;
        for (int k = 0; k < 2; ++k) {
            const bool is_program = (k == 0) == program_first;
            const Run run = run_once(screen, is_program ? program : bare, threshold);
            if (!run.ms) {
                ++failures;
                continue;
            }
            (is_program ? times_program : times_bare).push_back(*run.ms);
            std::printf("trial %2d  %-8s %8.1f ms\n", t + 1, is_program ? "program" : "bare", *run.ms);
        }
    }
    XCloseDisplay(screen.display);

    const Summary p = summarise(times_program);
    const Summary b = summarise(times_bare);
    std::printf("\nstart-up to first paint of the start page (%d trials each, screen %dx%d)\n", trials, screen.width,
                screen.height);
    std::printf("%-8s median %8.1f ms  mean %8.1f  min %8.1f  max %8.1f  (%zu runs)\n", "program", p.median, p.mean,
                p.min, p.max, times_program.size());
    std::printf("%-8s median %8.1f ms  mean %8.1f  min %8.1f  max %8.1f  (%zu runs)\n", "bare", b.median, b.mean,
                b.min, b.max, times_bare.size());
    if (!times_program.empty() && !times_bare.empty())
        std::printf("ratio program / bare (medians): %.3f\n", p.median / b.median);
    if (failures) std::printf("%d runs did not paint (they ended first, or 30 s passed)\n", failures);
    return failures ? 1 : 0;
}
