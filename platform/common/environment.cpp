// The portable part of the environment: a map-held environment, the same on
// every system.
#include "platform/os.hpp"

namespace os {

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

}  // namespace os
