// The installer's firewall rule on the real rule store (firewall.json in a fresh system root).
#include "tool/firewall_rule.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/firewall/firewall.h"
#include "support/test_sysroot.h"

namespace fs = std::filesystem;
using kestrio::test::ReadFile;
using kestrio::test::TestSysroot;
using kestrio::test::WriteFile;
using nlohmann::json;

namespace {

// Each test builds a fresh TestSysroot, seeds firewall.json in it, calls EnsureFirewallRule,
// DeleteFirewallRule or the Policy class, and compares the rules read back with expected JSON,
// array order included. The calls take no root argument, so the TestSysroot must exist before
// them. Rule builds an entry with no owner, Mine stamps this process on it and Owned stamps
// another. The ownership tests need other processes: StartRun forks a child that adds the rule and
// then pauses, and LiveParent describes the parent. A caller of StartRun has to kill and wait for
// that child itself.
const char16_t kName[] = u"Kestrio Installer";
const char16_t kOurs[] = u"C:\\Users\\me\\Downloads\\KestrioInstaller.exe";
// The same path as kOurs, in the UTF-8 form the JSON store holds. Tests pass kOurs in and compare
// with this one, so the two have to change together.
const char kOursUtf8[] = "C:\\Users\\me\\Downloads\\KestrioInstaller.exe";

// Rules are compared as whole objects, so an extra key such as owner_pid makes two of them differ.
// The default for profiles is what a newly added rule carries; seeds use 3 instead, to show
// whether a repair kept the old value.
json Rule(const std::string& name, const std::string& app, bool enabled, int profiles = 0x7FFFFFFF) {
  return json{{"name", name},          {"application", app}, {"enabled", enabled}, {"action", "allow"},
              {"direction", "in"},     {"protocol", "any"},  {"profiles", profiles}};
}

// Parses in throwing mode, so a damaged store fails the test instead of passing for an empty one.
json Store(const TestSysroot& root) { return json::parse(ReadFile(root.path() / "firewall.json")); }

// The rule as this run leaves it after adding or repairing it: it records this process as owner.
json Mine(json rule) {
  // Read from the calling process, so expected rules have to be built in the test process; in a
  // forked child the pid would be another one.
  const firewall::Owner self = firewall::CurrentRun();
  rule["owner_pid"] = self.pid;
  rule["owner_start_time"] = self.start_time;
  return rule;
}

// Stamps the values without checking that such a process exists, which lets a table name dead or
// reused process ids.
json Owned(json rule, int64_t pid, uint64_t start) {
  rule["owner_pid"] = pid;
  rule["owner_start_time"] = start;
  return rule;
}

const json kFresh = Rule("Kestrio Installer", kOursUtf8, true);
// Has another name, so it must come through unchanged. Its place in the array also tells an edit
// in place from a removal followed by an add.
const json kOther = Rule("Other Program", "C:\\Other\\other.exe", true, 1);

// A repair edits the rule where it stands and keeps its profiles; a refused edit ends in a removal
// and a new rule at the end of the list. With set_application refused, [ours with profiles 3,
// other] becomes [other, ours with the default profiles].
TEST(FirewallRule, EnsureAddsRepairsOrLeavesTheRule) {
  struct Case {
    const char* label;
    json before;                  // null: no store file
    std::vector<std::string> refuse;  // store operations that fail
    json after;
    bool changed;
  };
  const Case cases[] = {
      {"no store yet: a new allow rule for all profiles", nullptr, {}, json::array({Mine(kFresh)}), true},
      {"rule for another program: path repaired, not duplicated",
       json::array({kOther, Rule("Kestrio Installer", "C:\\Old\\KestrioInstaller.exe", true, 3)}), {},
       json::array({kOther, Mine(Rule("Kestrio Installer", kOursUtf8, true, 3))}), true},
      {"rule for another program, disabled: repaired and enabled",
       json::array({Rule("Kestrio Installer", "C:\\Old\\KestrioInstaller.exe", false, 3)}), {},
       json::array({Mine(Rule("Kestrio Installer", kOursUtf8, true, 3))}), true},
      {"disabled rule with our path: only enabled",
       json::array({Rule("Kestrio Installer", kOursUtf8, false, 3), kOther}), {},
       json::array({Mine(Rule("Kestrio Installer", kOursUtf8, true, 3)), kOther}), true},
      {"rule already right: left as it is", json::array({Rule("Kestrio Installer", kOursUtf8, true, 3)}), {},
       json::array({Rule("Kestrio Installer", kOursUtf8, true, 3)}), false},
      {"path change refused: removed and made anew",
       json::array({Rule("Kestrio Installer", "C:\\Old\\KestrioInstaller.exe", true, 3), kOther}),
       {"set_application"}, json::array({kOther, Mine(kFresh)}), true},
      {"enabling refused: removed and made anew",
       json::array({kOther, Rule("Kestrio Installer", kOursUtf8, false, 3)}), {"set_enabled"},
       json::array({kOther, Mine(kFresh)}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestSysroot root;
    // A null seed leaves the file out altogether, which is not the same start as a file with an
    // empty rule list.
    if (!c.before.is_null()) WriteFile(root.path() / "firewall.json", json{{"rules", c.before}}.dump());
    if (!c.refuse.empty()) root.SetMachine("firewall", json{{"refuse", c.refuse}});
    const std::string before_bytes = ReadFile(root.path() / "firewall.json");

    // Starts as the opposite of the expected value, so a call that leaves the flag unwritten fails
    // the check.
    bool changed = !c.changed;
    EnsureFirewallRule(kName, kOurs, &changed);

    EXPECT_EQ(Store(root)["rules"], c.after);
    EXPECT_EQ(changed, c.changed);
    if (!c.changed) {
      // Stricter than the JSON comparison: rewriting the same rules in another layout would pass
      // there and fail here.
      EXPECT_EQ(ReadFile(root.path() / "firewall.json"), before_bytes);
    }
  }
}

TEST(FirewallRule, DeleteRemovesOnlyWhatIsAsked) {
  const json ours = Rule("Kestrio Installer", kOursUtf8, true);
  // Shares the name with ours and differs in the path alone, so the path argument has to decide
  // whether it is removed.
  const json theirs = Rule("Kestrio Installer", "C:\\Other copy\\KestrioInstaller.exe", true);
  struct Case {
    const char* label;
    json before;
    const char16_t* only_if_path;  // nullptr: unconditional
    json after;
  };
  const Case cases[] = {
      {"our rule is removed, the others stay", json::array({kOther, ours}), nullptr, json::array({kOther})},
      {"a missing rule changes nothing", json::array({kOther}), nullptr, json::array({kOther})},
      {"removed while the path is still ours", json::array({ours, kOther}), kOurs, json::array({kOther})},
      {"kept once another installer has taken it over", json::array({theirs, kOther}), kOurs,
       json::array({theirs, kOther})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestSysroot root;
    WriteFile(root.path() / "firewall.json", json{{"rules", c.before}}.dump());
    const std::string before_bytes = ReadFile(root.path() / "firewall.json");
    // The null marker is not passed on as a path; it selects the call with the name alone.
    if (c.only_if_path) {
      DeleteFirewallRule(kName, c.only_if_path);
    } else {
      DeleteFirewallRule(kName);
    }
    EXPECT_EQ(Store(root)["rules"], c.after);
    // Covers the missing rule and the rule with another path: when nothing is removed, the file
    // must keep its exact bytes.
    if (c.after == c.before) {
      EXPECT_EQ(ReadFile(root.path() / "firewall.json"), before_bytes);
    }
  }
}

TEST(FirewallRule, UnavailableStoreIsLeftAlone) {
  struct Case {
    const char* label;
    // Doubles as a selector: "fifo" makes a FIFO, and other non-empty text is written to the file
    // as it stands.
    std::string content;  // empty: firewall.json is a folder
  };
  // In the nested case the brackets balance, so the text is well-formed JSON and a parser that
  // recursed per level would need over 100,000 frames. In the FIFO case no writer ever comes, so a
  // plain blocking open for reading would hang the test.
  const Case cases[] = {
      {"not JSON", "{\"rules\": [ {\"name\": \"Kestrio"},
      {"JSON but no rule list", "{\"rules\": 7}"},
      {"a folder in its place", ""},
      {"nested 100,000 deep", "{\"rules\": [" + std::string(100'000, '[') + std::string(100'000, ']') + "]}"},
      {"a FIFO in its place (never waited for)", "fifo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestSysroot root;
    const fs::path store = root.path() / "firewall.json";
    if (c.content.empty()) {
      // The inner folder makes the store path a non-empty directory; finding it again at the end
      // shows that the directory was not replaced.
      fs::create_directories(store / "inside");
    } else if (c.content == "fifo") {
      ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0);
    } else {
      WriteFile(store, c.content);
    }
    EXPECT_FALSE(firewall::Policy::Open().has_value());
    // Starts true, so the false checked below must have been written by the call.
    bool changed = true;
    EnsureFirewallRule(kName, kOurs, &changed);
    EXPECT_FALSE(changed);
    DeleteFirewallRule(kName);
    if (c.content.empty()) {
      EXPECT_TRUE(fs::is_directory(store / "inside"));
    } else if (c.content == "fifo") {
      // Checks the type alone, since reading a FIFO without a writer would block.
      EXPECT_TRUE(fs::is_fifo(store));
    } else {
      EXPECT_EQ(ReadFile(store), c.content);
    }
    // Nothing was left beside it either.
    for (const auto& e : fs::directory_iterator(root.path())) {
      // rfind with position 0 can match only at the start, so this is a prefix test. The trailing
      // dot keeps firewall.json itself from matching, while a name such as firewall.json.tmp
      // would.
      EXPECT_EQ(e.path().filename().string().rfind("firewall.json.", 0), std::string::npos) << e.path();
    }
  }
}

// A child process that runs the start-up's rule step as an installer run does, reports that it
// has, and then waits to be killed.
pid_t StartRun() {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  // The child inherits the caller's TestSysroot, so both processes work on one store. If fork
  // fails, the parent's path still runs: no writer is left, read returns 0, the expectation fails
  // and -1 reaches the caller's ASSERT_GT.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    bool changed = false;
    EnsureFirewallRule(kName, kOurs, &changed);
    const char c = changed ? '1' : '0';
    (void)!::write(fds[1], &c, 1);
    // Keeps the child from returning into the test body, which would then run twice. The loop is
    // needed because pause returns after a handled signal.
    for (;;) ::pause();
  }
  ::close(fds[1]);
  char c = 0;
  // Waits until the child has finished its rule step. The parent's own write end is closed before
  // this, so a child that dies early gives end of file here instead of a hang.
  const bool told = ::read(fds[0], &c, 1) == 1;
  ::close(fds[0]);
  EXPECT_TRUE(told && c == '1') << "the first run owns the rule it added";
  return pid;
}

TEST(FirewallRule, TheRuleOfAKilledRunIsTakenOverAndRemovedAtShutdown) {
  for (const bool reaped : {true, false}) {
    SCOPED_TRACE(reaped ? "the killed run was reaped" : "the killed run is a zombie");
    TestSysroot root;
    const pid_t first = StartRun();
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    if (reaped) {
      ASSERT_EQ(::waitpid(first, nullptr, 0), first);
    } else {
      // Dead, not yet waited for.
      siginfo_t info{};
      // WNOWAIT waits for the death but leaves the zombie, whose process id still exists. A check
      // that merely asks whether the id is in use would take this owner for a live one.
      ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(first), &info, WEXITED | WNOWAIT), 0);
    }
    ASSERT_EQ(Store(root)["rules"].size(), 1u);
    EXPECT_EQ(Store(root)["rules"][0]["owner_pid"], first);

    // The next run: start-up takes the rule over, shutdown removes it.
    bool changed = false;
    // The rule already has the right path and is enabled, so the dead owner is the sole reason for
    // a change.
    EnsureFirewallRule(kName, kOurs, &changed);
    EXPECT_TRUE(changed);
    EXPECT_EQ(Store(root)["rules"], json::array({Mine(kFresh)}));
    DeleteFirewallRule(kName, kOurs);
    EXPECT_EQ(Store(root)["rules"], json::array());
    // Collects the zombie, so it does not outlive its round.
    if (!reaped) ::waitpid(first, nullptr, 0);
  }
}

TEST(FirewallRule, TheRuleOfALiveRunIsLeftAlone) {
  TestSysroot root;
  const pid_t first = StartRun();
  ASSERT_GT(first, 0);
  // StartRun returns after the child's report, so this snapshot already holds the child's rule.
  const std::string before = ReadFile(root.path() / "firewall.json");
  bool changed = true;
  EnsureFirewallRule(kName, kOurs, &changed);
  EXPECT_FALSE(changed);
  // Even a removal asked for by this run leaves a rule that a live run owns.
  DeleteFirewallRule(kName, kOurs);
  EXPECT_EQ(ReadFile(root.path() / "firewall.json"), before);
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
}

// The parent process, which runs for the whole test: a live owner that is not this run.
firewall::Owner LiveParent() {
  const std::string stat = ReadFile("/proc/" + std::to_string(::getppid()) + "/stat");
  // The second field is the program name in parentheses and may itself hold spaces or parentheses,
  // so parsing starts after the last one. Skipping two characters passes ") " and puts the stream
  // at field 3.
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  // Reads twenty fields, 3 to 22, each overwriting the last, so the start time is what remains.
  for (int i = 3; i <= 22; ++i) in >> field;  // field 22 is the start time
  return firewall::Owner{::getppid(), std::stoull(field)};
}

TEST(FirewallRule, OwnersAreTakenOverOnlyWhenGone) {
  const firewall::Owner self = firewall::CurrentRun();
  EXPECT_EQ(self.pid, ::getpid());
  EXPECT_GT(self.start_time, 0u);
  const firewall::Owner parent = LiveParent();
  // Without a parent that counts as running, the first case below would fail for a reason that has
  // nothing to do with the takeover.
  ASSERT_TRUE(firewall::Running(parent));
  json wrong_type = Owned(kFresh, parent.pid, parent.start_time);
  // The right process id, but as a string: the rule is then treated as one without an owner and
  // left alone.
  wrong_type["owner_pid"] = std::to_string(parent.pid);
  struct Case {
    const char* label;
    json rule;
    bool taken;
  };
  // Each rule has the right name and path and is enabled, so the owner fields alone decide. A
  // process id counts only together with its start time, as ids are reused. 0x3ffffff0 is
  // 1073741808, far above the largest process id Linux hands out.
  const Case cases[] = {
      {"a live process with that start time owns it", Owned(kFresh, parent.pid, parent.start_time), false},
      {"a reused process id (another start time) is not the owner",
       Owned(kFresh, parent.pid, parent.start_time + 1), true},
      {"a process id nobody has", Owned(kFresh, 0x3ffffff0, 5), true},
      {"no owner recorded (an older run): left to whoever added it", kFresh, false},
      {"an owner of the wrong type is no owner", wrong_type, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestSysroot root;
    WriteFile(root.path() / "firewall.json", json{{"rules", json::array({c.rule})}}.dump());
    bool changed = !c.taken;
    EnsureFirewallRule(kName, kOurs, &changed);
    EXPECT_EQ(changed, c.taken);
    EXPECT_EQ(Store(root)["rules"], json::array({c.taken ? Mine(kFresh) : c.rule}));
  }
}

// Two processes each add rules as fast as they can; every one of them is in the store at the end.
TEST(FirewallStore, ConcurrentReadModifyWritesLoseNothing) {
  TestSysroot root;
  ASSERT_TRUE(firewall::Policy::Open().has_value());
  constexpr int kPerProcess = 100;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child opens its own Policy, so the two share nothing but the file.
      auto policy = firewall::Policy::Open();
      int failures = policy ? 0 : 1;
      for (int k = 0; policy && k < kPerProcess; ++k) {
        firewall::Rule r;
        r.name = "rule " + std::to_string(p) + "-" + std::to_string(k);
        r.application = "C:\\p" + std::to_string(p) + ".exe";
        if (!policy->Add(r)) ++failures;
        // A second read-modify-write right after the add. It hits k = 0, 10, ... 90, ten rules in
        // each process.
        if (k % 10 == 0 && !policy->SetEnabled(r.name, false)) ++failures;
      }
      // Leaves without running the test framework's teardown in the child. Failures are counted
      // and sent back as the exit status, because a failed expectation in a child would not reach
      // the parent's results.
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const auto rules = firewall::Policy::Open()->Rules();
  ASSERT_EQ(rules.size(), 2u * kPerProcess);
  int disabled = 0;
  for (int p = 0; p < 2; ++p) {
    for (int k = 0; k < kPerProcess; ++k) {
      auto r = firewall::Policy::Open()->Find("rule " + std::to_string(p) + "-" + std::to_string(k));
      ASSERT_TRUE(r.has_value()) << p << "-" << k;
      EXPECT_EQ(r->application, "C:\\p" + std::to_string(p) + ".exe");
      if (!r->enabled) ++disabled;
    }
  }
  // 2 * 100 / 10 = 20; a lower count would mean that one process overwrote the other's SetEnabled
  // with older data.
  EXPECT_EQ(disabled, 2 * kPerProcess / 10);
}

}  // namespace
