// The one place that knows which WebKitGTK release we compile against. Every
// other file calls these shims and never tests the version itself.
//
// Debian 12 started on WebKitGTK 2.40 and now ships 2.50; the pre-2.40 branches
// keep older distributions building. Remove them once 2.40 is the floor
// everywhere we build.
#pragma once

#include "glib_ptr.hpp"

#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace webkit_compat {

// Runs `script` in the web view's main world; its value and errors are ignored.
inline void evaluate_script(WebKitWebView* view, const std::string& script) {
#if WEBKIT_CHECK_VERSION(2, 40, 0)
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
#else
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    webkit_web_view_run_javascript(view, script.c_str(), nullptr, nullptr, nullptr);
    G_GNUC_END_IGNORE_DEPRECATIONS
#endif
}

// The answer of an asynchronous script: its value as JSON text, or an error.
struct ScriptAnswer {
    std::optional<std::string> json;
    std::string error;
};
using ScriptCallback = std::function<void(ScriptAnswer)>;

// Calls `body` as the body of an async function in the main world and hands
// the settled value (JSON text) to `done` on the main thread. A promise that
// the body returns is awaited.
inline void call_async_function(WebKitWebView* view, const std::string& body, ScriptCallback done) {
    auto* boxed = new ScriptCallback(std::move(done));
    auto finish = [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<ScriptCallback> callback(static_cast<ScriptCallback*>(data));
        GError* raw_error = nullptr;
        ScriptAnswer answer;
#if WEBKIT_CHECK_VERSION(2, 40, 0)
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &raw_error);
        if (value) {
            answer.json = glib::take_string(jsc_value_to_json(value, 0));
            g_object_unref(value);
        }
#else
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        WebKitJavascriptResult* js =
            webkit_web_view_run_javascript_finish(WEBKIT_WEB_VIEW(source), result, &raw_error);
        if (js) {
            answer.json = glib::take_string(jsc_value_to_json(webkit_javascript_result_get_js_value(js), 0));
            webkit_javascript_result_unref(js);
        }
        G_GNUC_END_IGNORE_DEPRECATIONS
#endif
        glib::ErrorPtr error(raw_error);
        if (error) answer.error = glib::error_text(error.get());
        glib::guarded_void("script answer", [&] { (*callback)(std::move(answer)); });
    };
#if WEBKIT_CHECK_VERSION(2, 40, 0)
    webkit_web_view_call_async_javascript_function(view, body.c_str(), static_cast<gssize>(body.size()), nullptr,
                                                   nullptr, nullptr, nullptr, finish, boxed);
#else
    // Without the async-function call, a body that returns a promise gives the
    // promise itself; callers that await must poll.
    const std::string wrapped = "(function(){" + body + "})()";
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    webkit_web_view_run_javascript(view, wrapped.c_str(), nullptr, finish, boxed);
    G_GNUC_END_IGNORE_DEPRECATIONS
#endif
}

// A download's destination: a local path since 2.40, a file URI before.
inline void set_download_destination(WebKitDownload* download, const std::filesystem::path& path) {
#if WEBKIT_CHECK_VERSION(2, 40, 0)
    webkit_download_set_destination(download, path.c_str());
#else
    glib::CharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    if (uri) webkit_download_set_destination(download, uri.get());
#endif
}

inline std::optional<std::filesystem::path> download_destination(WebKitDownload* download) {
    const gchar* destination = webkit_download_get_destination(download);
    if (!destination || !*destination) return std::nullopt;
#if WEBKIT_CHECK_VERSION(2, 40, 0)
    return std::filesystem::path(destination);
#else
    glib::CharPtr path(g_filename_from_uri(destination, nullptr, nullptr));
    if (!path) return std::nullopt;
    return std::filesystem::path(path.get());
#endif
}

// Whether a response is the main frame's document.
inline bool is_main_frame_main_resource(WebKitWebView* view, WebKitResponsePolicyDecision* decision) {
#if WEBKIT_CHECK_VERSION(2, 40, 0)
    (void)view;
    return webkit_response_policy_decision_is_main_frame_main_resource(decision) != FALSE;
#else
    // Before 2.40 the best guess: the response is for the address the view loads.
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(decision);
    const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    const gchar* current = webkit_web_view_get_uri(view);
    return uri && current && g_strcmp0(uri, current) == 0;
#endif
}

}  // namespace webkit_compat
