// The packaging tool: what it refuses to write, and where it writes.
#include <filesystem>

#include <gtest/gtest.h>

#include "global_config.h"
#include "support/run_program.h"
#include "support/test_sysroot.h"

using namespace kestrio::test;
namespace fs = std::filesystem;

// Each case runs the packer with its own payload arguments against the same input and output
// paths, and expects exit code 2, the exact message and no output file. The payload limit is
// 1048576 bytes, counted over the whole JSON text and its padding.
TEST(KestrioPack, PayloadsNoReaderAcceptsAreRefused) {
  TestSysroot root;
  const fs::path in = root.path() / "in.exe";
  const fs::path out = root.path() / "out.exe";
  WriteFile(in, "MZ-program-bytes");
  WriteFile(root.path() / "empty.json", "");
  // The x run alone fills the limit, and the 17 characters before it and 2 after it bring the
  // total to 1048595, the number the second message must show. In the third case the 16 bytes of
  // JSON plus 1048576 of padding give 1048592.
  WriteFile(root.path() / "huge.json", R"({"display_name":")" + std::string(1u << 20, 'x') + "\"}");
  struct Case { const char* what; std::vector<std::string> args; const char* message; };
  const Case cases[] = {
      {"empty payload", {"--json-file", (root.path() / "empty.json").string(), "--no-json-check"},
       "kestrio-pack: the channel payload is empty"},
      {"payload over 1 MiB", {"--json-file", (root.path() / "huge.json").string()},
       "kestrio-pack: the channel payload has 1048595 bytes, more than the 1048576 a reader accepts"},
      {"padding over 1 MiB", {"--json", R"({"channel_id":1})", "--pad", "1048576"},
       "kestrio-pack: the channel payload has 1048592 bytes, more than the 1048576 a reader accepts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"--in", in.string(), "--out", out.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramResult r = RunProgram(BinPath("kestrio-pack"), args);
    EXPECT_EQ(r.exit_code, 2) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(out));
  }
  // Checked once after all cases, since they share the folder: a temporary file left by any
  // refused run would still be here.
  for (const auto& e : fs::directory_iterator(root.path()))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << "no temporary file left: " << e.path();
}

TEST(KestrioPack, ALinkPlantedAtTheTemporaryNameIsNotFollowed) {
  TestSysroot root;
  const fs::path in = root.path() / "in.exe";
  const fs::path out = root.path() / "out.exe";
  const fs::path victim = root.path() / "victim";
  WriteFile(in, "MZ-program-bytes");
  WriteFile(victim, "precious");
  // The link sits at the output name plus .tmp and points at an existing file, so a write that
  // followed it would replace the text checked below.
  fs::create_symlink(victim, root.path() / "out.exe.tmp");
  const std::string json = R"({"channel_id":2999})";
  const ProgramResult r =
      RunProgram(BinPath("kestrio-pack"), {"--in", in.string(), "--out", out.string(), "--json", json});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_TRUE(fs::is_symlink(root.path() / "out.exe.tmp")) << "what was there is left alone";
  EXPECT_EQ(ReadChannelBlock(out.string()), json);
  // The packed file must carry the permissions of the input, not those a newly created file would
  // get.
  EXPECT_EQ(fs::status(out).permissions(), fs::status(in).permissions());
}

// Every refusal names its reason: the option at fault, or the system's reason for a file that
// cannot be read.
TEST(KestrioPack, RefusalsSayWhy) {
  TestSysroot root;
  const fs::path in = root.path() / "in.exe";
  const fs::path out = root.path() / "out.exe";
  WriteFile(in, "MZ-program-bytes");
  const std::string json = R"({"channel_id":1})";
  const std::string missing = (root.path() / "missing.json").string();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  };
  const Case cases[] = {
      {"empty --json", {"--in", in.string(), "--json", ""}, 2, "kestrio-pack: the channel text of --json is empty\n"},
      {"neither", {"--in", in.string()}, 2, "kestrio-pack: give exactly one of --json and --json-file\n"},
      {"both", {"--in", in.string(), "--json", json, "--json-file", missing}, 2,
       "kestrio-pack: give exactly one of --json and --json-file\n"},
      {"unreadable JSON file", {"--in", in.string(), "--json-file", missing}, 1,
       "kestrio-pack: cannot read " + missing + ": No such file or directory\n"},
      {"input is a folder", {"--in", root.path().string(), "--json", json}, 1,
       "kestrio-pack: cannot read " + root.path().string() + ": Is a directory\n"},
      {"unknown option", {"--in", in.string(), "--json", json, "--pad-to", "4"}, 2,
       "kestrio-pack: unknown option --pad-to (--help lists the options)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"--out", out.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramResult r = RunProgram(BinPath("kestrio-pack"), args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
    EXPECT_EQ(r.output, c.message);
    EXPECT_FALSE(fs::exists(out));
  }
}
