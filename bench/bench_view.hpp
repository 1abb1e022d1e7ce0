// What the benchmarks that drive the real host's view share: the loop pumped
// until something is done, a script run in the page, window main opened on the
// local start page, and the median of a round's figures.
#pragma once

#include "linux_host.hpp"
#include "webkit_compat.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bench {

// Blocks in the loop rather than sleeping, so no wait of ours adds to what is
// timed; the tick only lets the deadline be seen.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::seconds timeout = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const guint tick = g_timeout_add(20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = true;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ok = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    return ok;
}

// Runs `body` as an async function in the page; its result as JSON text.
inline std::optional<std::string> run(WebKitWebView* view, const std::string& body) {
    std::optional<webkit_compat::ScriptAnswer> answer;
    webkit_compat::call_async_function(view, body, [&](webkit_compat::ScriptAnswer a) { answer = std::move(a); });
    if (!pump_until([&] { return answer.has_value(); })) return std::nullopt;
    if (!answer->json) {
        std::fprintf(stderr, "script failed: %s\n", answer->error.c_str());
        return std::nullopt;
    }
    return answer->json;
}

// Window main on the local start page, once it has loaded.
inline WebKitWebView* open_main_window(host::App& app, const char* title) {
    host::WindowSpec spec;
    spec.label = "main";
    spec.page = "index.html";
    spec.title = title;
    spec.width = 400;
    spec.height = 300;
    auto window = app.create_window(spec);
    if (!window) {
        std::fprintf(stderr, "window: %s\n", window.error().c_str());
        return nullptr;
    }
    auto* view = dynamic_cast<host::linux_host::LinuxWindow&>(**window).web_view();
    if (!pump_until([&] { return !webkit_web_view_is_loading(view); })) return nullptr;
    return view;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace bench
