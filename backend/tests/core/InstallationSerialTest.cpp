/*
 * Checks the installation serial, which is built from the CPU model name, the mainboard id and a
 * network adapter address, then hashed with SHA-256 and cut to "VANT" plus 24 hex digits.
 * FixtureMachine lays out a fake root in a temporary folder with just the proc and sys files those
 * readers open, and hands MachineFacts that root. Each test case builds its own machine, so no
 * files carry over between cases. sha256sumOf runs the external sha256sum tool, so machineHash is
 * compared with a second implementation instead of only with itself.
 */
#include "core/InstallationSerial.h"
#include "platform/files/MachineFacts.h"
#include "support/Peers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace vantorel {
namespace installation_serial_test {
namespace {

namespace fs = std::filesystem;

// A machine made of files: a root folder holding just the kernel files the serial reads.
class FixtureMachine {
public:
    // Each call gives a MachineFacts rooted at this fixture's folder, so the code under test reads
    // the files written here and not the running machine's.
    platform::MachineFacts facts() const { return platform::MachineFacts(folder_.path()); }

    // Parent folders are created first, so a deep path like sys/class/dmi/id/board_serial works on
    // an empty root; binary mode writes carriage returns and line ends exactly as given, which the
    // trim cases depend on.
    void write(const std::string& relative, const std::string& content) {
        const fs::path file = fs::path(folder_.path()) / relative;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
    }

    // A path that exists but cannot be read as a file. Tests run as root, where permission bits do not
    // stop a read, so a folder stands in for an unreadable file.
    void makeUnreadable(const std::string& relative) {
        // Here the folder occupies the file's own path, so opening it as a file fails.
        fs::create_directories(fs::path(folder_.path()) / relative);
    }

    // Writes a one-processor cpuinfo whose model name value is taken verbatim, surrounding blanks
    // included, leaving any trimming to the code under test.
    void cpu(const std::string& modelName) {
        write("proc/cpuinfo", "processor\t: 0\nvendor_id\t: Test\nmodel name\t: " + modelName + "\n\n");
    }

    // One network interface under sys/class/net: its folder name, the text of its ifindex file,
    // the optional content of its address file, and whether it gets a device link.
    struct Interface {
        std::string name;
        std::string ifindex;
        std::optional<std::string> address;  // none: no address file at all
        bool device;
    };

