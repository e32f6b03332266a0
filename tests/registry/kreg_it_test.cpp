// kreg and the registry across processes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include "common/utils/registry.h"
#include "platform/registry/registry.h"
#include "support/test_sysroot.h"

// Runs kreg and the reg_writer fixture as child processes against a temporary registry, then
// checks exit codes, output, exported files and the stored values. Kreg puts the program path
// before the arguments, RunProgram connects pipes and collects the output, and Spawn and Wait
// start and reap the child. The test process also reads and writes the same registry through the
// library, so data crosses process borders in both directions. Each test creates its TestSysroot
// before it starts a child.
extern char** environ;

namespace fs = std::filesystem;
using kestrio::test::BinPath;
using kestrio::test::FixturePath;
using kestrio::test::ReadFile;
using kestrio::test::TestSysroot;
using kestrio::test::WriteFile;

namespace {

// A code of -1 means that the program did not start or could not be collected; otherwise it is
// what Wait returns.
struct Result {
  int code = -1;
  std::string out, err;
};

// A negative descriptor leaves that stream shared with the test. Otherwise dup2 puts the
// descriptor on 0, 1 or 2, and the copy does not carry the close-on-exec flag, so it survives into
// the program.
pid_t Spawn(const std::vector<std::string>& args, int in_fd, int out_fd, int err_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  std::vector<char*> argv;
  // These pointers lead into args, which must stay unchanged until posix_spawn returns.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so the first argument has to be a usable path.
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Reaps the child, so it may be called once for each pid. Exit codes pass through unchanged and a
// signal death becomes 128 plus the signal, for example 137 for SIGKILL.
int Wait(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs a program from argv with the given standard input, collecting its output.
Result RunProgram(const std::vector<std::string>& args, const std::string& input = "") {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the unused pipe ends out of the child. If it inherited the write end of
  // its own input, it would never see the end of that input.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return {};
  Result r;
  const pid_t pid = Spawn(args, in[0], out[1], err[1]);
  // The parent has to drop its copies of the child's ends: while it held the write ends of the
  // outputs, read could never report their end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // The whole input is written before any output is read, so it has to fit in the pipe's buffer;
  // the callers here send a short answer at most.
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  // The child sees the end of its input from here on, which is how an unanswered question is
  // simulated.
  close(in[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  // Both streams are read as data arrives, so a child that fills one pipe is not stuck while the
  // test waits on the other. The loop gives up after 30 seconds without any event.
  while (open_fds > 0 && poll(fds, 2, 30000) > 0) {
    for (int i = 0; i < 2; ++i) {
      // poll skips negative descriptors, so -1 marks a finished stream. POLLHUP has to count as
      // well: a closed and empty pipe reports only that, and the read then returns 0.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[65536];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  // A descriptor is still open here only if poll timed out or failed.
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  if (pid > 0) r.code = Wait(pid);
  return r;
}

Result Kreg(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), BinPath("kreg").string());
  return RunProgram(args, input);
}

}  // namespace

TEST(KregIt, TwoProcessesWriteAThousandValuesEachAndLoseNone) {
  TestSysroot root;
  // Neither writer finds this file at its start. Creating it once both are running lets them go
  // together, so their writes really compete.
  const fs::path go = root.path() / "go";
  ::setenv("REG_WRITER_GO", go.c_str(), 1);
  const std::string key = "SOFTWARE\\Zanthem\\Load";
  const pid_t a = Spawn({FixturePath("reg_writer").string(), key, "a", "1000"}, -1, -1, -1);
  const pid_t b = Spawn({FixturePath("reg_writer").string(), key, "b", "1000"}, -1, -1, -1);
  ::unsetenv("REG_WRITER_GO");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  const auto start = std::chrono::steady_clock::now();
  WriteFile(go, "");
  EXPECT_EQ(Wait(a), 0);
  EXPECT_EQ(Wait(b), 0);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("two writers, 1000 values each: %lld ms\n", static_cast<long long>(ms.count()));
  RecordProperty("two_writers_ms", static_cast<int>(ms.count()));

  const Result r = Kreg({"export", "HKLM\\" + key});
  ASSERT_EQ(r.code, 0) << r.err;
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(r.out.rfind("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zanthem\\Load]\n", 0), 0u);
  // Every value is there once, with its own data.
  std::set<std::string> seen;
  size_t pos = 0;
  // A value line begins right after a newline with a quote. pos then moves to the newline that
  // ends the line, which is also the one that may begin the next match.
  while ((pos = r.out.find("\n\"", pos)) != std::string::npos) {
    const size_t end = r.out.find('\n', pos + 1);
    const std::string line = r.out.substr(pos + 2, end - pos - 2);  // a-12"=...
    pos = end;
    const size_t dash = line.find('-'), quote = line.find("\"=");
    ASSERT_TRUE(dash != std::string::npos && quote != std::string::npos) << line;
    const std::string who = line.substr(0, dash), idx = line.substr(dash + 1, quote - dash - 1);
    const std::string data = line.substr(quote + 2);
    const int i = std::stoi(idx);
    // Even indexes hold 64-bit numbers, low byte first: 300 is 0x012C and gives 2c,01 and six zero
    // bytes. Two bytes are enough because the index stays below 1000. Odd ones hold a text such as
    // "a value 301".
    if (i % 2 == 0) {
      char want[64];
      std::snprintf(want, sizeof want, "hex(b):%02x,%02x,00,00,00,00,00,00", i & 0xFF, i >> 8);
      EXPECT_EQ(data, want) << who << i;
    } else {
      EXPECT_EQ(data, "\"" + who + " value " + idx + "\"");
    }
    EXPECT_TRUE(seen.insert(who + idx).second) << "twice: " << who << i;
  }
  // The insert above catches a value listed twice, and this count catches a lost one.
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(KregIt, AddQueryDeleteInTheMannerOfReg) {
  TestSysroot root;
  const std::string key = "HKLM\\SOFTWARE\\Zanthem\\Kestrio";
  // The steps run in order against one registry, so later ones rely on what earlier ones added or
  // deleted. Code 1 stands for an operation that failed and 2 for arguments that were not
  // accepted. An empty out_has matches any output.
  struct Step {
    std::vector<std::string> args;
    int code;
    std::string out_has;  // in stdout, or stderr for failures
  };
  // Some cases sit on a limit: 2000 is shown as 0x7d0, and 4294967296 is one more than a REG_DWORD
  // can hold. Key names and types are accepted in any case, and options may start with a dash.
  // Deleting with /va removes the values of the key but keeps its subkeys, which the later query
  // of Env proves.
  const Step steps[] = {
      {{"add", key, "/v", "Version", "/d", "5.2.1"}, 0, "The operation completed successfully."},
      {{"add", "hklm\\software\\zanthem\\kestrio", "/v", "ChannelId", "/t", "REG_QWORD", "/d", "2000"}, 0, ""},
      {{"add", key, "-v", "Flags", "-t", "reg_dword", "-d", "0x1F"}, 0, ""},
      {{"add", key, "/ve", "/d", "def"}, 0, ""},
      {{"add", key + "\\Env", "/v", "Paths", "/t", "REG_MULTI_SZ", "/d", "a;b", "/s", ";"}, 0, ""},
      {{"add", key, "/v", "Bin", "/t", "REG_BINARY", "/d", "00ff10"}, 0, ""},
      {{"query", key, "/v", "CHANNELID"}, 0, "    ChannelId    REG_QWORD    0x7d0\n"},
      {{"query", key}, 0, "    Flags    REG_DWORD    0x1f\n"},
      {{"query", key}, 0, "    (Default)    REG_SZ    def\n"},
      {{"query", key}, 0, "    Bin    REG_BINARY    00FF10\n"},
      {{"query", key}, 0, "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Zanthem\\Kestrio\\Env\n"},
      {{"query", "HKLM\\SOFTWARE\\Zanthem", "/s"}, 0, "    Paths    REG_MULTI_SZ    a\\0b\n"},
      {{"query", key, "/v", "Missing"}, 1, "unable to find"},
      {{"query", "HKLM\\SOFTWARE\\Nowhere"}, 1, "unable to find"},
      {{"add", key, "/v", "ChannelId", "/t", "REG_DWORD", "/d", "4294967296", "/f"}, 2, "REG_DWORD"},
      {{"add", key, "/v", "X", "/t", "REG_TEXT"}, 2, "Unknown type"},
      {{"add", key, "/v", "X", "/t", "REG_BINARY", "/d", "abc"}, 2, "even"},
      {{"add", "HKXX\\Software", "/v", "X"}, 2, "Invalid key name"},
      {{"add", key, "/v"}, 2, "needs a value"},
      {{"query", key, "/bogus"}, 2, "Unknown option"},
      {{"frobnicate"}, 2, "Unknown operation"},
      {{"delete", key, "/v", "Flags", "/f"}, 0, "completed successfully"},
      {{"query", key, "/v", "Flags"}, 1, "unable to find"},
      {{"delete", key, "/v", "Flags", "/f"}, 1, "unable to find"},
      {{"delete", "HKLM", "/f"}, 1, "hive root"},
      {{"delete", "HKCR", "/f"}, 1, "hive root"},
      {{"delete", key, "/va", "/f"}, 0, ""},
      {{"query", key, "/ve"}, 1, "unable to find"},
      {{"query", key + "\\Env", "/v", "Paths"}, 0, "a\\0b"},
      {{"delete", "HKLM\\SOFTWARE\\Zanthem", "/f"}, 0, ""},
      {{"query", key}, 1, "unable to find"},
      {{"/?"}, 0, "Exit codes"},
  };
  for (const auto& s : steps) {
    std::string cmd;
    for (const auto& a : s.args) cmd += a + " ";
    SCOPED_TRACE(cmd);
    const Result r = Kreg(s.args);
    EXPECT_EQ(r.code, s.code) << r.out << r.err;
    // Failure messages are expected on stderr, so a message on the wrong stream fails the step.
    const std::string& where = s.code == 0 ? r.out : r.err;
    EXPECT_NE(where.find(s.out_has), std::string::npos) << "stdout: " << r.out << "\nstderr: " << r.err;
  }
}

TEST(KregIt, AsksBeforeOverwritingOrDeleting) {
  TestSysroot root;
  ASSERT_EQ(Kreg({"add", "HKCU\\K", "/v", "v", "/d", "1"}).code, 0);
  // No answer (end of input) and "no" both cancel; "yes" goes ahead.
  Result r = Kreg({"add", "HKCU\\K", "/v", "v", "/d", "2"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("Value v exists, overwrite (Yes/No)?"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("cancelled"), std::string::npos);
  // A refused deletion must leave the key in place; the next command still finds the value and
  // asks about it.
  EXPECT_EQ(Kreg({"delete", "HKCU\\K"}, "no\n").code, 1);
  EXPECT_EQ(Kreg({"add", "HKCU\\K", "/v", "v", "/d", "3"}, "yes\n").code, 0);
  EXPECT_EQ(utils::RegReadString(HKEY_CURRENT_USER, u"K", u"v", u""), u"3");
  EXPECT_EQ(Kreg({"delete", "HKCU\\K"}, "y\n").code, 0);
  // The fallback text comes back only when the value is missing, so the key went together with its
  // value.
  EXPECT_EQ(utils::RegReadString(HKEY_CURRENT_USER, u"K", u"v", u"gone"), u"gone");
}

TEST(KregIt, ExportWritesTheRegeditFormat) {
  TestSysroot root;
  using namespace registry;
  const std::u16string key = u"SOFTWARE\\Zanthem\\Kestrio";
  // Stores the bytes exactly as given under any type, which allows data that does not fit its
  // type. A failed ASSERT leaves only this lambda, not the test.
  auto raw = [&](std::u16string_view sub, std::u16string_view name, uint32_t type, std::vector<uint8_t> d) {
    Key k;
    ASSERT_EQ(CreateKey(HKEY_LOCAL_MACHINE, sub, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    ASSERT_EQ(SetValue(k.get(), name, type, d), ERROR_SUCCESS);
  };
  ASSERT_TRUE(utils::RegWriteString(HKEY_LOCAL_MACHINE, key, u"", u"default"));
  ASSERT_TRUE(utils::RegWriteString(HKEY_LOCAL_MACHINE, key, u"Install\"Path", u"C:\\Program Files\\\"x\""));
  ASSERT_TRUE(utils::RegWriteQword(HKEY_LOCAL_MACHINE, key, u"ChannelId", 2000));
  raw(key, u"Flag", REG_DWORD, {0x1F, 0, 0, 0});
  raw(key, u"Temp", REG_EXPAND_SZ, {'%', 0, 'T', 0, '%', 0, 0, 0});
  raw(key, u"List", REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0});
  // A text without its final zero cannot be written in quotes without losing that fact, so the
  // export falls back to hex(1).
  raw(key, u"NoNul", REG_SZ, {'a', 0, 'b', 0});
  // Two bytes are too few for a dword, so these are exported as hex(4) with their real length.
  raw(key, u"Short", REG_DWORD, {1, 2});
  // Forty bytes force a line break: the name and "hex:" take 11 characters, 22 bytes with commas
  // take 66, and the backslash makes 78. The other 18 bytes go on the next line.
  raw(key, u"Blob", REG_BINARY, std::vector<uint8_t>(40, 0xAB));
  ASSERT_TRUE(utils::RegWriteString(HKEY_LOCAL_MACHINE, key + u"\\Env", u"Publisher", u"Zanthem科技有限公司"));
  // This key lies beside the exported one and must not show up in the output.
  ASSERT_TRUE(utils::RegWriteString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Other", u"v", u"not exported"));

  const std::string want =
      "Windows Registry Editor Version 5.00\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zanthem\\Kestrio]\n"
      "@=\"default\"\n"
      "\"Install\\\"Path\"=\"C:\\\\Program Files\\\\\\\"x\\\"\"\n"
      "\"ChannelId\"=hex(b):d0,07,00,00,00,00,00,00\n"
      "\"Flag\"=dword:0000001f\n"
      "\"Temp\"=hex(2):25,00,54,00,25,00,00,00\n"
      "\"List\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
      "\"NoNul\"=hex(1):61,00,62,00\n"
      "\"Short\"=hex(4):01,02\n"
      // Lines of at most 78 characters, as regedit wraps them.
      "\"Blob\"=hex:ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,\\\n"
      "  ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zanthem\\Kestrio\\Env]\n"
      "\"Publisher\"=\"Zanthem科技有限公司\"\n"
      "\n";
  // The key is asked for in lower case, but the headings must show the spelling it was created
  // with.
  Result r = Kreg({"export", "hklm\\software\\zanthem\\kestrio"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, want);

  // To a file: UTF-16LE with a byte-order mark and CRLF line ends, as regedit writes it.
  const fs::path file = root.path() / "out.reg";
  r = Kreg({"export", "HKLM\\SOFTWARE\\Zanthem\\Kestrio", file.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  std::u16string wide = u"\uFEFF";
  // If the conversion failed, the empty fallback would make the comparison below fail.
  const std::u16string want16 = registry::FromUtf8(want).value_or(u"");
  for (char16_t c : want16) {
    if (c == u'\n') wide += u'\r';
    wide += c;
  }
  std::string bytes;
  // The low byte goes first, so the mark U+FEFF becomes FF FE.
  for (char16_t c : wide) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two binary buffers.
  EXPECT_TRUE(ReadFile(file) == bytes);
  EXPECT_EQ(Kreg({"export", "HKLM\\SOFTWARE\\Zanthem\\Kestrio", file.string()}).code, 1);  // exists, no answer
  // The /y option answers the overwrite question, so the same command now succeeds.
  EXPECT_EQ(Kreg({"export", "HKLM\\SOFTWARE\\Zanthem\\Kestrio", file.string(), "/y"}).code, 0);
  EXPECT_EQ(Kreg({"export", "HKLM\\SOFTWARE\\Nowhere", "-"}).code, 1);
  // A missing target folder is an error; it is not created on the way.
  EXPECT_EQ(Kreg({"export", "HKLM\\SOFTWARE\\Zanthem", (root.path() / "no" / "dir.reg").string()}).code, 1);
}

TEST(KregIt, ReportsABrokenDatabaseAndTheFailureHook) {
  TestSysroot root;
  ASSERT_EQ(Kreg({"add", "HKLM\\SOFTWARE\\Zanthem", "/v", "v", "/d", "1"}).code, 0);
  root.SetMachine("registry_fail_writes", {"HKLM\\SOFTWARE\\Zanthem"});
  // A cancelled question also ends with 1, so /f is needed to be sure that the failure comes from
  // the write.
  Result r = Kreg({"add", "HKLM\\SOFTWARE\\Zanthem", "/v", "v", "/d", "2", "/f"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Access is denied."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("registry_fail_writes"), std::string::npos) << r.err;
  EXPECT_EQ(Kreg({"query", "HKLM\\SOFTWARE\\Zanthem", "/v", "v"}).code, 0);

  // The second sysroot takes over from the first while both exist, as the path expected in the
  // message below shows.
  TestSysroot broken;
  WriteFile(broken.path() / "registry.db", std::string(4096, '\x5A'));
  r = Kreg({"query", "HKLM\\SOFTWARE"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("corrupt"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find((broken.path() / "registry.db").string()), std::string::npos) << r.err;
  // The damaged file must stay byte for byte as it was, neither repaired nor replaced.
  EXPECT_EQ(ReadFile(broken.path() / "registry.db"), std::string(4096, '\x5A'));
}

TEST(KregIt, AWriterKilledMidwayLeavesEveryCommittedValue) {
  TestSysroot root;
  // A million values keep the writer busy long enough to be killed in the middle of its work.
  const pid_t w = Spawn({FixturePath("reg_writer").string(), "SOFTWARE\\Killed", "k", "1000000"}, -1, -1, -1);
  ASSERT_GT(w, 0);
  // Kill it once it has written a few hundred values.
  for (int i = 0; i < 5000 && !utils::RegReadString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Killed", u"k-301", u"").size(); ++i)
    usleep(1000);
  kill(w, SIGKILL);
  // This code proves that the signal ended the writer; a normal end would give its own exit code.
  EXPECT_EQ(Wait(w), 128 + SIGKILL);

  // Values are written one after another, each committed before the next: all up to the last
  // one are there, and the database is sound.
  registry::Key k;
  ASSERT_EQ(registry::OpenKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Killed", registry::KEY_READ, &k), registry::ERROR_SUCCESS);
  std::vector<registry::Value> values;
  ASSERT_EQ(registry::ListValues(k.get(), &values), registry::ERROR_SUCCESS);
  // Value k-301 was awaited, so with numbering from 0 at least 302 values should be there. If the
  // waiting loop ran out of tries, this check stops the test.
  ASSERT_GT(values.size(), 300u);
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string name = "k-" + std::to_string(i);
    // The position must equal the number in the name, so a gap, a repeat or a changed order all
    // fail. The names are plain ASCII, so widening each character is enough.
    ASSERT_EQ(values[i].name, std::u16string(name.begin(), name.end()));
  }
  const Result r = Kreg({"export", "HKLM\\SOFTWARE\\Killed"});
  EXPECT_EQ(r.code, 0) << r.err;
  // A new write must also succeed, which shows that the killed writer left no lock behind.
  ASSERT_TRUE(utils::RegWriteString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Killed", u"after", u"ok"));
  EXPECT_EQ(utils::RegReadString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Killed", u"after", u""), u"ok");
}

TEST(KregIt, ADatabaseTheUserCannotWriteOrReadIsAClearError) {
  // Only root can switch to another user, and setpriv does that for the kreg child alone.
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  TestSysroot root;
  // Written by another process, so that this one holds no connection and no WAL files stay.
  ASSERT_EQ(Kreg({"add", "HKLM\\SOFTWARE\\Zanthem", "/v", "v", "/d", "1"}).code, 0);
  // The folder is opened to everyone, so the refusals below come from the mode of the database
  // file.
  fs::permissions(root.path(), fs::perms::all);
  const fs::path db = root.path() / "registry.db";
  // setpriv changes the user and then runs kreg in its own place, so the exit code and output are
  // those of kreg.
  auto as_nobody = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               BinPath("kreg").string()});
    return RunProgram(args);
  };
  // Others may read but not write, so the query works and the forced add is refused.
  fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  Result r = as_nobody({"query", "HKLM\\SOFTWARE\\Zanthem", "/v", "v"});
  EXPECT_EQ(r.code, 0) << r.err;
  r = as_nobody({"add", "HKLM\\SOFTWARE\\Zanthem", "/v", "v", "/d", "2", "/f"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Access is denied."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(db.string()), std::string::npos) << r.err;

  // Now only the owner may read, so even a query has to fail with the access error.
  fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write);
  r = as_nobody({"query", "HKLM\\SOFTWARE\\Zanthem"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Access is denied."), std::string::npos) << r.err;
  // Back as root, the old value 1 is still there, so the refused write changed nothing.
  EXPECT_EQ(Kreg({"query", "HKLM\\SOFTWARE\\Zanthem", "/v", "v"}).out.find("REG_SZ    1") != std::string::npos, true);
}

TEST(KregIt, SyntaxErrorsSayWhatIsWrong) {
  TestSysroot root;
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"export"}, "export takes a key name and, optionally, a file name."},
      {{"export", "HKLM\\SOFTWARE", "a.reg", "b.reg"}, "export takes a key name and, optionally, a file name."},
      {{"query", "HKLM\\SOFTWARE", "/zz"}, "Unknown option /zz."},
      {{"add", "HKLM\\SOFTWARE", "--force"}, "Unknown option --force."},
      {{"query", "HKLM\\SOFTWARE", "/v"}, "The option /v needs a value."},
      {{"frobnicate"}, "Unknown operation frobnicate."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const Result r = Kreg(c.args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.err, std::string("ERROR: Invalid syntax. ") + c.message + "\nType \"kreg /?\" for usage.\n");
  }
}

// The machine facts kreg reads (the registry's write-failure switch) come from a file of the root:
// one nested 100,000 deep is refused, not followed into a stack overflow.
TEST(KregIt, DeeplyNestedMachineFactsAreRefused) {
  TestSysroot root;
  kestrio::test::WriteFile(root.path() / "machine.json",
                           R"({"registry_fail_writes": )" + std::string(100'000, '[') + std::string(100'000, ']') + "}");
  const Result add = Kreg({"add", "HKCU\\K", "/v", "v", "/d", "1"});
  EXPECT_EQ(add.code, 0) << add.err;
  EXPECT_NE(add.err.find("machine.json is not valid JSON"), std::string::npos) << add.err;
  const Result query = Kreg({"query", "HKCU\\K", "/v", "v"});
  EXPECT_EQ(query.code, 0) << query.err;
  EXPECT_NE(query.out.find("REG_SZ"), std::string::npos) << query.out;
}
