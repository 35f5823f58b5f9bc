// hopgate installing and removing itself as the systemd service zididida, run
// as root in a private mount namespace whose /etc/systemd/system is an empty
// tmpfs, so the machine's own units are never touched.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "E2ESupport.hpp"
#include "fakes/TempFolder.hpp"

namespace hopgate::e2e {
namespace {

using hopgate::testing::TTempFolder;

class HopgateInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string refusal = PrivateUnitFolderRefusal();
    if (!refusal.empty()) {
      GTEST_SKIP() << refusal;
    }
    // The executable is installed from a folder with a blank in its name.
    std::filesystem::create_directory(folder_.PathOf("hop gate"));
    exe_ = folder_.PathOf("hop gate") + "/hopgate";
    std::filesystem::copy_file(HopgatePath(), exe_);
  }

  // Runs the script's steps in one private unit folder; false when the
  // namespace could not be made after all.
  void RunSteps(const std::string& steps) {
    const auto outcome =
        RunInPrivateUnitFolder(steps, {{"OUT", folder_.Path()}, {"H", exe_}}, folder_.Path());
    ASSERT_TRUE(outcome.has_value());
    ASSERT_EQ(0, outcome->exitCode) << ::testing::PrintToString(outcome->lines);
  }

  std::string Out(const std::string& step) const { return folder_.Read(step + ".out"); }
  std::string Err(const std::string& step) const { return folder_.Read(step + ".err"); }
  int ExitCode(const std::string& step) const {
    const std::string text = folder_.Read(step + ".rc");
    return text.empty() ? -1 : std::stoi(text);
  }
  // The unit folder after a step: its entries, sorted, with the links of the
  // wants folder as "name -> target".
  std::vector<std::string> Units(const std::string& step) const {
    namespace fs = std::filesystem;
    std::vector<std::string> entries;
    const fs::path root = folder_.PathOf(step + ".units");
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      std::string name = fs::relative(entry.path(), root).string();
      if (entry.is_symlink()) {
        name += " -> " + fs::read_symlink(entry.path()).string();
      } else if (entry.is_directory()) {
        name += "/";
      }
      entries.push_back(name);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  }
  std::string Unit(const std::string& step) const {
    return folder_.Read(step + ".units/zididida.service");
  }

  TTempFolder folder_;
  std::string exe_;
};

TEST_F(HopgateInstallTest, InstallWritesTheUnitAndItsEnableLink) {
  RunSteps(R"(run install "$H" -install
if command -v systemd-analyze >/dev/null; then
  run verify systemd-analyze verify --man=no /etc/systemd/system/zididida.service
fi
)");
  EXPECT_EQ(0, ExitCode("install"));
  EXPECT_EQ("Information: Service installed successfully\n", Out("install"));
  EXPECT_EQ("", Err("install"));
  EXPECT_EQ((std::vector<std::string>{
                "multi-user.target.wants/",
                "multi-user.target.wants/zididida.service -> /etc/systemd/system/zididida.service",
                "zididida.service"}),
            Units("install"));

  const std::string unit = Unit("install");
  for (const std::string& line : std::vector<std::string>{
           "[Unit]\nDescription=vazedaduze\n",
           "\n[Service]\nType=notify\n",
           // The full path as it is, blank included, quoted by systemd's rules.
           "\nExecStart=\"" + exe_ + "\"\n",
           // The service's current folder, where it keeps hopgate.ini.
           "\nConfigurationDirectory=zididida\n",
           "\nWorkingDirectory=/etc/zididida\n",
           "\nTimeoutStopSec=5s\n",
           "\n[Install]\nWantedBy=multi-user.target\n",
       }) {
    EXPECT_NE(std::string::npos, unit.find(line)) << "missing:\n" << line << "\nin:\n" << unit;
  }
  EXPECT_EQ(std::string::npos, unit.find("\nUser=")) << "the local system account is root";

  if (folder_.Exists("verify.rc")) {
    EXPECT_EQ(0, ExitCode("verify")) << Out("verify") << Err("verify");
    EXPECT_EQ("", Err("verify")) << "systemd finds nothing to complain about";
  }
}

