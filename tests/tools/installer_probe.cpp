// A stand-in installer that is a program rather than a script. Started as the
// updater starts an installer, it writes to "<the --relaunch value>.record":
// each argument on a line, whether it leads a session of its own, then each
// descriptor it holds as "fd N TARGET".
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    std::string relaunch;
    std::string out;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--relaunch=", 11) == 0) relaunch = argv[i] + 11;
        out += std::string(argv[i]) + "\n";
    }
    if (relaunch.empty()) return 2;
    out += ::getsid(0) == ::getpid() ? "session leader\n" : "not a session leader\n";
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds) return 3;
    const int own = ::dirfd(fds);
    while (const dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
        char target[4096];
        const ssize_t n = ::readlinkat(own, entry->d_name, target, sizeof target - 1);
        target[n < 0 ? 0 : n] = '\0';
        out += std::string("fd ") + entry->d_name + " " + target + "\n";
    }
    ::closedir(fds);
    const std::string record = relaunch + ".record";
    FILE* file = std::fopen((record + ".tmp").c_str(), "w");
    if (!file) return 4;
    std::fputs(out.c_str(), file);
    if (std::fclose(file) != 0) return 5;
    return std::rename((record + ".tmp").c_str(), record.c_str()) == 0 ? 0 : 6;
}
