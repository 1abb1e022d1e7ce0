// Under wine: the identity queries run as the shell runs them (the real
// `reg.exe` that wine ships, a stand-in `powershell`), and the registry values
// that start at log-on and the deep-link scheme write.
#include "identity_windows.hpp"
#include "platform/os.hpp"
#include "platform/os_identity.hpp"
#include "registry_windows.hpp"
#include "win_text.hpp"
#include "src/dinh_danh_may.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <map>
#include <regex>

namespace {

namespace fs = std::filesystem;
using host::windows_host::read_user_string;

std::optional<std::wstring> machine_guid_in_registry() {
    wchar_t value[128];
    DWORD bytes = sizeof value;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                       RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, value, &bytes) != ERROR_SUCCESS)
        return std::nullopt;
    return std::wstring(value);
}

TEST(WindowsIdentity, MachineGuidFromTheRealRegTool) {
    auto& sources = os::system_identity_sources();
    const auto output = sources.machine_guid_output();
    ASSERT_TRUE(output);
    EXPECT_NE(output->find("MachineGuid"), std::string::npos) << *output;
    EXPECT_NE(output->find("REG_SZ"), std::string::npos) << *output;
    const auto in_registry = machine_guid_in_registry();
    ASSERT_TRUE(in_registry);
    // The shell's own parsing of the tool's lines finds the registry's value.
    os::MapEnvironment env;
    env.set("COMPUTERNAME", "MAY");
    EXPECT_EQ(dau_may(env, sources), os::win::narrow(*in_registry));
}

TEST(WindowsIdentity, HardwareQueryAsTheShellRunsIt) {
    auto& sources = os::system_identity_sources();
    const auto output = sources.hardware_output();
    ASSERT_TRUE(output);
    const auto lines = tach_dong_dau_ra(*output);
    ASSERT_EQ(lines.size(), 3u) << *output;
    EXPECT_EQ(lines[0], "ARGS-EOF-NOCONSOLE");
    EXPECT_EQ(lines[1], "4C4C4544-0042-3510-8050-B4C04F564433");
    EXPECT_EQ(lines[2], "AA:BB:CC:DD:EE:FF");
    os::MapEnvironment env;
    env.set("COMPUTERNAME", "MAY");
    const auto parts = dau_may_thanh_phan(env, sources);
    EXPECT_EQ(parts.at("o_dia"), "ARGS-EOF-NOCONSOLE");
    EXPECT_EQ(parts.at("bo_mach"), "4C4C4544-0042-3510-8050-B4C04F564433");
    EXPECT_EQ(parts.at("mac"), "AA:BB:CC:DD:EE:FF");
}

// The computer name over the system's own sources: the environment alone, so
// without COMPUTERNAME and HOSTNAME the answer is "may-khong-ten" although the
// system has a name of its own.
TEST(WindowsIdentity, ComputerNameFromTheEnvironmentAlone) {
    struct Case {
        const char* name;
        std::map<std::string, std::string, std::less<>> variables;
        std::string expected;
    };
    const Case cases[] = {
        {"computername", {{"COMPUTERNAME", "MAY-01"}, {"HOSTNAME", "h"}}, "MAY-01"},
        {"empty_computername", {{"COMPUTERNAME", ""}, {"HOSTNAME", "h"}}, ""},
        {"hostname_without_computername", {{"HOSTNAME", "h.example"}}, "h.example"},
        {"invalid_computername_then_hostname", {{"COMPUTERNAME", "M\xff"}, {"HOSTNAME", "h"}}, "h"},
        {"neither", {}, "may-khong-ten"},
        {"neither_valid", {{"COMPUTERNAME", "\xC3"}, {"HOSTNAME", "\xff"}}, "may-khong-ten"},
    };
    auto& sources = os::system_identity_sources();
    EXPECT_EQ(sources.kernel_host_name(), std::nullopt);
    for (const auto& c : cases) EXPECT_EQ(ten_may(os::MapEnvironment(c.variables), sources), c.expected) << c.name;
}

TEST(WindowsIdentity, AToolThatDoesNotEndCountsAsNotStarted) {
    const os::ToolCommand sleeper{"child_probe", {"sleep"}};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(os::win::run_tool(sleeper, std::chrono::milliseconds(300), 1024), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(os::win::run_tool({"no-such-tool-here", {}}, std::chrono::milliseconds(300), 1024), std::nullopt);
    // Output past the cap is read and dropped, not kept.
    const auto capped = os::win::run_tool({"child_probe", {"out", std::string(5000, 'x')}},
                                          std::chrono::milliseconds(20000), 100);
    ASSERT_TRUE(capped);
    EXPECT_EQ(*capped, std::string(100, 'x'));
}

TEST(WindowsRegistry, RunValueWrittenAndRemoved) {
    const fs::path program = L"C:\\Program Files\\Mirovanta\\mirovanta.exe";
    host::windows_host::RunKeyAutostart autostart(L"Mirovanta", program, {"--tu-khoi-dong"});
    ASSERT_TRUE(autostart.disable());
    EXPECT_FALSE(autostart.is_enabled().value_or(true));
    ASSERT_TRUE(autostart.enable());
    EXPECT_TRUE(autostart.is_enabled().value_or(false));
    EXPECT_EQ(read_user_string(host::windows_host::kRunKey, L"Mirovanta"),
              L"\"C:\\Program Files\\Mirovanta\\mirovanta.exe\" --tu-khoi-dong");
    ASSERT_TRUE(autostart.enable());  // again: the same value
    ASSERT_TRUE(autostart.disable());
    EXPECT_EQ(read_user_string(host::windows_host::kRunKey, L"Mirovanta"), std::nullopt);
    EXPECT_TRUE(autostart.disable());  // absent already
}

TEST(WindowsRegistry, SchemeClassWrittenAndRemoved) {
    // Wine does not merge HKCU\Software\Classes into HKEY_CLASSES_ROOT, so the
    // values written are checked, not the system's lookup of the scheme.
    const fs::path program = L"C:\\Users\\u\\AppData\\Local\\Mirovanta\\mirovanta.exe";
    ASSERT_TRUE(host::windows_host::register_url_scheme("mirovanta", program));
    EXPECT_EQ(read_user_string(L"Software\\Classes\\mirovanta", L""), L"URL:mirovanta");
    EXPECT_EQ(read_user_string(L"Software\\Classes\\mirovanta", L"URL Protocol"), L"");
    EXPECT_EQ(read_user_string(L"Software\\Classes\\mirovanta\\shell\\open\\command", L""),
              L"\"" + program.native() + L"\" \"%1\"");
    ASSERT_TRUE(host::windows_host::unregister_url_scheme("mirovanta"));
    EXPECT_EQ(read_user_string(L"Software\\Classes\\mirovanta", L""), std::nullopt);
    EXPECT_EQ(read_user_string(L"Software\\Classes\\mirovanta\\shell\\open\\command", L""), std::nullopt);
    EXPECT_FALSE(host::windows_host::register_url_scheme("..\\Run", program));
    EXPECT_FALSE(host::windows_host::register_url_scheme("", program));
}

}  // namespace
