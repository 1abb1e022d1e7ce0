// Identity sources a test scripts: each query answers what the test set (none:
// the tool cannot be started), counts how often it was asked and notes the
// order of the queries ("reg", "powershell").
#pragma once

#include "platform/os_identity.hpp"

#include <optional>
#include <string>
#include <vector>

namespace testhost {

class TestIdentitySources final : public os::IdentitySources {
public:
    std::optional<std::string> machine_guid_output() override {
        ++guid_queries;
        asked.push_back("reg");
        return guid_output;
    }
    std::optional<std::string> hardware_output() override {
        ++hardware_queries;
        asked.push_back("powershell");
        return hardware;
    }
    std::optional<std::string> kernel_host_name() override { return host_name; }

    std::optional<std::string> guid_output;
    std::optional<std::string> hardware;
    std::optional<std::string> host_name;
    int guid_queries = 0;
    int hardware_queries = 0;
    std::vector<std::string> asked;
};

}  // namespace testhost
