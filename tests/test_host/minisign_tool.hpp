// Outside tools for tests and benchmarks: a program run with its input and
// output silenced, and the minisign tool making throwaway keys and signatures,
// so update packages are signed by the real tool, never by the code under test.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testhost {

// Starts `args[0]` (looked up on PATH) with standard input and output on
// /dev/null; its standard error is the caller's. -1 when it cannot start.
pid_t start_tool(std::vector<std::string> args);

// Starts it and waits for it: its exit code; -1 when it could not start or did
// not exit by itself.
int run_tool(std::vector<std::string> args);

// A key pair without a password (`minisign -G -W`), replacing the files
// given. Whether the tool succeeded.
bool minisign_key_pair(const std::filesystem::path& public_file, const std::filesystem::path& secret_file);

// The signature file of `message` under `secret_file`: prehashed, or the
// legacy form with `legacy`; with `trusted_comment` when it is not empty (the
// tool's own comment otherwise). Whether the tool succeeded.
bool minisign_sign(const std::filesystem::path& secret_file, const std::filesystem::path& message,
                   const std::filesystem::path& signature, bool legacy, const std::string& trusted_comment = {});

}  // namespace testhost