TEST_F(HopgateInstallTest, InstallAndRemoveOutcomes) {
  RunSteps(R"(run install "$H" -install
run twice "$H" -install
run remove "$H" -uninstall
run absent "$H" -uninstall
run silent "$H" -install -silent
run silentTwice "$H" /INSTALL /Silent
run silentRemove "$H" -uninstall -silent
run both "$H" /install /uninstall
run bothRemove "$H" /UNINSTALL
run dashDash "$H" --install
run installx "$H" /installx
run plain "$H" install
mount -t tmpfs hopgate-home /home
cp "$H" /home/hopgate
run hidden /home/hopgate -install
mount -t tmpfs hopgate-packaged /lib/systemd/system
echo '[Service]' >/lib/systemd/system/zididida.service
run packaged "$H" -install
run packagedRemove "$H" -uninstall
)");
  const std::string exists =
      "Error: Service \"vazedaduze\" failed to install with error: \"System Error.  Code: 1073. "
      "The specified service already exists.\"\n";
  const std::string absent =
      "Error: Service \"vazedaduze\" failed to uninstall with error: \"System Error.  Code: "
      "1060. The specified service does not exist as an installed service.\"\n";
  const std::string hidden =
      "Error: Service \"vazedaduze\" failed to install with error: \"System Error.  Code: "
      "536870913. The executable is in a folder that the service's sandbox hides (/home, /root "
      "or /run/user), so the service could not start it. Copy it to another folder, such as "
      "/usr/local/sbin, and install it from there.\"\n";
  const std::string packaged =
      "System Error.  Code: 536870914. The service is installed by its package, whose unit this "
      "program neither replaces nor removes. Use systemctl to enable, disable, start or stop it, "
      "and the package manager to remove it.\"\n";
  const std::string installed = "Information: Service installed successfully\n";
  const std::string removed = "Information: Service uninstalled successfully\n";
  const struct {
    const char* step;
    std::string out;
    std::string err;
    int exitCode;
    bool unitAfter;
  } cases[] = {
      {"install", installed, "", 0, true},
      {"twice", "", exists, 1, true},
      {"remove", removed, "", 0, false},
      {"absent", "", absent, 1, false},
      // Silence hides the success box only.
      {"silent", "", "", 0, true},
      {"silentTwice", "", exists, 1, true},
      {"silentRemove", "", "", 0, false},
      {"both", installed, "", 0, true},
      {"bothRemove", removed, "", 0, false},
      // Not a switch: the process runs as a service, finds no service
      // manager and ends, having changed nothing.
      // A person is told on standard error.
      {"dashDash", "", "hopgate: unknown option --install ignored (hopgate --help)\n", 0, false},
      {"installx", "", "hopgate: unknown option /installx ignored (hopgate --help)\n", 0, false},
      {"plain", "", "hopgate: unknown option install ignored (hopgate --help)\n", 0, false},
      // What the unit could not start, or what a package owns, is refused.
      {"hidden", "", hidden, 1, false},
      {"packaged", "", "Error: Service \"vazedaduze\" failed to install with error: \"" + packaged,
       1, false},
      {"packagedRemove", "",
       "Error: Service \"vazedaduze\" failed to uninstall with error: \"" + packaged, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    EXPECT_EQ(c.out, Out(c.step));
    EXPECT_EQ(c.err, Err(c.step));
    EXPECT_EQ(c.exitCode, ExitCode(c.step));
    EXPECT_EQ(c.unitAfter, !Unit(c.step).empty());
    // The enable link comes and goes with the unit.
    const auto units = Units(c.step);
    EXPECT_EQ(c.unitAfter, std::find(units.begin(), units.end(),
                                     "multi-user.target.wants/zididida.service -> "
                                     "/etc/systemd/system/zididida.service") != units.end());
  }
  EXPECT_EQ(Unit("install"), Unit("twice")) << "a failed install leaves the unit alone";
}

TEST_F(HopgateInstallTest, UnwritableUnitFolderEndsWithAnApplicationError) {
  RunSteps(R"(mount -o remount,ro /etc/systemd/system
run install "$H" -install -silent
run remove "$H" -uninstall
)");
  const std::string report =
      "Application Error: Exception EOSError in module hopgate at 00000000. System Error.  "
      "Code: 5. Access is denied. \n";
  for (const char* step : {"install", "remove"}) {
    SCOPED_TRACE(step);
    EXPECT_EQ("", Out(step));
    EXPECT_EQ(report, Err(step)) << "shown even with -silent";
    EXPECT_EQ(1, ExitCode(step));
    EXPECT_TRUE(Units(step).empty());
  }
}

}  // namespace
}  // namespace hopgate::e2e
