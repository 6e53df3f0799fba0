// The unit that service registration writes, read by systemd's own unit parser: every directive is one
// systemd knows, in the section it belongs to, and the restart rule is the one a station needs: started
// again 5 s after every failure, for as long as it fails, never given up on.
#include "platform/shell/SystemdServiceRegistrar.h"

#include "support/Peers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {
namespace systemd_unit_live_test {
using namespace vantorel::platform;
using vantorel::test::PeerResult;
using vantorel::test::TemporaryFolder;
using vantorel::test::runPeer;

namespace {

class NoSystemctl : public SystemctlRunner {
public:
    int run(const std::vector<std::string>&) override { return 0; }
};

} // namespace

TEST(SystemdUnitLive, SystemdReadsTheUnitWithoutComplaintAndRestartsAfterEveryFailureForAsLongAsItFails) {
    TemporaryFolder units;
    ServiceRegistration registration;
    registration.name = "quillbrook-vantorel";
    registration.displayName = "Quillbrook Vantorel";
    registration.description = "Quillbrook Vantorel -- broadcast audio processor";
    registration.executablePath = "/bin/true"; // the parser checks that the command exists
    SystemdServiceRegistrar(std::make_unique<NoSystemctl>(), units.path()).registerService(registration);

    // No running systemd is needed: "verify" loads the unit file on its own and reports what it ignores.
    const std::string unit = units.file("quillbrook-vantorel.service");
    const PeerResult verified = runPeer("systemd-analyze", {"verify", "--man=no", unit});
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    EXPECT_EQ(verified.output.find("Unknown"), std::string::npos) << verified.output;
    EXPECT_EQ(verified.output.find("ignoring"), std::string::npos) << verified.output;

    std::ifstream in(unit);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("\nRestart=on-failure\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("\nRestartSec=5\n"), std::string::npos) << text.str();

    // No start limit: a limit would give up on the station after a few failed starts and leave it off air
    // until someone acts.
    EXPECT_NE(text.str().find("\nStartLimitIntervalSec=0\n"), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("StartLimitBurst"), std::string::npos) << text.str();
}

} // namespace systemd_unit_live_test
} // namespace
