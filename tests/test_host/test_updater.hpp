// The test host's updater facility: a scriptable double of host::UpdaterFacility.
// Each check, download and install answers from the test's script; every call
// is recorded with the options the updater was built with.
#pragma once

#include "platform/updater.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace testhost {

// Thrown by an install scripted to end the process: it stands for the real
// facility's exit with `code` (the install step never returns). The test runs
// the flow on a thread of its own and catches it there.
struct ProcessEnded {
    int code = 0;
};

class TestUpdaterFacility final : public host::UpdaterFacility {
public:
    // What one check meets at the endpoint.
    struct Check {
        enum class Kind { offer, nothing, fail };
        Kind kind = Kind::nothing;
        std::string version;  // offer: the offered version
        static Check offer(std::string v) { return {Kind::offer, std::move(v)}; }
        static Check nothing() { return {Kind::nothing, {}}; }
        static Check fail() { return {Kind::fail, {}}; }
    };

    // One download: the pieces reported in order with the stated size, then
    // the outcome (an error text fails it, after the pieces).
    struct Download {
        std::vector<std::uint64_t> pieces;
        std::optional<std::uint64_t> stated_size;
        std::optional<std::string> error;
        // Holds the download after this many pieces until release_download().
        std::optional<std::size_t> hold_after;
    };

    enum class Install { fails, returns_success, ends_process };

    // ------------------------------------------------------------ script
    void set_running_version(std::string version);
    // Answers of the checks in order; once used up, every check meets nothing.
    void script_checks(std::vector<Check> checks);
    // Building an updater with this time-out fails.
    void fail_build(std::chrono::seconds timeout);
    void script_download(Download download);
    void script_install(Install install);
    // Run on the calling (updater) thread when install() is called, before it answers.
    void on_install(std::function<void()> observer);

    // ------------------------------------------------------------ record
    // "build(15s)", "check(15s)", "download(1.2.3)", "install(1.2.3)", in order.
    std::vector<std::string> calls() const;
    // Whether a download is held, waiting for release_download().
    bool download_held() const;
    void release_download();

    // host::UpdaterFacility
    host::Result<std::unique_ptr<host::Updater>> build(const host::UpdaterOptions& options) override;

    // Used by the updaters it builds.
    host::Result<std::optional<host::UpdateRelease>> run_check(const host::UpdaterOptions& options);
    host::Result<host::UpdatePackage> run_download(const host::UpdateRelease& release,
                                                   const host::DownloadProgress& progress);
    host::Status run_install(host::UpdatePackage package);

private:
    void note(std::string entry);

    mutable std::mutex mutex_;
    std::condition_variable held_changed_;
    std::string running_version_;
    std::deque<Check> checks_;
    std::set<std::chrono::seconds::rep> failing_builds_;
    Download download_;
    Install install_ = Install::fails;
    std::function<void()> on_install_;
    std::vector<std::string> calls_;
    bool held_ = false;
    bool released_ = false;
};

}  // namespace testhost
