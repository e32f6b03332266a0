/*
 * Checks reading, writing and deleting registry values through the utils functions, with the
 * lower-level registry calls used to plant malformed bytes and to inspect what was really stored.
 * Each test opens its own TestSysroot first, so what it writes stays apart from the other tests.
 * The later tests build on these functions: the URL protocol, the uninstall entry and the mark and
 * duration records are written and then read back value by value. PathsConfig is shared by the
 * whole process and decides the product key that the records use.
 */
#include "common/utils/registry.h"

#include <gtest/gtest.h>

#include "common/paths_config.h"
#include "support/test_sysroot.h"
#include "support/value_bytes.h"

using kestrio::test::Bytes;
using kestrio::test::Sz;
using kestrio::test::TestSysroot;
using kestrio::test::Utf16;
using namespace registry;

namespace {

constexpr std::u16string_view kProduct = u"SOFTWARE\\Zanthem\\Kestrio";

// Stores a value exactly as given, malformed or not.
void Raw(HKEY root, std::u16string_view sub, std::u16string_view name, uint32_t type, const std::vector<uint8_t>& d) {
  Key k;
  // ASSERT in a void helper returns only from the helper, so after a failure here the calling test
  // goes on with the value not stored.
  ASSERT_EQ(CreateKey(root, sub, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  ASSERT_EQ(SetValue(k.get(), name, type, d), ERROR_SUCCESS);
}

// The result is empty both for a missing key and for a key with no values; KeyExists tells them
// apart. Values come in the order in which they were written, which the tests rely on when they
// index the result.
std::vector<Value> Values(HKEY root, std::u16string_view sub) {
  Key k;
  std::vector<Value> v;
  if (OpenKey(root, sub, KEY_READ, &k) == ERROR_SUCCESS) ListValues(k.get(), &v);
  return v;
}

bool KeyExists(HKEY root, std::u16string_view sub) {
  Key k;
  return OpenKey(root, sub, KEY_READ, &k) == ERROR_SUCCESS;
}

}  // namespace

TEST(UtilsRegistry, ReadStringGivesTheTextOnlyForWellFormedStrings) {
  TestSysroot root;
  // 0xDC01 is a low surrogate with no high one before it, so it is not valid UTF-16. A value may
  // contain it, but a key path may not, as the last check shows.
  const std::u16string lone(1, static_cast<char16_t>(0xDC01));
  // In these cases the default comes back for anything but a REG_SZ or REG_EXPAND_SZ with an even
  // byte count and a terminating NUL. A lone NUL is a valid empty text and gives "", which keeps
  // it apart from zero bytes of data.
  const struct {
    const char* what;
    uint32_t type;
    std::vector<uint8_t> data;
    std::u16string want;
  } cases[] = {
      {"REG_SZ with its NUL", REG_SZ, Sz(u"C:\\Program Files\\Zanthem\\Kestrio"), u"C:\\Program Files\\Zanthem\\Kestrio"},
      {"non-ASCII", REG_SZ, Sz(u"Zanthem科技有限公司"), u"Zanthem科技有限公司"},
      {"REG_EXPAND_SZ stays unexpanded", REG_EXPAND_SZ, Sz(u"%TEMP%\\x"), u"%TEMP%\\x"},
      {"no terminating NUL", REG_SZ, Utf16(u"abc"), u"<default>"},
      {"odd byte count", REG_SZ, Bytes({'a', 0, 0, 0, 0}), u"<default>"},
      {"zero bytes", REG_SZ, {}, u"<default>"},
      {"one byte", REG_SZ, Bytes({0}), u"<default>"},
      {"a lone NUL", REG_SZ, Bytes({0, 0}), u""},
      {"text ends at its first NUL", REG_SZ, Utf16(std::u16string(u"ab\0cd\0", 6)), u"ab"},
      {"REG_MULTI_SZ", REG_MULTI_SZ, Utf16(std::u16string(u"a\0b\0\0", 5)), u"<default>"},
      {"REG_DWORD", REG_DWORD, Bytes({1, 0, 0, 0}), u"<default>"},
      {"REG_BINARY", REG_BINARY, Utf16(std::u16string(u"x\0", 2)), u"<default>"},
      {"unpaired surrogate is returned as stored", REG_SZ, Sz(u"a" + lone), u"a" + lone},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own value name, va to vm for the 13 cases, so a refused value cannot be
    // mistaken for one left by an earlier case.
    const std::u16string name = u"v" + std::u16string(1, static_cast<char16_t>(u'a' + i++));
    Raw(HKEY_LOCAL_MACHINE, kProduct, name, c.type, c.data);
    EXPECT_EQ(utils::RegReadString(HKEY_LOCAL_MACHINE, kProduct, name, u"<default>"), c.want);
  }
  EXPECT_EQ(utils::RegReadString(HKEY_LOCAL_MACHINE, kProduct, u"missing", u"d"), u"d");
  EXPECT_EQ(utils::RegReadString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Missing", u"va", u"d"), u"d");
  EXPECT_EQ(utils::RegReadString(HKEY_CURRENT_USER, kProduct, u"va", u"d"), u"d");
  // A name that is not valid UTF-16 is a failed read, not a crash.
  EXPECT_EQ(utils::RegReadString(HKEY_LOCAL_MACHINE, std::u16string(kProduct) + lone, u"va", u"d"), u"d");
}

TEST(UtilsRegistry, ReadQwordTakesOnlyEightByteQwords) {
  TestSysroot root;
  // Data is little-endian: D0 07 is 0x07D0, or 2000, and a 1 in the fifth byte adds 2^32, giving
  // 4294969296. Type and size must both match, so neither a REG_DWORD nor a REG_QWORD of four or
  // nine bytes is widened or cut to fit.
  const struct {
    const char* what;
    uint32_t type;
    std::vector<uint8_t> data;
    std::optional<uint64_t> want;
  } cases[] = {
      {"2000", REG_QWORD, Bytes({0xD0, 0x07, 0, 0, 0, 0, 0, 0}), 2000},
      {"above 32 bits", REG_QWORD, Bytes({0xD0, 0x07, 0, 0, 1, 0, 0, 0}), 4294969296ull},
      {"all bits", REG_QWORD, Bytes({255, 255, 255, 255, 255, 255, 255, 255}), UINT64_MAX},
      {"REG_SZ \"2000\"", REG_SZ, Utf16(std::u16string(u"2000\0", 5)), std::nullopt},
      {"REG_DWORD", REG_DWORD, Bytes({1, 0, 0, 0}), std::nullopt},
      {"four-byte REG_QWORD", REG_QWORD, Bytes({1, 0, 0, 0}), std::nullopt},
      {"nine-byte REG_QWORD", REG_QWORD, Bytes({1, 0, 0, 0, 0, 0, 0, 0, 0}), std::nullopt},
      {"empty REG_QWORD", REG_QWORD, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The same value is overwritten in each case, type and data together. It is written as
    // ChannelId and read as channelid, because value names ignore case.
    Raw(HKEY_CURRENT_USER, kProduct, u"ChannelId", c.type, c.data);
    EXPECT_EQ(utils::RegReadQword(HKEY_CURRENT_USER, kProduct, u"channelid"), c.want);
  }
  EXPECT_EQ(utils::RegReadQword(HKEY_CURRENT_USER, kProduct, u"missing"), std::nullopt);
  EXPECT_EQ(utils::RegReadQword(HKEY_LOCAL_MACHINE, kProduct, u"ChannelId"), std::nullopt);
}

TEST(UtilsRegistry, WritesStoreExactBytesAndCreateKeys) {
  TestSysroot root;
  const std::u16string key = u"SOFTWARE\\Zanthem\\Kestrio\\Settings\\KestrioStore";
  ASSERT_TRUE(utils::RegWriteString(HKEY_LOCAL_MACHINE, key, u"InstallPath", u"D:\\Program Files\\Zanthem\\Kestrio"));
  // The text ends at its first NUL: of the five characters ab\0cd only "ab" and its NUL are
  // stored, six bytes.
  ASSERT_TRUE(utils::RegWriteString(HKEY_LOCAL_MACHINE, key, u"Cut", std::u16string(u"ab\0cd", 5)));
  ASSERT_TRUE(utils::RegWriteString(HKEY_LOCAL_MACHINE, key, u"", u"default"));
  // An empty text under a non-empty name does store a value: just the NUL, two zero bytes.
  ASSERT_TRUE(utils::RegWriteString(HKEY_LOCAL_MACHINE, key, u"Empty", u""));
  ASSERT_TRUE(utils::RegWriteQword(HKEY_LOCAL_MACHINE, key, u"ClientType", static_cast<uint64_t>(int64_t{-1})));
  ASSERT_TRUE(utils::RegWriteQword(HKEY_LOCAL_MACHINE, key, u"ChannelId", 2000));
  const auto v = Values(HKEY_LOCAL_MACHINE, key);
  ASSERT_EQ(v.size(), 6u);
  EXPECT_EQ(v[0].type, REG_SZ);
  EXPECT_EQ(v[0].data, Sz(u"D:\\Program Files\\Zanthem\\Kestrio"));
  EXPECT_EQ(v[1].data, Utf16(std::u16string(u"ab\0", 3)));
  EXPECT_EQ(v[2].name, u"");
  EXPECT_EQ(v[3].data, Bytes({0, 0}));
  EXPECT_EQ(v[4].type, REG_QWORD);
  EXPECT_EQ(v[4].data, Bytes({255, 255, 255, 255, 255, 255, 255, 255}));
  EXPECT_EQ(v[5].data, Bytes({0xD0, 0x07, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(utils::RegReadString(HKEY_LOCAL_MACHINE, key, u"installpath", u""), u"D:\\Program Files\\Zanthem\\Kestrio");

  // An empty name and an empty text only make the key.
  ASSERT_TRUE(utils::RegWriteString(HKEY_CURRENT_USER, u"SOFTWARE\\Zanthem\\Kestrio\\Env", u"", u""));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, u"SOFTWARE\\Zanthem\\Kestrio\\Env"));
  EXPECT_TRUE(Values(HKEY_CURRENT_USER, u"SOFTWARE\\Zanthem\\Kestrio\\Env").empty());
}

TEST(UtilsRegistry, WritesFailUnderTheFailureHook) {
  TestSysroot root;
  // Written before the hook is set, so there is an old value that the refused overwrite and the
  // refused delete must leave as it was.
  ASSERT_TRUE(utils::RegWriteString(HKEY_LOCAL_MACHINE, kProduct, u"Version", u"1.0.0.0"));
  // The hook takes key paths with the short hive name and also covers the keys below them, so both
  // Kestrio and the not yet existing New are refused.
  root.SetMachine("registry_fail_writes", {"HKLM\\SOFTWARE\\Zanthem"});
  EXPECT_FALSE(utils::RegWriteString(HKEY_LOCAL_MACHINE, kProduct, u"InstallPath", u"C:\\x"));
  EXPECT_FALSE(utils::RegWriteString(HKEY_LOCAL_MACHINE, kProduct, u"Version", u"2.0"));
  EXPECT_FALSE(utils::RegWriteQword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\New", u"ClientType", 1));
  EXPECT_FALSE(utils::RegDeleteTree(HKEY_LOCAL_MACHINE, kProduct));
  EXPECT_EQ(utils::RegReadString(HKEY_LOCAL_MACHINE, kProduct, u"Version", u""), u"1.0.0.0");
  // A refused write must not leave an empty key behind.
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\New"));
  // The user hive and other machine keys are untouched by the hook.
  EXPECT_TRUE(utils::RegWriteQword(HKEY_CURRENT_USER, kProduct, u"ClientType", 1));
  EXPECT_TRUE(utils::RegWriteString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows", u"x", u"y"));
}

TEST(UtilsRegistry, DeleteTreeRemovesNestedKeysAndCountsMissingAsDeleted) {
  TestSysroot root;
  for (auto sub : {u"Env\\GraphicInfo\\KestrioInstaller.exe", u"Env\\GraphicInfo\\dxdiag.exe", u"Mark", u"Kestrio"})
    ASSERT_TRUE(utils::RegWriteQword(HKEY_LOCAL_MACHINE, std::u16string(kProduct) + u"\\" + sub, u"v", 1));
  ASSERT_TRUE(utils::RegWriteString(HKEY_LOCAL_MACHINE, kProduct, u"Version", u"1"));
  // Kestrio2 begins with the same text as the deleted key but is its sibling. Deletion by plain
  // text prefix would take it too.
  ASSERT_TRUE(utils::RegWriteString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio2", u"Version", u"1"));

  EXPECT_TRUE(utils::RegDeleteTree(HKEY_LOCAL_MACHINE, kProduct));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kProduct));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, std::u16string(kProduct) + u"\\Env\\GraphicInfo"));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio2"));
  EXPECT_TRUE(utils::RegDeleteTree(HKEY_LOCAL_MACHINE, kProduct));
  EXPECT_TRUE(utils::RegDeleteTree(HKEY_CURRENT_USER, u"SOFTWARE\\Never\\There"));
  // A trailing backslash names the same key.
  EXPECT_TRUE(utils::RegDeleteTree(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio2\\"));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio2"));
  // A hive is never deleted.
  ASSERT_TRUE(utils::RegWriteString(HKEY_CURRENT_USER, kProduct, u"V36", u"id"));
  EXPECT_FALSE(utils::RegDeleteTree(HKEY_CURRENT_USER, u""));
  EXPECT_EQ(utils::RegReadString(HKEY_CURRENT_USER, kProduct, u"V36", u""), u"id");
}

TEST(UtilsRegistry, UrlProtocolIsSixWritesUnderClassesRoot) {
  TestSysroot root;
  const std::u16string launcher = u"D:\\Program Files\\Zanthem\\Kestrio\\Application\\KestrioLauncher.exe";
  ASSERT_TRUE(utils::RegisterUrlProtocol(u"Kestrio", u"Kestrio class", launcher));
  // Writes under the classes root land in the machine hive here: HKEY_CLASSES_ROOT\Kestrio and
  // this path show the same key.
  const std::u16string base = u"SOFTWARE\\Classes\\Kestrio";
  const auto top = Values(HKEY_LOCAL_MACHINE, base);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].name, u"");
  EXPECT_EQ(utils::RegReadString(HKEY_CLASSES_ROOT, u"Kestrio", u"", u"?"), u"Kestrio class");
  EXPECT_EQ(utils::RegReadString(HKEY_CLASSES_ROOT, u"Kestrio", u"URL Protocol", u"?"), launcher);
  EXPECT_EQ(utils::RegReadString(HKEY_CLASSES_ROOT, u"Kestrio\\DefaultIcon", u"", u"?"), launcher + u",1");
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"Kestrio\\shell"));
  EXPECT_TRUE(Values(HKEY_CLASSES_ROOT, u"Kestrio\\shell").empty());
  EXPECT_TRUE(Values(HKEY_CLASSES_ROOT, u"Kestrio\\shell\\open").empty());
  // The quotes keep a path with spaces, such as D:\Program Files, as one argument, and Windows
  // replaces %1 with the opened URL.
  EXPECT_EQ(utils::RegReadString(HKEY_CLASSES_ROOT, u"Kestrio\\shell\\open\\command", u"", u"?"),
            u"\"" + launcher + u"\" \"%1\"");
  EXPECT_EQ(Values(HKEY_CLASSES_ROOT, u"Kestrio\\DefaultIcon").size(), 1u);
  EXPECT_EQ(Values(HKEY_CLASSES_ROOT, u"Kestrio\\shell\\open\\command").size(), 1u);

