/*
 * Starts a dbus-daemon child that prints its address on a pipe, reads that address up to the first
 * newline and stores it in the variable the caller names. The destructor stops the daemon with
 * SIGTERM and reaps it.
 */
#include "test_host/private_dbus.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testhost {

PrivateDbus::PrivateDbus(const char* address_variable) {
    int out[2];
    // If the pipe cannot be made, pid_ stays 0 and address_ stays empty, so the destructor kills
    // nothing.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The daemon prints its address on the pipe; dup2 clears close-on-exec on
    // the copy it keeps.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"),
                    const_cast<char*>("--nofork"), const_cast<char*>("--print-address=1"), nullptr};
    pid_t pid = 0;
    // The parent's write end is closed right after spawning, so the read below sees end of file if
    // the daemon exits without printing.
    const int spawned = ::posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return;
    }
    pid_ = pid;
    std::string line;
    char c;
    // Reads one byte at a time so nothing past the newline is consumed. An interrupted read is
    // retried, and end of file or an error ends the line.
    for (;;) {
        const ssize_t n = ::read(out[0], &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1 || c == '\n') break;
        line.push_back(c);
    }
    ::close(out[0]);
    address_ = line;
    ::setenv(address_variable, address_.c_str(), 1);
}

PrivateDbus::~PrivateDbus() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        // Retries only when a signal interrupts the wait, so the daemon is always reaped.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace testhost