    // ifindex always gets a trailing line end, while the address is written exactly as given.
    void interface(const Interface& spec) {
        const std::string folder = "sys/class/net/" + spec.name + "/";
        write(folder + "ifindex", spec.ifindex + "\n");
        if (spec.address) write(folder + "address", *spec.address);
        // A device-backed interface gets a folder under sys/devices and a "device" symlink to it
        // from its net folder; interfaces without that link count as virtual in the MAC address
        // cases.
        if (spec.device) {
            fs::create_directories(fs::path(folder_.path()) / "sys/devices/pci0000:00" / spec.name);
            fs::create_symlink(fs::path(folder_.path()) / "sys/devices/pci0000:00" / spec.name,
                               fs::path(folder_.path()) / folder / "device");
        }
    }

private:
    // Root of the fake machine; the files exist only as long as this fixture does.
    test::TemporaryFolder folder_;
};

// The text is written with no trailing line end, so the digest covers exactly the given bytes.
std::string sha256sumOf(const std::string& text) {
    test::TemporaryFolder folder;
    std::ofstream(folder.file("hashed"), std::ios::binary) << text;
    // sha256sum prints the 64-digit hex digest first, so the first 64 characters are the digest;
    // with EXPECT instead of ASSERT, a failed run still returns whatever output there was.
    const test::PeerResult result = test::runPeer("sha256sum", {folder.file("hashed")});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.output.substr(0, 64);
}

// 28 characters are the 4-letter prefix plus 24 lowercase hex digits; the size check is an ASSERT
// so the character loop never runs on a wrong-length serial.
void expectSerialForm(const std::string& serial) {
    ASSERT_EQ(serial.size(), 28u) << serial;
    EXPECT_EQ(serial.substr(0, 4), "VANT") << serial;
    for (char c : serial.substr(4)) {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << serial;
    }
}

// Only space, tab, carriage return and line feed are stripped, and only at the ends: blanks inside
// stay, and vertical tab, form feed and NUL bytes survive at the edges.
TEST(InstallationSerialTest, TrimRemovesOnlyBlanksTabsAndLineEndsAtBothEnds) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {" \t\r\n \n", ""},
        {"\r\n\t Asus  Board \t\r\n", "Asus  Board"},
        {"a", "a"},
        {"\va\f", "\va\f"},  // other control characters are kept
        {std::string("\0x\0", 3), std::string("\0x\0", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << "input '" << c.in << "'";
}

// The trimmed serial is used unless it is empty, unreadable, missing or a firmware placeholder;
// the placeholder match ignores letter case, finds the text inside a longer serial and accepts it
// with or without dots. Without a usable product name, the trimmed placeholder itself is returned,
// and with neither file the result is empty.
TEST(InstallationSerialTest, BoardIdFallsBackToTheProductNameForMissingOrPlaceholderSerials) {
    const std::string unreadable = "<a folder where the file should be>";
    const struct {
        const char* name;
        std::optional<std::string> serial;  // none: no file
        std::optional<std::string> product;
        std::string expected;
    } cases[] = {
        {"good serial, trimmed, own letter case", std::string(" \tAbC-123x\r\n"), std::string("Prime"), "AbC-123x"},
        {"firmware placeholder", std::string("To Be Filled By O.E.M.\n"), std::string("Prime B450\n"), "Prime B450"},
        {"placeholder in upper case inside", std::string("SN TO BE FILLED BY OEM\n"), std::string("X"), "X"},
        {"default string", std::string("Default String\n"), std::string("Board"), "Board"},
        {"default string in lower case", std::string("default string"), std::string("Board"), "Board"},
        {"empty serial", std::string(""), std::string("Board\n"), "Board"},
        {"serial of blanks", std::string(" \t\n"), std::string("Board"), "Board"},
        {"unreadable serial", unreadable, std::string("Board"), "Board"},
        {"no serial file", std::nullopt, std::string("Board"), "Board"},
        {"placeholder without product", std::string("  To be filled by O.E.M.\n"), std::nullopt,
         "To be filled by O.E.M."},
        {"placeholder with a blank product", std::string("Default string\n"), std::string(" \n"), "Default string"},
        {"empty serial without product", std::string("\n"), std::nullopt, ""},
        {"no mainboard data at all", std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        FixtureMachine machine;
        // Every case gets an empty cpuinfo, so only the mainboard files differ between cases.
        machine.write("proc/cpuinfo", "");
        if (c.serial == unreadable) {
            machine.makeUnreadable("sys/class/dmi/id/board_serial");
        } else if (c.serial) {
            machine.write("sys/class/dmi/id/board_serial", *c.serial);
        }
        if (c.product) machine.write("sys/class/dmi/id/board_name", *c.product);
        EXPECT_EQ(boardId(machine.facts()), c.expected) << c.name;
    }
}

// Interfaces are ordered by their numeric ifindex (9 before 10), not by name; blank, all-zero or
// missing addresses are skipped; the winner is trimmed and upper-cased. Device-backed interfaces
// are tried first, and only when none has a usable address do all interfaces count in index order.
TEST(InstallationSerialTest, MacAddressTakesTheFirstUsableAdapterInIndexOrder) {
    using I = FixtureMachine::Interface;
    const struct {
        const char* name;
        std::vector<I> interfaces;
        std::string expected;
    } cases[] = {
        // No interface is backed by a device: the plain rule over every interface in index order.
        {"no address, then all zero, then the third",
         {{"lo", "1", std::string("00:00:00:00:00:00\n"), false},
          {"sit0", "2", std::nullopt, false},
          {"tun0", "3", std::string("\n"), false},
          {"br0", "4", std::string(" aa:bb:cc:0d:ee:ff\n"), false},
          {"br1", "5", std::string("11:22:33:44:55:66\n"), false}},
         "AA:BB:CC:0D:EE:FF"},
        {"index order, not name order, numeric",
         {{"a-late", "10", std::string("0a:00:00:00:00:0a\n"), false},
          {"z-early", "9", std::string("09:00:00:00:00:09\n"), false}},
         "09:00:00:00:00:09"},
        {"none usable",
         {{"lo", "1", std::string("00:00:00:00:00:00\n"), false}, {"tun0", "2", std::nullopt, false}},
         ""},
        {"no interfaces", {}, ""},
        // A device-backed interface wins over virtual ones listed before it (random addresses at boot).
        {"virtual interfaces before the device",
         {{"lo", "1", std::string("00:00:00:00:00:00\n"), false},
          {"ifb0", "2", std::string("9a:65:64:7e:0d:45\n"), false},
          {"ifb1", "3", std::string("da:50:ed:bf:7d:be\n"), false},
          {"eth0", "4", std::string("02:fc:00:00:00:01\n"), true}},
         "02:FC:00:00:00:01"},
        {"first of two devices by index",
         {{"enp2s0", "3", std::string("00:00:00:00:00:02\n"), true},
          {"enp1s0", "2", std::string("00:00:00:00:00:01\n"), true}},
         "00:00:00:00:00:01"},
        {"device without a usable address, virtual ones taken",
         {{"veth1", "2", std::string("de:ad:be:ef:00:01\n"), false},
          {"eth0", "3", std::string("00:00:00:00:00:00\n"), true}},
         "DE:AD:BE:EF:00:01"},
    };
    for (const auto& c : cases) {
        FixtureMachine machine;
        machine.write("proc/cpuinfo", "");
        // With no interfaces, sys/class/net is made an empty folder, so the listing exists but
        // yields nothing.
        if (c.interfaces.empty()) machine.makeUnreadable("sys/class/net");
        for (const I& interface : c.interfaces) machine.interface(interface);
        EXPECT_EQ(macAddress(machine.facts()), c.expected) << c.name;
    }
}

// machineHash joins the three facts with "|" and gives the full 64-digit hex digest; the serial is
// "VANT" plus its first 24 digits.
TEST(InstallationSerialTest, SerialHashesTheTrimmedFactsJoinedByBars) {
    const std::string cpu = "Generic 8-Core CPU @ 3.00GHz";
    const std::string expectedHash = sha256sumOf(cpu + "|ABC123|AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(machineHash(cpu, "ABC123", "AA:BB:CC:DD:EE:FF"), expectedHash);
    // The prefix is pinned to a literal so the expectation does not rest only on the sha256sum
    // tool.
    EXPECT_EQ(expectedHash.substr(0, 24), "f31ca21bbfb93b3c7cdc70a5");

    // The same facts, once plain and once wrapped in blanks, tabs and line ends as firmware writes them.
    const struct {
        std::string cpu, serial, address;
    } spellings[] = {
        {cpu, "ABC123", "aa:bb:cc:dd:ee:ff"},
        {" \t" + cpu + " \r", "\r\n ABC123\t \n\n", "\t AA:BB:CC:DD:EE:FF \r\n"},
    };
    for (const auto& spelling : spellings) {
        FixtureMachine machine;
        machine.cpu(spelling.cpu);
        machine.write("sys/class/dmi/id/board_serial", spelling.serial);
        // The board serial is usable here, so this product name never enters the hash.
        machine.write("sys/class/dmi/id/board_name", "Product");
        machine.interface({"eth0", "2", spelling.address, true});
        EXPECT_EQ(installationSerial(machine.facts()), "VANT" + expectedHash.substr(0, 24))
            << "cpu '" << spelling.cpu << "'";
    }
}

// The missing serial and address become empty strings with both bars kept, so the hashed text is
// "CPU||".
TEST(InstallationSerialTest, OnlyTheCpuKnownLeavesTheOtherPartsEmptyBetweenTheBars) {
    FixtureMachine machine;
    machine.cpu("CPU");
    const std::string expectedHash = sha256sumOf("CPU||");
    EXPECT_EQ(machineHash("CPU", "", ""), expectedHash);
    const std::string serial = installationSerial(machine.facts());
    EXPECT_EQ(serial, "VANT" + expectedHash.substr(0, 24));
    EXPECT_EQ(serial, "VANTc60b3295a7207a48ef9cf647");
    expectSerialForm(serial);
}

// The value after the colon of the first "model name" line is trimmed; a "model" line and a key
// that only begins with "model name" do not match.
TEST(InstallationSerialTest, CpuNameIsTheFirstModelNameLine) {
    FixtureMachine machine;
    machine.write("proc/cpuinfo",
                  "processor\t: 0\nmodel\t\t: 113\nmodel name\t:  First CPU \n\n"
                  "processor\t: 1\nmodel name\t: Second CPU\n");
    EXPECT_EQ(cpuName(machine.facts()), "First CPU");

    FixtureMachine withoutModelName;  // as on machines whose kernel names no model
    withoutModelName.write("proc/cpuinfo", "processor\t: 0\nmodel\t\t: 113\nmodel name extra: x\n");
    EXPECT_EQ(cpuName(withoutModelName.facts()), "");
}

// Each reader returns an empty string instead of throwing; with all three parts empty the serial
// is empty too, not a hash of "||".
TEST(InstallationSerialTest, UnreadableFactsGiveEmptyPartsAndNothingThrows) {
    FixtureMachine empty;  // a root without any of the files
    const platform::MachineFacts missing("/nonexistent/vantorel-fixture-root");
    for (const platform::MachineFacts& facts : {empty.facts(), missing}) {
        EXPECT_NO_THROW({
            EXPECT_EQ(cpuName(facts), "") << facts.root();
            EXPECT_EQ(boardId(facts), "") << facts.root();
            EXPECT_EQ(macAddress(facts), "") << facts.root();
            EXPECT_EQ(installationSerial(facts), "") << facts.root();
        });
    }

    // Each path exists but is a folder, so every read fails at open rather than at lookup.
    FixtureMachine unreadable;  // every file there, but none readable as a file
    unreadable.makeUnreadable("proc/cpuinfo");
    unreadable.makeUnreadable("sys/class/dmi/id/board_serial");
    unreadable.makeUnreadable("sys/class/dmi/id/board_name");
    unreadable.makeUnreadable("sys/class/net/eth0/address");
    unreadable.makeUnreadable("sys/class/net/eth0/ifindex");
    EXPECT_NO_THROW(EXPECT_EQ(installationSerial(unreadable.facts()), ""));
}

// Two calls on the real machine must agree, and the result must have the serial form.
TEST(InstallationSerialTest, TheRunningMachineHasAStableSerial) {
    // The test machine may have no mainboard data at all (virtual machines often lack it): the CPU name
    // and the adapter address still give a serial.
    const std::string first = installationSerial();
    expectSerialForm(first);
    EXPECT_EQ(installationSerial(), first);
}

} // namespace
} // namespace installation_serial_test
} // namespace vantorel
