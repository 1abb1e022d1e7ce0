// The Linux identity sources over a fake tree of /etc, /var, /sys and /run:
// the two queries in the form the shell parses, and the shell's answers on it.
#include "platform/linux/identity_linux.hpp"

#include "src/dinh_danh_may.hpp"
#include "test_host/test_host.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using testhost::TempDir;
const auto viet = testhost::ghi_tep;

const std::string kId = "0123456789abcdef0123456789ABCDEF";
const std::string kDong = "    MachineGuid    REG_SZ    01234567-89ab-cdef-0123-456789abcdef\n";
const std::string kDongDbus = "    MachineGuid    REG_SZ    fedcba98-7654-3210-fedc-ba9876543210\n";

TEST(IdentityLinux, MachineGuidFromMachineId) {
    struct Ca {
        const char* ten;
        std::optional<std::string> etc;   // none: no file
        std::optional<std::string> dbus;
        std::optional<std::string> mong_doi;  // none: the query cannot be run
    };
    const std::string dbus = "fedcba9876543210fedcba9876543210\n";
    const std::vector<Ca> ca{
        {"etc_with_line_feed", kId + "\n", dbus, kDong},
        {"etc_without_line_feed", kId, std::nullopt, kDong},
        {"etc_missing", std::nullopt, dbus, kDongDbus},
        // Container images often ship an empty machine-id.
        {"etc_empty", "", dbus, kDongDbus},
        {"etc_empty_and_no_dbus", "", std::nullopt, std::nullopt},
        {"uninitialized", "uninitialized\n", std::nullopt, std::nullopt},
        {"too_long", kId + "0\n", dbus, kDongDbus},
        {"two_line_feeds", kId + "\n\n", dbus, kDongDbus},
        {"not_hexadecimal", "0123456789abcdef0123456789abcdeg\n", dbus, kDongDbus},
        {"blank_around", " " + kId + "\n", std::nullopt, std::nullopt},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : ca) {
        TempDir goc;
        if (c.etc) viet(goc / "etc/machine-id", *c.etc);
        if (c.dbus) viet(goc / "var/lib/dbus/machine-id", *c.dbus);
        EXPECT_EQ(os::linux_identity_sources(goc.path())->machine_guid_output(), c.mong_doi) << c.ten;
    }
    // A folder where the file should be reads as unreadable.
    TempDir goc;
    fs::create_directories(goc / "etc/machine-id");
    viet(goc / "var/lib/dbus/machine-id", dbus);
    EXPECT_EQ(os::linux_identity_sources(goc.path())->machine_guid_output(), kDongDbus);
}

// A network adapter folder; `thiet_bi`: it has a device link (a physical one).
void card_mang(const TempDir& goc, const std::string& ten, const std::string& chi_so, const std::string& dia_chi, bool thiet_bi) {
    const fs::path thu_muc = goc / ("sys/class/net/" + ten);
    viet(thu_muc / "ifindex", chi_so + "\n");
    viet(thu_muc / "address", dia_chi + "\n");
    if (thiet_bi) fs::create_directory_symlink("../../devices/pci0000:00/" + ten, thu_muc / "device");
}

TEST(IdentityLinux, HardwareLinesFromSys) {
    TempDir goc;
    // Block devices that are no disk come first by name and are skipped.
    for (const char* ten : {"dm-0", "loop0", "md127", "ram0", "sr0", "zram0"}) viet(goc / ("sys/block/" + std::string(ten) + "/serial"), "NOT\n");
    viet(goc / "sys/block/nvme0n1/device/serial", "S4EWNX0R123456      \n");
    viet(goc / "sys/block/sda/dev", "8:0\n");
    viet(goc / "run/udev/data/b8:0", "E:ID_SERIAL_SHORT=WD-OTHER\n");
    viet(goc / "sys/class/dmi/id/product_uuid", "4c4c4544-0044-3510-8052-b4c04f4e4b32\n");
    card_mang(goc, "lo", "1", "00:00:00:00:00:00", false);
    card_mang(goc, "docker0", "2", "02:42:ac:11:00:01", false);
    card_mang(goc, "enp0s3", "3", "00:00:00:00:00:00", true);  // a zero address does not count
    card_mang(goc, "eth10", "10", "aa:bb:cc:00:00:10", true);
    card_mang(goc, "wlp2s0", "9", "d8:bb:c1:12:34:56", true);  // index 9 before 10, whatever the names
    EXPECT_EQ(os::linux_identity_sources(goc.path())->hardware_output(),
              "S4EWNX0R123456      \n4C4C4544-0044-3510-8052-B4C04F4E4B32\nD8:BB:C1:12:34:56\n");
}

