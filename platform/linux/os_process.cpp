#include "platform/os_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

extern char** environ;

namespace os {

namespace {

class PosixProcess final : public Process {
public:
    explicit PosixProcess(pid_t pid) : pid_(pid) {}

    long pid() const override { return static_cast<long>(pid_); }

    std::optional<int> try_wait() override {
        std::lock_guard lock(mutex_);
        if (status_) return status_;
        int raw = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &raw, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == 0) return std::nullopt;
        // A child that cannot be asked about (already reaped elsewhere) is
        // treated as ended: nobody can wait for it any more.
        status_ = r < 0 ? -1 : decode(raw);
        return status_;
    }

    Status terminate() override {
        std::lock_guard lock(mutex_);
        // Once reaped the pid may belong to another process by now.
        if (status_) return {};
        if (::kill(pid_, SIGKILL) != 0) return std::unexpected(last_error());
        return {};
    }

    Result<int> wait() override {
        std::lock_guard lock(mutex_);
        if (status_) return *status_;
        int raw = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &raw, 0);
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            Error error = last_error();
            status_ = -1;
            return std::unexpected(error);
        }
        status_ = decode(raw);
        return *status_;
    }

private:
    static int decode(int raw) {
        if (WIFEXITED(raw)) return WEXITSTATUS(raw);
        if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
        return -1;
    }

    std::mutex mutex_;
    pid_t pid_;
    std::optional<int> status_;
};

struct FileActions {
    posix_spawn_file_actions_t actions{};
    bool ready = false;
    FileActions() { ready = posix_spawn_file_actions_init(&actions) == 0; }
    ~FileActions() {
        if (ready) posix_spawn_file_actions_destroy(&actions);
    }
};

struct Attributes {
    posix_spawnattr_t attr{};
    bool ready = false;
    Attributes() { ready = posix_spawnattr_init(&attr) == 0; }
    ~Attributes() {
        if (ready) posix_spawnattr_destroy(&attr);
    }
};

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

Error invalid(std::string message) { return Error{EINVAL, std::move(message)}; }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

Result<std::unique_ptr<Process>> spawn(const SpawnSpec& spec) {
    // A NUL would silently cut the value short at the C boundary: refuse it.
    if (has_nul(spec.program.native())) return std::unexpected(invalid("the program path holds a NUL character"));
    for (const auto& arg : spec.args)
        if (has_nul(arg)) return std::unexpected(invalid("an argument holds a NUL character"));
    std::set<std::string, std::less<>> replaced;
    for (const auto& [name, value] : spec.extra_env) {
        if (name.empty() || has_nul(name) || name.find('=') != std::string::npos)
            return std::unexpected(invalid("invalid environment variable name"));
        if (has_nul(value))
            return std::unexpected(invalid("the value of the environment variable " + name + " holds a NUL character"));
        replaced.insert(name);
    }

    // The parent's environment without the names given anew, then the new ones
    // in the order given.
    std::vector<std::string> env_text;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        const auto name = eq == std::string_view::npos ? entry : entry.substr(0, eq);
        if (replaced.find(name) != replaced.end()) continue;
        env_text.emplace_back(entry);
    }
    for (const auto& [name, value] : spec.extra_env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    envp.reserve(env_text.size() + 1);
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::string program = spec.program.native();
    std::vector<std::string> arg_text{program};
    arg_text.insert(arg_text.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& arg : arg_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    FileActions actions;
    Attributes attributes;
    if (!actions.ready || !attributes.ready) return std::unexpected(error_from(ENOMEM));

    Fd output;
    if (spec.output_file) {
        output.fd = ::open(spec.output_file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        // The child's output is worth less than the child: it goes to the null
        // device when its file cannot be opened.
        if (output.fd < 0) output.fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (output.fd >= 0) {
            // dup2 in the child clears close-on-exec on the two copies only.
            posix_spawn_file_actions_adddup2(&actions.actions, output.fd, STDOUT_FILENO);
            posix_spawn_file_actions_adddup2(&actions.actions, output.fd, STDERR_FILENO);
        }
    }
    // Everything beyond the three standard streams stays with the parent, also
    // descriptors that some library opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions.actions, STDERR_FILENO + 1);

    // The child starts with default signal dispositions and nothing blocked,
    // whatever the parent's threads have set up.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes.attr, &none);
    posix_spawnattr_setsigdefault(&attributes.attr, &all);
    posix_spawnattr_setflags(&attributes.attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions.actions, &attributes.attr, argv.data(), envp.data());
    if (rc != 0) return std::unexpected(error_from(rc));
    return std::unique_ptr<Process>(std::make_unique<PosixProcess>(pid));
}

}  // namespace os