  // One failing write fails the result; the others are still made.
  TestSysroot second;
  second.SetMachine("registry_fail_writes", {"HKCR\\Kestrio\\DefaultIcon"});
  EXPECT_FALSE(utils::RegisterUrlProtocol(u"Kestrio", u"Kestrio class", launcher));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"Kestrio\\DefaultIcon"));
  EXPECT_EQ(utils::RegReadString(HKEY_CLASSES_ROOT, u"Kestrio\\shell\\open\\command", u"", u"?"),
            u"\"" + launcher + u"\" \"%1\"");
}

TEST(UtilsRegistry, UninstallEntryHasFiveValuesAndAQuotedCommand) {
  TestSysroot root;
  const std::u16string uninstaller = u"D:\\Program Files\\Zanthem\\Kestrio\\Application\\Uninstall.exe";
  ASSERT_TRUE(utils::WriteUninstallEntry(u"Kestrio", uninstaller, u"ZanthemPindora", u"5.2.1.1001",
                                         u"Zanthem科技有限公司", uninstaller));
  const auto v = Values(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrio");
  ASSERT_EQ(v.size(), 5u);
  const std::u16string names[] = {u"DisplayIcon", u"DisplayName", u"DisplayVersion", u"Publisher", u"UninstallString"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(v[i].name, names[i]);
    EXPECT_EQ(v[i].type, REG_SZ);
  }
  const std::u16string key = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrio";
  EXPECT_EQ(utils::RegReadString(HKEY_LOCAL_MACHINE, key, u"DisplayIcon", u""), uninstaller);
  EXPECT_EQ(utils::RegReadString(HKEY_LOCAL_MACHINE, key, u"Publisher", u""), u"Zanthem科技有限公司");
  // The path is given bare and comes back in quotes, because it contains a space and would
  // otherwise split after D:\Program.
  EXPECT_EQ(utils::RegReadString(HKEY_LOCAL_MACHINE, key, u"UninstallString", u""), u"\"" + uninstaller + u"\"");
  // A command that is already quoted is kept as given.
  ASSERT_TRUE(utils::WriteUninstallEntry(u"Kestrio", uninstaller, u"ZanthemPindora", u"5.2.1.1001", u"Z",
                                         u"\"" + uninstaller + u"\" /S"));
  // Quoting again would put the /S switch inside the quotes and break the command. The second call
  // also replaces the values of the first.
  EXPECT_EQ(utils::RegReadString(HKEY_LOCAL_MACHINE, key, u"UninstallString", u""), u"\"" + uninstaller + u"\" /S");
}

TEST(UtilsRegistry, MarkFlagIsSetOnlyByANonZeroQword) {
  TestSysroot root;
  utils::MarkFlag mark(u"vevid.sdk.desktop_link.mark");
  EXPECT_EQ(mark.key(), u"SOFTWARE\\Zanthem\\Kestrio\\Mark");
  EXPECT_FALSE(mark.IsSet());
  // Only the type REG_QWORD counts, whatever the data looks like. The last case has its 1 in the
  // highest byte, so the value is 2^56; a test of the low 32 bits alone would take it for zero.
  const struct {
    uint32_t type;
    std::vector<uint8_t> data;
    bool set;
  } cases[] = {
      {REG_SZ, Utf16(std::u16string(u"1\0", 2)), false},
      {REG_DWORD, Bytes({1, 0, 0, 0}), false},
      {REG_QWORD, Bytes({0, 0, 0, 0, 0, 0, 0, 0}), false},
      {REG_QWORD, Bytes({0, 0, 0, 0, 0, 0, 0, 1}), true},
  };
  for (const auto& c : cases) {
    Raw(HKEY_CURRENT_USER, mark.key(), mark.value_name(), c.type, c.data);
    EXPECT_EQ(mark.IsSet(), c.set);
  }
  ASSERT_TRUE(utils::RegDeleteTree(HKEY_CURRENT_USER, mark.key()));
  ASSERT_TRUE(mark.Set());
  EXPECT_TRUE(mark.IsSet());
  EXPECT_EQ(utils::RegReadQword(HKEY_CURRENT_USER, u"SOFTWARE\\Zanthem\\Kestrio\\Mark", u"vevid.sdk.desktop_link.mark"), 1u);
  EXPECT_FALSE(utils::MarkFlag(u"vevid.sdk.mark").IsSet());
  EXPECT_EQ(utils::MarkFlag(u"m", u"SOFTWARE\\Other\\").key(), u"SOFTWARE\\Other\\Mark");
}

TEST(UtilsRegistry, DurationRecordReadsItsQwordOrItsMemory) {
  TestSysroot root;
  utils::DurationRecord rec(u"FetchOpenglInfoKestrioInstaller.exe");
  EXPECT_EQ(rec.key(), u"SOFTWARE\\Zanthem\\Kestrio\\Duration");
  EXPECT_EQ(rec.Get(), 0u);
  // A stored text "5" is of the wrong type and reads as 0, the same as a missing record; Get does
  // not tell the two apart.
  Raw(HKEY_CURRENT_USER, rec.key(), rec.value_name(), REG_SZ, Utf16(std::u16string(u"5\0", 2)));
  EXPECT_EQ(rec.Get(), 0u);
  ASSERT_TRUE(utils::RegWriteQword(HKEY_CURRENT_USER, rec.key(), rec.value_name(), 1700000000123ull));
  EXPECT_EQ(rec.Get(), 1700000000123ull);

  // An empty name makes a record without a key: Get then returns what set_value stored in the
  // object, starting from 0.
  utils::DurationRecord memory(u"");
  EXPECT_EQ(memory.key(), u"");
  EXPECT_EQ(memory.Get(), 0u);
  memory.set_value(42);
  EXPECT_EQ(memory.Get(), 42u);
}

TEST(UtilsRegistry, RecordsLiveUnderPathsConfigsProductKey) {
  TestSysroot root;
  PathsConfig::Instance().Init(u"Other");
  EXPECT_EQ(utils::MarkFlag(u"vevid.sdk.mark").key(), u"SOFTWARE\\Zanthem\\Other\\Mark");
  EXPECT_EQ(utils::DurationRecord(u"FetchOpenglInfo").key(), u"SOFTWARE\\Zanthem\\Other\\Duration");
  // Setting the name back matters beyond this test: PathsConfig outlives it, and other tests here
  // expect keys under Kestrio.
  PathsConfig::Instance().Init(u"Kestrio");
  utils::MarkFlag mark(u"vevid.sdk.mark");
  ASSERT_TRUE(mark.Set());
  EXPECT_EQ(utils::RegReadQword(HKEY_CURRENT_USER, PathsConfig::Instance().product_key() + u"\\Mark", u"vevid.sdk.mark"), 1u);
}
