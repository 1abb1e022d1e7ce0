// Machine identity: the computer name over the environment, the machine GUID
// and the hardware identifiers parsed from what the Windows tools print
// (fixtures of their real output), and the commands through the handler.
#include "src/dinh_danh_may.hpp"

#include "platform/os_identity.hpp"
#include "src/lenh.hpp"
#include "test_host/scoped_env.hpp"
#include "test_host/test_host.hpp"
#include "test_host/test_identity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


namespace {

using host::Json;
using testhost::TestIdentitySources;

// Real `reg query HKLM\SOFTWARE\Microsoft\Cryptography /v MachineGuid` output.
const std::string kRegThat =
    "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n"
    "    MachineGuid    REG_SZ    4c4c4544-0044-3510-8052-b4c04f4e4b32\r\n\r\n";

// Wraps a map of variables as the environment the identity functions read, so no case depends on
// the process's real variables.
os::MapEnvironment moi_truong(std::map<std::string, std::string, std::less<>> bien) { return os::MapEnvironment(std::move(bien)); }

// ------------------------------------------------------------------ the line rule

TEST(TachDong, LinesOfAToolsOutput) {
    // tach_dong_dau_ra splits on line feeds and drops one carriage return directly before each
    // line feed. A final line feed adds no empty last line, and each ill-formed UTF-8 sequence
    // becomes one replacement character. Empty input gives no lines, while a lone "\n" gives one
    // empty line.
    struct Ca {
        std::string dau_ra;
        std::vector<std::string> dong;
    };
    const std::vector<Ca> ca{
        {"", {}},
        {"\n", {""}},
        {"a", {"a"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\n\nb\n", {"a", "", "b"}},
        {"a\r", {"a\r"}},             // a carriage return not before a line feed stays
        {"a\r\r\n", {"a\r"}},         // only the one just before the line feed goes
        {"x\xffy\n", {"x\xEF\xBF\xBDy"}},
        // A cut three-byte sequence is one ill-formed sequence, one U+FFFD.
        {"\xE2\x82\n\xC3\n", {"\xEF\xBF\xBD", "\xEF\xBF\xBD"}},
        {"\xED\xA0\x80", {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},  // a surrogate: three bytes, none can begin one
        {"ti\xE1\xBA\xBFng\n", {"ti\xE1\xBA\xBFng"}},
    };
    // PrintToString shows the raw bytes of the input on failure, since not every input is valid
    // text.
    for (const auto& c : ca) EXPECT_EQ(tach_dong_dau_ra(c.dau_ra), c.dong) << ::testing::PrintToString(c.dau_ra);
}

// ------------------------------------------------------------------ ten_may

TEST(TenMay, OverTheEnvironment) {
    // ten_may takes COMPUTERNAME whenever it is valid UTF-8, even when empty. Otherwise it takes a
    // valid HOSTNAME. Otherwise it takes the kernel's host name when that is present, non-empty
    // and valid. Otherwise it returns "may-khong-ten". An empty COMPUTERNAME counts as an answer,
    // but an empty kernel name does not.
    struct Ca {
        const char* ten;
        std::map<std::string, std::string, std::less<>> bien;
        std::optional<std::string> nhan;  // the kernel's host name
        std::string mong_doi;
    };
    const std::vector<Ca> ca{
        {"computername_first", {{"COMPUTERNAME", "MAY-01"}, {"HOSTNAME", "h"}}, "k", "MAY-01"},
        {"empty_computername_is_a_value", {{"COMPUTERNAME", ""}, {"HOSTNAME", "h"}}, "k", ""},
        {"only_hostname", {{"HOSTNAME", "h.example"}}, "k", "h.example"},
        {"invalid_computername_skipped", {{"COMPUTERNAME", "M\xff"}, {"HOSTNAME", "h"}}, "k", "h"},
        {"non_ascii_kept", {{"COMPUTERNAME", "M\xC3\x81Y"}}, "k", "M\xC3\x81Y"},
        {"neither_the_kernel_name", {}, "may-nhan", "may-nhan"},
        {"invalid_hostname_then_kernel", {{"HOSTNAME", "\xC3"}}, "may-nhan", "may-nhan"},
        {"neither_and_no_kernel_name", {}, std::nullopt, "may-khong-ten"},
        {"neither_and_empty_kernel_name", {}, "", "may-khong-ten"},
        {"neither_and_invalid_kernel_name", {}, "n\xff", "may-khong-ten"},
    };
    for (const auto& c : ca) {
        // Fresh sources for each row, so one row's host_name never carries into the next.
        TestIdentitySources nguon;
        nguon.host_name = c.nhan;
        EXPECT_EQ(ten_may(moi_truong(c.bien), nguon), c.mong_doi) << c.ten;
    }
}

// ------------------------------------------------------------------ dau_may

TEST(DauMay, OverRegistryOutput) {
    // dau_may looks for the first line containing "MachineGuid", matched case-sensitively anywhere
    // in the line, and takes its last word. Any Unicode white space separates words, and trailing
    // blanks and carriage returns are ignored. A line holding only the name yields the name
    // itself. With no such line, no output, or a reg that cannot start, it falls back to the
    // computer name.
    struct Ca {
        const char* ten;
        std::optional<std::string> dau_ra;  // none: reg cannot be started
        std::string mong_doi;
    };
    const std::vector<Ca> ca{
        {"real_output", kRegThat, "4c4c4544-0044-3510-8052-b4c04f4e4b32"},
        {"value_followed_by_blanks_and_cr", "    MachineGuid    REG_SZ    abc-1   \r\n", "abc-1"},
        {"lf_only_without_final_line_feed", "    MachineGuid    REG_SZ    abc-2", "abc-2"},
        // reg prints its error on the standard error stream only.
        {"no_such_value", "", "TEN-MAY"},
        {"no_line_with_machineguid", "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n\r\n", "TEN-MAY"},
        {"case_as_written", "    machineguid    REG_SZ    x\r\n", "TEN-MAY"},
        {"query_not_starting", std::nullopt, "TEN-MAY"},
        {"first_line_wins", "  MachineGuid REG_SZ one\r\n  MachineGuid REG_SZ two\r\n", "one"},
        {"anywhere_in_the_line", "xMachineGuidy\tREG_SZ\tthree\r\n", "three"},
        {"unicode_white_space", "MachineGuid\xE3\x80\x80REG_SZ\xC2\xA0" "four\xE2\x80\xA8\r\n", "four"},
        {"the_name_alone_is_its_own_last_word", "MachineGuid\r\n", "MachineGuid"},
        {"invalid_byte_kept_as_replacement", "MachineGuid REG_SZ 4c\xff" "4c\r\n", "4c\xEF\xBF\xBD" "4c"},
    };
    for (const auto& c : ca) {
        TestIdentitySources nguon;
        nguon.guid_output = c.dau_ra;
        // COMPUTERNAME is always "TEN-MAY" here, so the fallback is easy to tell from a read GUID.
        EXPECT_EQ(dau_may(moi_truong({{"COMPUTERNAME", "TEN-MAY"}}), nguon), c.mong_doi) << c.ten;
    }
}

// ------------------------------------------------------------------ dau_may_thanh_phan

TEST(ThemThanhPhan, TheFilter) {
    // them_thanh_phan trims leading and trailing white space, including Unicode white space. It
    // adds the key only when the trimmed value is non-empty, is not "0", and is not "NONE" or
    // "Default String" in any letter case. Inner blanks must match exactly, so "default  string"
    // with two blanks is kept, and so are "00" and other texts not in the list.
    struct Ca {
        std::string gia_tri;
        std::optional<std::string> giu;
    };
    const std::vector<Ca> ca{
        {"  WD-WCC4N1234567  ", "WD-WCC4N1234567"},
        {"\xC2\xA0\xE3\x80\x80X Y\t\r\n", "X Y"},
        {"", std::nullopt},
        {" \t ", std::nullopt},
        {"0", std::nullopt},
        {" 0 ", std::nullopt},
        {"00", "00"},
        {"NONE", std::nullopt},
        {"nOnE", std::nullopt},
        {"Default String", std::nullopt},
        {"DEFAULT STRING", std::nullopt},
        {"default  string", "default  string"},
        {"To Be Filled By O.E.M.", "To Be Filled By O.E.M."},
    };
    for (const auto& c : ca) {
        ThanhPhanMay tp;
        them_thanh_phan(tp, "k", c.gia_tri);
        if (c.giu) {
            // The map must hold exactly one entry: key "k" with the trimmed value.
            EXPECT_EQ(tp, (ThanhPhanMay{{"k", *c.giu}})) << c.gia_tri;
        } else {
            EXPECT_TRUE(tp.empty()) << c.gia_tri;
        }
    }
}

// dau_may_thanh_phan reads the hardware output by line position. Line one is o_dia, line two
// bo_mach and line three mac; later lines are ignored. Each line passes through the filter of
// them_thanh_phan. guid comes from dau_may and is left out whenever that result equals the
// computer name, even if reg printed it. The expected texts list the keys in alphabetical order.
TEST(DauMayThanhPhan, OverHardwareOutput) {
    struct Ca {
        const char* ten;
        std::optional<std::string> reg;
        std::optional<std::string> powershell;
        std::string mong_doi;  // the answer's JSON text
    };
    // The guid member expected whenever kRegThat is the registry output.
    const std::string guid = R"("guid":"4c4c4544-0044-3510-8052-b4c04f4e4b32")";
    const std::vector<Ca> ca{
        // Real PowerShell output: a SATA serial padded with blanks, CR LF lines.
        {"real_output", kRegThat, "      WD-WCC4N1234567\r\n4C4C4544-0044-3510-8052-B4C04F4E4B32\r\nD8:BB:C1:12:34:56\r\n",
         R"({"bo_mach":"4C4C4544-0044-3510-8052-B4C04F4E4B32",)" + guid + R"(,"mac":"D8:BB:C1:12:34:56","o_dia":"WD-WCC4N1234567"})"},
        {"two_lines", kRegThat, "S4EWNX0R123456    \r\n03000200-0400-0500-0006-000700080009\r\n",
         R"({"bo_mach":"03000200-0400-0500-0006-000700080009",)" + guid + R"(,"o_dia":"S4EWNX0R123456"})"},
        {"placeholders_left_out", kRegThat, "0\r\nNONE\r\nDefault String\r\n", "{" + guid + "}"},
        {"lines_by_position_a_blank_first", kRegThat, "\r\nUUID-1\r\nAA:BB:CC:DD:EE:FF   \r\n",
         R"({"bo_mach":"UUID-1",)" + guid + R"(,"mac":"AA:BB:CC:DD:EE:FF"})"},
        {"lines_after_the_third_ignored", kRegThat, "a\r\nb\r\nc\r\nd\r\n", R"({"bo_mach":"b",)" + guid + R"(,"mac":"c","o_dia":"a"})"},
        {"invalid_utf8", kRegThat, "S\xffN\r\n\r\n\r\n", "{" + guid + R"(,"o_dia":"S)" "\xEF\xBF\xBD" R"(N"})"},
        {"powershell_missing", kRegThat, std::nullopt, "{" + guid + "}"},
        {"empty_output", kRegThat, "", "{" + guid + "}"},
        // Without the machine GUID dau_may falls back to the computer name: no guid.
        {"guid_unreadable", std::nullopt, "s\r\nu\r\nm\r\n", R"({"bo_mach":"u","mac":"m","o_dia":"s"})"},
        {"guid_equal_to_the_computer_name", "MachineGuid REG_SZ TEN-MAY\r\n", "s\r\n", R"({"o_dia":"s"})"},
        {"nothing_at_all", std::nullopt, std::nullopt, "{}"},
    };
    // Fresh sources for each row, so the query counters and the asked list start empty.
    for (const auto& c : ca) {
        TestIdentitySources nguon;
        nguon.guid_output = c.reg;
        nguon.hardware = c.powershell;
        EXPECT_EQ(json_thanh_phan(dau_may_thanh_phan(moi_truong({{"COMPUTERNAME", "TEN-MAY"}}), nguon)).dump(), c.mong_doi)
            << c.ten;
        // reg, then PowerShell, each once.
        EXPECT_EQ(nguon.guid_queries, 1) << c.ten;
        // Both tools are asked once even when the registry output is missing or the hardware
        // output is empty.
        EXPECT_EQ(nguon.hardware_queries, 1) << c.ten;
        EXPECT_THAT(nguon.asked, ::testing::ElementsAre("reg", "powershell")) << c.ten;
    }
}

// ------------------------------------------------------------------ the Windows form

TEST(LenhWindows, TheToolsAndTheirArgumentsAsRun) {
    // These pin the exact program names and arguments used for the two queries.
    const auto& reg = os::windows_machine_guid_command();
    EXPECT_EQ(reg.program, "reg");
    EXPECT_THAT(reg.args, ::testing::ElementsAre("query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"));
    const auto& ps = os::windows_hardware_command();
    EXPECT_EQ(ps.program, "powershell");
    // Guards the indexing of args[3] and the three-element slice on the next lines.
    ASSERT_EQ(ps.args.size(), 4u);
    EXPECT_THAT(std::vector(ps.args.begin(), ps.args.begin() + 3), ::testing::ElementsAre("-NoProfile", "-NonInteractive", "-Command"));
    EXPECT_EQ(ps.args[3].size(), 301u);
    // The script prints the serial of disk index 0, the product UUID, and the MAC of the first
    // physical adapter that has one. That is the line order dau_may_thanh_phan reads.
    EXPECT_EQ(ps.args[3],
              "$ErrorActionPreference='SilentlyContinue'; (Get-CimInstance Win32_DiskDrive | Where-Object Index -eq 0).SerialNumber; "
              "(Get-CimInstance Win32_ComputerSystemProduct).UUID; (Get-CimInstance Win32_NetworkAdapter | Where-Object { "
              "$_.PhysicalAdapter -and $_.MACAddress } | Select-Object -First 1).MACAddress");
}

// ------------------------------------------------------------------ the commands

class LenhDinhDanh : public ::testing::Test {
protected:
    // Sets COMPUTERNAME and routes commands to xu_ly_lenh with no window or app event handlers. It
    // then registers the test sources as the app's IdentitySources, so the commands read them
    // rather than the machine.
    void SetUp() override {
        ten_may.set("COMPUTERNAME", "MAY-THU");
        app->set_handlers(nullptr, nullptr, xu_ly_lenh);
        app->manage<os::IdentitySources>(nguon);
    }

    // Turns both outcomes into text, the JSON answer or "error: " and the message, so each can be
    // compared as one string.
    std::string tra_loi(const std::string& ten, Json args = Json::object()) {
        auto r = app->invoke(ten, std::move(args));
        return r ? r->dump() : "error: " + r.error();
    }

    testhost::ScopedEnv ten_may;
    testhost::TempDir tmp;
    // tmp is declared before app, and members are initialised in declaration order, so tmp.path()
    // is ready when the app is made. The app then works inside the temporary directory checked at
    // the end.
    std::shared_ptr<testhost::TestApp> app = testhost::make_app(tmp.path());
    std::shared_ptr<TestIdentitySources> nguon = std::make_shared<TestIdentitySources>();
};

// With nothing readable, ten_may and dau_may answer with COMPUTERNAME and dau_may_thanh_phan gives
// an empty object. After the sources change, the same commands return the new values, so nothing
// is kept between calls.
TEST_F(LenhDinhDanh, AnswerAndAskAgainAtEveryCall) {
    EXPECT_EQ(tra_loi("ten_may"), R"("MAY-THU")");
    EXPECT_EQ(tra_loi("dau_may"), R"("MAY-THU")");
    EXPECT_EQ(tra_loi("dau_may_thanh_phan"), "{}");
    nguon->guid_output = kRegThat;
    nguon->hardware = "SER\r\n\r\nAA:BB\r\n";
    // Arguments the commands do not take are ignored.
    EXPECT_EQ(tra_loi("dau_may", {{"x", 1}}), R"("4c4c4544-0044-3510-8052-b4c04f4e4b32")");
    // The hardware output's second line is blank, so bo_mach is absent.
    EXPECT_EQ(tra_loi("dau_may_thanh_phan"), R"({"guid":"4c4c4544-0044-3510-8052-b4c04f4e4b32","mac":"AA:BB","o_dia":"SER"})");
    // There are four registry queries: one for each dau_may and one for each dau_may_thanh_phan.
    // There are two hardware queries, one for each dau_may_thanh_phan. ten_may asks neither tool.
    EXPECT_EQ(nguon->guid_queries, 4);
    EXPECT_EQ(nguon->hardware_queries, 2);
    // Each dau_may_thanh_phan asks reg before PowerShell.
    EXPECT_THAT(nguon->asked, ::testing::ElementsAre("reg", "reg", "powershell", "reg", "reg", "powershell"));
    // Nothing is written: no log, no configuration.
    EXPECT_FALSE(std::filesystem::exists(tmp / "logs"));
    // Both checks run against the app's directory: neither the logs folder nor the configuration
    // file exists.
    EXPECT_FALSE(std::filesystem::exists(tmp / "cau-hinh.json"));
}

}  // namespace
