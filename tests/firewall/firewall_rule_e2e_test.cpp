// The firewall rule across installer runs: the packed installer in silent mode, in a fresh system
// root against the loopback servers, killed with SIGKILL while it holds the rule; the next run that
// ends normally takes the rule over and removes it.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/packed_run_test.h"
#include "support/run_program.h"
#include "support/store_fixture.h"
#include "support/api_server.h"
#include "support/test_sysroot.h"

namespace kestrio::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr int kRunMs = 120000;  // generous for sanitizer builds on a loaded machine

class FirewallRunTest : public PackedRunTest {
 protected:
  FirewallRunTest() { channel_install_mode_ = 2; }

  json Rules() const {
    const json store = json::parse(ReadFile(root_.path() / "firewall.json"), nullptr, false);
    return store.is_object() && store.contains("rules") ? store["rules"] : json::array();
  }
};

TEST_F(FirewallRunTest, TheRuleOfAKilledRunGoesWithTheNextRun) {
  ServeList({StorePackage()});
  // The first run holds still in its component-list request, well after start-up added the rule.
  api_.SetFaults(ApiServer::kComponentList, {.stall = std::chrono::seconds(60), .times = 1});
  const fs::path exe = Packed(Channel());
  pid_t first_pid = -1;
  {
    ChildProcess first(exe, {});
    ASSERT_GT(first.pid(), 0);
    first_pid = first.pid();
    ASSERT_TRUE(WaitUntil([&] { return !api_.RequestsTo(ApiServer::kComponentList).empty(); }, kRunMs)) << Log();
    const json rules = Rules();
    ASSERT_EQ(rules.size(), 1u) << rules.dump();
    EXPECT_EQ(rules[0].value("owner_pid", json(-1)), first_pid) << "the run records itself as the rule's owner";
    first.Signal(SIGKILL);
    EXPECT_EQ(first.Wait(), 128 + SIGKILL);
  }
  ASSERT_EQ(Rules().size(), 1u) << "a killed run cannot remove its rule";

  // The next run, which ends normally, takes the rule over at start-up and removes it at shutdown.
  auto again = RunProgram(exe, {}, kRunMs);
  EXPECT_EQ(again.exit_code, 0) << again.output << Log();
  EXPECT_EQ(Rules(), json::array()) << Log();
  EXPECT_NE(Log().find("firewall rule Kestrio Installer of process " + std::to_string(first_pid) +
                       ", which has ended, taken over"),
            std::string::npos)
      << Log();
}

}  // namespace
}  // namespace kestrio::test
