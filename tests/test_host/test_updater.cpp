/*
 * Stands in for the platform's updater facility, so a test can script each step of a self-update
 * and read back what was asked. build() hands out updaters that keep a reference to this facility
 * and forward check, download and install to its run_ methods, so the facility must outlive them.
 * Each step notes itself in calls_ and copies its script under mutex_, then answers without the
 * lock. Only a held download takes the lock again, waiting on held_changed_ until
 * release_download().
 */
#include "test_host/test_updater.hpp"

namespace testhost {

namespace {

// Keeps its own copy of the options, so each check sees the time-out and comparator this updater
// was built with, e.g. "check(600s)" from a 600 s build.
class TestUpdater final : public host::Updater {
public:
    TestUpdater(TestUpdaterFacility& facility, host::UpdaterOptions options)
        : facility_(facility), options_(std::move(options)) {}

    host::Result<std::optional<host::UpdateRelease>> check() override { return facility_.run_check(options_); }
    host::Result<host::UpdatePackage> download(const host::UpdateRelease& release,
                                               const host::DownloadProgress& progress) override {
        return facility_.run_download(release, progress);
    }
    host::Status install(host::UpdatePackage package) override { return facility_.run_install(std::move(package)); }

private:
    TestUpdaterFacility& facility_;
    host::UpdaterOptions options_;
};

// Formats a duration for the journal: 15 s gives "15s".
std::string seconds_text(std::chrono::seconds s) { return std::to_string(s.count()) + "s"; }

}  // namespace

void TestUpdaterFacility::note(std::string entry) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(entry));
}

void TestUpdaterFacility::set_running_version(std::string version) {
    std::lock_guard lock(mutex_);
    running_version_ = std::move(version);
}

void TestUpdaterFacility::script_checks(std::vector<Check> checks) {
    std::lock_guard lock(mutex_);
    checks_.assign(checks.begin(), checks.end());
}

// Keyed by the second count, so failing 600 s leaves 15 s builds working.
void TestUpdaterFacility::fail_build(std::chrono::seconds timeout) {
    std::lock_guard lock(mutex_);
    failing_builds_.insert(timeout.count());
}

void TestUpdaterFacility::script_download(Download download) {
    std::lock_guard lock(mutex_);
    download_ = std::move(download);
}

void TestUpdaterFacility::script_install(Install install) {
    std::lock_guard lock(mutex_);
    install_ = install;
}

void TestUpdaterFacility::on_install(std::function<void()> observer) {
    std::lock_guard lock(mutex_);
    on_install_ = std::move(observer);
}

std::vector<std::string> TestUpdaterFacility::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

bool TestUpdaterFacility::download_held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

void TestUpdaterFacility::release_download() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    // Notified after the lock is dropped. released_ is never cleared, so any hold after this one
    // passes at once.
    held_changed_.notify_all();
}

host::Result<std::unique_ptr<host::Updater>> TestUpdaterFacility::build(const host::UpdaterOptions& options) {
    // Noted before the scripted failure, so a failed build still shows in calls().
    note("build(" + seconds_text(options.timeout) + ")");
    {
        std::lock_guard lock(mutex_);
        if (failing_builds_.count(options.timeout.count()))
            return std::unexpected("scripted build failure at " + seconds_text(options.timeout));
    }
    if (!options.is_update) return std::unexpected(std::string("no version comparator"));
    return std::make_unique<TestUpdater>(*this, options);
}

host::Result<std::optional<host::UpdateRelease>> TestUpdaterFacility::run_check(const host::UpdaterOptions& options) {
    note("check(" + seconds_text(options.timeout) + ")");
    // A default Check is nothing, so once the script is used up every check finds nothing.
    Check answer;
    std::string running;
    {
        std::lock_guard lock(mutex_);
        if (!checks_.empty()) {
            answer = checks_.front();
            checks_.pop_front();
        }
        running = running_version_;
    }
    switch (answer.kind) {
    case Check::Kind::fail: return std::unexpected(std::string("scripted check failure"));
    case Check::Kind::nothing: return std::optional<host::UpdateRelease>();
    case Check::Kind::offer: break;
    }
    host::UpdateRelease release{answer.version, "https://example.invalid/goi-" + answer.version, "chu-ky"};
    // Like the real facility: the comparator alone decides.
    if (!options.is_update(running, release)) return std::optional<host::UpdateRelease>();
    return std::optional<host::UpdateRelease>(std::move(release));
}

host::Result<host::UpdatePackage> TestUpdaterFacility::run_download(const host::UpdateRelease& release,
                                                                    const host::DownloadProgress& progress) {
    note("download(" + release.version + ")");
    Download script;
    {
        std::lock_guard lock(mutex_);
        // Copied so the pieces run without the lock, which the hold takes again.
        script = download_;
    }
    std::string bytes;
    for (std::size_t i = 0; i < script.pieces.size(); ++i) {
        // The hold comes before piece i: hold_after 1 reports the first piece, then waits. A value
        // at or past the piece count never holds.
        if (script.hold_after && *script.hold_after == i) {
            std::unique_lock lock(mutex_);
            held_ = true;
            held_changed_.wait(lock, [this] { return released_; });
            held_ = false;
        }
        // Each call gets that piece's size, not a running total, and the package grows by that
        // many 'x' bytes.
        progress(script.pieces[i], script.stated_size);
        bytes.append(script.pieces[i], 'x');
    }
    // The error is returned only after every piece was reported.
    if (script.error) return std::unexpected(*script.error);
    return host::UpdatePackage{release, std::move(bytes)};
}

host::Status TestUpdaterFacility::run_install(host::UpdatePackage package) {
    note("install(" + package.release.version + ")");
    Install how;
    std::function<void()> observer;
    {
        std::lock_guard lock(mutex_);
        how = install_;
        observer = on_install_;
    }
    // Called outside the lock, so the observer may use this facility.
    if (observer) observer();
    switch (how) {
    case Install::fails: return std::unexpected(std::string("scripted: the installer cannot start"));
    case Install::returns_success: return {};
    case Install::ends_process: throw ProcessEnded{0};
    }
    return {};
}

}  // namespace testhost
