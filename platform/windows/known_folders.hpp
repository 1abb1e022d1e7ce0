// The user's known folders as the system gives them (Shell known-folder API).
#pragma once

#include "platform/os.hpp"

namespace os::win {

enum class KnownFolder { roaming_app_data, local_app_data, downloads };

// The folder's path; an error when the system has none for this user.
Result<fs::path> known_folder(KnownFolder which);

// The running executable's own path (GetModuleFileNameW, long paths too).
Result<fs::path> executable_path();

}  // namespace os::win
