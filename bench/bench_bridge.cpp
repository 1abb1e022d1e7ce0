// A command's round trip through the real page bridge (page -> shell -> page,
// the web-process extension, document and grant checks included) against a bare WebKitGTK
// script-message reply, measured in the same run on the same page bytes.
//
//   tests/e2e/with_xvfb.sh 1280x1024 build/test/bench/bench_bridge [calls]
#include "bench_view.hpp"
#include "linux_platform.hpp"

#include "ngu_canh/cau_hinh_host.hpp"
#include "ngu_canh/ngu_canh.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using bench::median;
using bench::pump_until;

// Runs `body` (an async function body returning a number) and gives the number.
std::optional<double> run(WebKitWebView* view, const std::string& body) {
    auto json = bench::run(view, body);
    if (!json) return std::nullopt;
    return std::atof(json->c_str());
}

std::string timed_loop(const std::string& call, int calls) {
    return "const n = " + std::to_string(calls) + "; for (let i = 0; i < 50; i++) await " + call +
           "; const t = performance.now(); for (let i = 0; i < n; i++) await " + call +
           "; return (performance.now() - t) * 1000 / n;";
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::max(100, std::atoi(argv[1])) : 2000;
    std::vector<std::string> args_store{"bench_bridge"};
    std::vector<char*> args{args_store[0].data()};
    auto platform = host::linux_host::make_platform(1, args.data());
    host::HostSetup setup;
    auto context = std::make_shared<const NguCanhApp>(lap_ngu_canh(mo_ta_bang_trang()));
    setup.context = std::make_shared<const host::AppConfig>(cau_hinh_host(context));
    setup.command_handler = [](host::App&, const host::Invocation&) -> host::CommandResult { return host::Json("x"); };
    auto runtime = platform->build(std::move(setup));
    if (!runtime) {
        std::fprintf(stderr, "build: %s\n", (runtime.error()).c_str());
        return 1;
    }
    host::App& app = (*runtime)->app();
    auto* bridged = bench::open_main_window(app, "bridge");
    if (!bridged) return 1;

    // The baseline: a web view whose handler replies at once, nothing else.
    auto* manager = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bare", nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::bare",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer) -> gboolean {
                         JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), "\"x\"");
                         webkit_script_message_reply_return_value(reply, value);
                         g_object_unref(value);
                         return TRUE;
                     }),
                     nullptr);
    auto* bare = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(manager));
    GtkWidget* bare_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(bare_window), GTK_WIDGET(bare));
    gtk_widget_show_all(bare_window);
    const auto page = context->pages->lay("/index.html");
    webkit_web_view_load_html(bare, page->c_str(), "vo://localhost/index.html");

    if (!pump_until([&] { return !webkit_web_view_is_loading(bridged) && !webkit_web_view_is_loading(bare); })) return 1;

    std::vector<double> through_bridge, baseline;
    for (int round = 0; round < 5; ++round) {
        auto b = run(bridged, timed_loop("window.__VO__.invoke('tin_vo', {})", calls));
        auto w = run(bare, timed_loop("window.webkit.messageHandlers.bare.postMessage('{\"cmd\":\"tin_vo\"}')", calls));
        if (!b || !w) return 1;
        through_bridge.push_back(*b);
        baseline.push_back(*w);
    }
    const double mb = median(through_bridge), mw = median(baseline);
    std::printf("calls per round: %d, rounds: 5 (medians)\n", calls);
    std::printf("bare script-message reply: %8.1f us per round trip\n", mw);
    std::printf("command through the bridge: %8.1f us per round trip\n", mb);
    std::printf("ratio bridge / bare: %.3f (target 1.2 or less)\n", mb / mw);
    std::fflush(stdout);
    std::_Exit(0);
}
