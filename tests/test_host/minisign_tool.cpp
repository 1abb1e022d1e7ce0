/*
 * Runs outside programs for tests, looked up on PATH with standard input and output pointed at
 * /dev/null. On top of that it builds minisign command lines for key pairs and signatures and
 * reports whether the tool exited with 0.
 */
#include "test_host/minisign_tool.hpp"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace testhost {

// args is taken by value so the char pointers in argv stay valid until posix_spawnp has copied
// them. The final null ends the argument list.
pid_t start_tool(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

int run_tool(std::vector<std::string> args) {
    const pid_t pid = start_tool(std::move(args));
    if (pid < 0) return -1;
    int status = 0;
    // The wait is retried when a signal interrupts it. A child killed by a signal gives -1, as a
    // failed start does.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool minisign_key_pair(const std::filesystem::path& public_file, const std::filesystem::path& secret_file) {
    // -f lets the tool overwrite existing key files.
    return run_tool({"minisign", "-G", "-W", "-f", "-p", public_file.string(), "-s", secret_file.string()}) == 0;
}

bool minisign_sign(const std::filesystem::path& secret_file, const std::filesystem::path& message,
                   const std::filesystem::path& signature, bool legacy, const std::string& trusted_comment) {
    std::vector<std::string> args = {"minisign", "-S"};
    // -l must come right after -S so the flags stay grouped before the file options.
    if (legacy) args.push_back("-l");
    args.insert(args.end(), {"-s", secret_file.string(), "-m", message.string(), "-x", signature.string()});
    // The -t pair is added only for a non-empty comment, so an empty one leaves the tool's
    // default.
    if (!trusted_comment.empty()) args.insert(args.end(), {"-t", trusted_comment});
    return run_tool(std::move(args)) == 0;
}

}  // namespace testhost