TEST(IdentityLinux, DiskSerialSources) {
    struct Ca {
        const char* ten;
        std::vector<std::pair<std::string, std::string>> tep;
        std::string mong_doi;
    };
    const std::vector<Ca> ca{
        {"own_serial_file", {{"sys/block/vda/serial", "virtio-123\n"}}, "virtio-123"},
        {"device_serial_file", {{"sys/block/nvme0n1/device/serial", "S4EW\n"}}, "S4EW"},
        {"udev_data", {{"sys/block/sda/dev", "8:0\n"}, {"run/udev/data/b8:0", "S:disk/by-id/x\nE:ID_SERIAL=WDC_1\nE:ID_SERIAL_SHORT=WD-1\n"}}, "WD-1"},
        {"udev_without_the_key", {{"sys/block/sda/dev", "8:0\n"}, {"run/udev/data/b8:0", "E:ID_SERIAL=WDC_1\n"}}, ""},
        // Only the first disk counts, as Windows' disk 0 does.
        {"first_disk_without_serial", {{"sys/block/sda/dev", "8:0\n"}, {"sys/block/sdb/serial", "B\n"}}, ""},
        // One value a line: what follows a line feed inside a file is dropped.
        {"line_feed_inside", {{"sys/block/vda/serial", "AB\nCD\n"}}, "AB"},
        {"no_disk", {{"sys/block/loop0/serial", "L\n"}}, ""},
    };
    for (const auto& c : ca) {
        TempDir goc;
        for (const auto& [duong, noi_dung] : c.tep) viet(goc / duong, noi_dung);
        EXPECT_EQ(os::linux_identity_sources(goc.path())->hardware_output(), c.mong_doi + "\n\n\n") << c.ten;
    }
}

TEST(IdentityLinux, AnEmptyTreeGivesThreeEmptyLines) {
    TempDir goc;
    auto nguon = os::linux_identity_sources(goc.path());
    EXPECT_EQ(nguon->hardware_output(), "\n\n\n");
    // And the shell then answers the computer name and an empty object.
    const os::MapEnvironment env(std::map<std::string, std::string, std::less<>>{{"COMPUTERNAME", "MAY"}});
    EXPECT_EQ(dau_may(env, *nguon), "MAY");
    EXPECT_EQ(json_thanh_phan(dau_may_thanh_phan(env, *nguon)).dump(), "{}");
}

TEST(IdentityLinux, TheShellReadsTheLinuxForm) {
    TempDir goc;
    viet(goc / "etc/machine-id", kId + "\n");
    viet(goc / "sys/block/vda/serial", "  virtio-9  \n");
    viet(goc / "sys/class/dmi/id/product_uuid", "none\n");
    card_mang(goc, "ens3", "2", "52:54:00:12:34:56", true);
    auto nguon = os::linux_identity_sources(goc.path());
    const os::MapEnvironment env(std::map<std::string, std::string, std::less<>>{{"COMPUTERNAME", "MAY"}});
    EXPECT_EQ(dau_may(env, *nguon), "01234567-89ab-cdef-0123-456789abcdef");
    EXPECT_EQ(json_thanh_phan(dau_may_thanh_phan(env, *nguon)).dump(),
              R"({"guid":"01234567-89ab-cdef-0123-456789abcdef","mac":"52:54:00:12:34:56","o_dia":"virtio-9"})");
}

TEST(IdentityLinux, TheRunningSystemAnswers) {
    // Whatever this machine holds, the hardware query always has its three lines.
    auto dau_ra = os::system_identity_sources().hardware_output();
    ASSERT_TRUE(dau_ra);
    EXPECT_EQ(std::count(dau_ra->begin(), dau_ra->end(), '\n'), 3);
}

}  // namespace
