// The test host's opener: records every address the shell hands to the system's
// default handler, in order, and can be told to fail.
#pragma once

#include "platform/opener.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace testhost {

class TestOpener final : public host::Opener {
public:
    host::Status open_url(const std::string& url) override {
        std::lock_guard lock(mutex_);
        opened_.push_back(url);
        if (fail_) return std::unexpected(std::string("no handler for this address"));
        return {};
    }

    // Every address handed over, refused ones too.
    std::vector<std::string> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        opened_.clear();
    }
    void set_fail(bool fail) { fail_ = fail; }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
    std::atomic<bool> fail_{false};
};

}  // namespace testhost
