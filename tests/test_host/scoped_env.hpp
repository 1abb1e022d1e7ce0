// This process's environment changed for one scope, on either system: the
// variable is set (or removed, for none) and its earlier state comes back when
// the scope ends. Tests only: the shell itself never changes its environment.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace testhost {

// The variable as the process has it now (an empty value is not a missing one).
std::optional<std::string> process_env(const std::string& name);
// Sets (value) or removes (none) the variable, now and for good.
void set_process_env(const std::string& name, const std::optional<std::string>& value);

class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
    ~ScopedEnv() { restore(); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // Changes one more variable; the first change of each name is the one kept
    // for the restore.
    void set(const std::string& name, const std::optional<std::string>& value);
    // Puts every changed variable back as it was, latest first.
    void restore();

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> earlier_;
};

// The per-user data bases of both systems in this process's environment, as
// data_environment() names them in a map: XDG_DATA_HOME/APPDATA for `roaming`
// and XDG_STATE_HOME/LOCALAPPDATA for `local` (none removes them).
void set_data_folders(ScopedEnv& scope, const std::optional<std::string>& roaming,
                      const std::optional<std::string>& local);

}  // namespace testhost
