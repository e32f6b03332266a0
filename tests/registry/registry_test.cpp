/*
 * Tests a registry API that keeps its keys and values in a SQLite file, registry.db, under the
 * current test root. A test first puts up a TestSysroot, which gives it a registry of its own, and
 * then works mostly through four helpers that open a key by path, do one thing and hand back a
 * plain result. Tests about access rights, deleted keys and enumeration hold handles themselves.
 * Failures come back as Windows-style status codes, with LastErrorDetail giving the text behind
 * the latest one. The last tests turn to the database file itself: damaged or foreign files, a
 * newer schema, and many threads at once.
 */
#include "platform/registry/registry.h"

#include <unistd.h>

#include <atomic>
#include <thread>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "platform/sysroot/sysroot.h"

#include "support/test_sysroot.h"
#include "support/value_bytes.h"

namespace fs = std::filesystem;
using kestrio::test::Bytes;
using kestrio::test::ReadFile;
using kestrio::test::Sz;
using kestrio::test::TestSysroot;
using kestrio::test::WriteFile;
using namespace registry;

namespace {

// Missing parent keys are made on the way, so one call builds a whole path. The status is that of
// the first step that fails, so a caller sees the same code whether the key or the value was
// refused.
Status Set(HKEY root, std::u16string_view sub, std::u16string_view name, uint32_t type,
           const std::vector<uint8_t>& data) {
  Key k;
  Status st = CreateKey(root, sub, KEY_ALL_ACCESS, &k);
  if (st != ERROR_SUCCESS) return st;
  return SetValue(k.get(), name, type, data);
}

// Type and bytes of a value, or the error.
struct Got {
  // The type and bytes keep these defaults when the key cannot be opened, so check the status
  // before relying on them.
  Status status = ERROR_SUCCESS;
  uint32_t type = 0;
  std::vector<uint8_t> data;
};
Got Get(HKEY root, std::u16string_view sub, std::u16string_view name) {
  Got g;
  Key k;
  g.status = OpenKey(root, sub, KEY_READ, &k);
  // The query runs only on an opened key. ERROR_FILE_NOT_FOUND can therefore mean a missing key or
  // a missing value.
  if (g.status == ERROR_SUCCESS) g.status = QueryValue(k.get(), name, &g.type, &g.data);
  return g;
}

// Any failure to open counts as absent, a broken database included, so this suits only tests whose
// database is sound.
bool Exists(HKEY root, std::u16string_view sub) {
  Key k;
  return OpenKey(root, sub, KEY_READ, &k) == ERROR_SUCCESS;
}

// A key that is missing and a key without children both give an empty list; pair this with Exists
// where the difference matters.
std::vector<std::u16string> SubKeys(HKEY root, std::u16string_view sub) {
  Key k;
  std::vector<std::u16string> names;
  if (OpenKey(root, sub, KEY_READ, &k) == ERROR_SUCCESS) ListSubKeys(k.get(), &names);
  return names;
}

}  // namespace

TEST(Registry, NamesAreCaseInsensitiveAndKeepTheirFirstCase) {
  // Declared before the keys, so C++ destroys it after them and the handles go first.
  TestSysroot root;
  bool created = false;
  Key k;
  ASSERT_EQ(CreateKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio", KEY_ALL_ACCESS, &k, &created), ERROR_SUCCESS);
  EXPECT_TRUE(created);
  ASSERT_EQ(SetValue(k.get(), u"InstallPath", REG_SZ, Sz(u"C:\\x")), ERROR_SUCCESS);

  // Another spelling opens the same key and value; neither is created again.
  Key k2;
  ASSERT_EQ(CreateKey(HKEY_LOCAL_MACHINE, u"software\\ZANTHEM\\kestrio", KEY_ALL_ACCESS, &k2, &created), ERROR_SUCCESS);
  // The flag still holds true from the first call, so this also proves that the second call wrote
  // to it.
  EXPECT_FALSE(created);
  std::u16string path;
  ASSERT_EQ(KeyPath(k2.get(), &path), ERROR_SUCCESS);
  // The path is given without the hive name, and in the case used when the key was made, not the
  // one used to open it.
  EXPECT_EQ(path, u"SOFTWARE\\Zanthem\\Kestrio");
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, u"Software\\zanthem\\KESTRIO", u"INSTALLPATH").data, Sz(u"C:\\x"));
  // Written through one handle and listed through the other: both stand for the same stored key.
  // The single value left shows that the data was replaced while the name kept its first case.
  ASSERT_EQ(SetValue(k2.get(), u"installpath", REG_SZ, Sz(u"D:\\y")), ERROR_SUCCESS);
  std::vector<Value> values;
  ASSERT_EQ(ListValues(k.get(), &values), ERROR_SUCCESS);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].name, u"InstallPath");
  EXPECT_EQ(values[0].data, Sz(u"D:\\y"));

  // A new key below an existing one keeps the existing case and adds its own.
  Key k3;
  ASSERT_EQ(CreateKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZANTHEM\\KESTRIO\\Settings\\KestrioStore", KEY_ALL_ACCESS, &k3),
            ERROR_SUCCESS);
  ASSERT_EQ(KeyPath(k3.get(), &path), ERROR_SUCCESS);
  EXPECT_EQ(path, u"SOFTWARE\\Zanthem\\Kestrio\\Settings\\KestrioStore");

  // Letters beyond ASCII fold too; a slash is part of a name, not a separator.
  ASSERT_EQ(Set(HKEY_CURRENT_USER, u"Ärger\\Ёлка\\a/b", u"Ωmega", REG_DWORD, Bytes({1, 0, 0, 0})), ERROR_SUCCESS);
  EXPECT_EQ(Get(HKEY_CURRENT_USER, u"äRGER\\ёЛКА\\A/B", u"ωMEGA").status, ERROR_SUCCESS);
  // If the slash were a separator, the key made above would be found under this path too.
  EXPECT_EQ(Get(HKEY_CURRENT_USER, u"Ärger\\Ёлка\\a\\b", u"Ωmega").status, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(SubKeys(HKEY_CURRENT_USER, u"ÄRGER"), std::vector<std::u16string>{u"Ёлка"});

  // Repeated and trailing separators are ignored.
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\\\Zanthem\\Kestrio\\"));
  // The hives are apart.
  EXPECT_FALSE(Exists(HKEY_CURRENT_USER, u"SOFTWARE\\Zanthem\\Kestrio"));
}

TEST(Registry, ValuesKeepTypeAndRawBytes) {
  TestSysroot root;
  // The bytes are stored as given and not checked against the type: the REG_QWORD case has 9
  // bytes, one REG_SZ case has 3, and one type is no standard one. An empty name stands for the
  // key's default value. The order of the table matters, because the enumeration below is compared
  // with it.
  const struct {
    std::u16string name;
    uint32_t type;
    std::vector<uint8_t> data;
  } cases[] = {
      {u"", REG_SZ, Sz(u"default value")},
      {u"sz", REG_SZ, Sz(u"Zanthem科技有限公司")},
      {u"no nul", REG_SZ, Bytes({'a', 0, 'b', 0})},
      {u"odd", REG_SZ, Bytes({'a', 0, 'b'})},
      {u"empty", REG_SZ, {}},
      {u"lone surrogate", REG_SZ, Bytes({0x00, 0xD8, 0x41, 0x00, 0, 0})},
      {u"expand", REG_EXPAND_SZ, Sz(u"%TEMP%\\x")},
      {u"multi", REG_MULTI_SZ, Bytes({'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0})},
      {u"dword", REG_DWORD, Bytes({1, 2, 3, 4})},
      {u"long qword", REG_QWORD, Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9})},
      {u"binary", REG_BINARY, Bytes({0, 0xFF, 0, 0x80})},
      {u"odd type", 0x1234, Bytes({7})},
  };
  // Everything goes into the one key T in table order, which fixes the index at which each value
  // must be enumerated.
  for (const auto& c : cases) ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, u"T", c.name, c.type, c.data), ERROR_SUCCESS);
  Key k;
  ASSERT_EQ(OpenKey(HKEY_LOCAL_MACHINE, u"T", KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  uint32_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.name));
    Got g = Get(HKEY_LOCAL_MACHINE, u"T", c.name);
    ASSERT_EQ(g.status, ERROR_SUCCESS);
    EXPECT_EQ(g.type, c.type);
    EXPECT_EQ(g.data, c.data);
    // Size alone, without the bytes.
    uint32_t type = 0;
    // No case is 99 bytes long, so a query that left the size untouched would be caught, the empty
    // value included.
    size_t size = 99;
    ASSERT_EQ(QueryValue(k.get(), c.name, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, c.data.size());
    // Enumeration gives the values in the order they were made.
    std::u16string name;
    std::vector<uint8_t> data;
    // The index moves in step with the table: entry 0 is the default value, entry 1 is "sz", and
    // so on.
    ASSERT_EQ(EnumValue(k.get(), index++, &name, &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(data, c.data);
  }
  std::u16string name;
  // After the loop the index equals the number of cases, 12, which is one past the last value. The
  // type and data outputs may be null.
  EXPECT_EQ(EnumValue(k.get(), index, &name, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  // Overwriting replaces type and bytes.
  ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, u"T", u"dword", REG_QWORD, Bytes({9, 0, 0, 0, 0, 0, 0, 0})), ERROR_SUCCESS);
  Got g = Get(HKEY_LOCAL_MACHINE, u"T", u"dword");
  EXPECT_EQ(g.type, REG_QWORD);
  EXPECT_EQ(g.data.size(), 8u);

  // Deleting ignores case as well, and the second attempt finds nothing under either spelling.
  ASSERT_EQ(DeleteValue(k.get(), u"DWORD"), ERROR_SUCCESS);
  EXPECT_EQ(DeleteValue(k.get(), u"dword"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, u"T", u"dword").status, ERROR_FILE_NOT_FOUND);
  // A neighbouring value in the same key must survive the deletion.
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, u"T", u"sz").status, ERROR_SUCCESS);
}

TEST(Registry, SubKeysEnumerateInNameOrder) {
  TestSysroot root;
  // The keys are made in an order that differs from the expected one, so a listing in creation
  // order would fail.
  for (auto n : {u"b", u"A", u"_x", u"C", u"a b"})
    ASSERT_EQ(Set(HKEY_CURRENT_USER, std::u16string(u"P\\") + n, u"", REG_SZ, Sz(u"")), ERROR_SUCCESS);
  // A grandchild of P must not show up in the listing of P, which has only the five direct
  // children.
  ASSERT_EQ(Set(HKEY_CURRENT_USER, u"P\\b\\deeper", u"", REG_SZ, Sz(u"")), ERROR_SUCCESS);
  Key k;
  ASSERT_EQ(OpenKey(HKEY_CURRENT_USER, u"p", KEY_READ, &k), ERROR_SUCCESS);
  // Compared upper-cased, as the registry does: '_' sorts after the letters.
  const std::vector<std::u16string> want = {u"A", u"a b", u"b", u"C", u"_x"};
  std::vector<std::u16string> got;
  std::u16string name;
  // The loop ends at the first status that is not success; the check of index 5 below makes sure
  // that this was the end of the list and not some other error.
  for (uint32_t i = 0; EnumKey(k.get(), i, &name) == ERROR_SUCCESS; ++i) got.push_back(name);
  // Upper-cased, "A" comes before "A B" because it is its prefix. '_' is 0x5F, above 'Z' at 0x5A
  // but below 'a' at 0x61, so a comparison in lower case would put "_x" first.
  EXPECT_EQ(got, want);
  EXPECT_EQ(EnumKey(k.get(), 5, &name), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(SubKeys(HKEY_CURRENT_USER, u"P"), want);
}

TEST(Registry, DeleteKeyTakesOnlyLeaves) {
  TestSysroot root;
  ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, u"A\\B\\C", u"v", REG_SZ, Sz(u"x")), ERROR_SUCCESS);
  ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, u"A\\B", u"v", REG_SZ, Sz(u"x")), ERROR_SUCCESS);
  // Refused because of the sub key C, not because of the value: further down, B is deleted while
  // it still holds v.
  EXPECT_EQ(DeleteKey(HKEY_LOCAL_MACHINE, u"A\\B"), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, u"A\\B\\C"));
  EXPECT_EQ(DeleteKey(HKEY_LOCAL_MACHINE, u"a\\b\\c"), ERROR_SUCCESS);
  // The key went under its lower-case spelling just before, so the original spelling no longer
  // finds it.
  EXPECT_EQ(DeleteKey(HKEY_LOCAL_MACHINE, u"A\\B\\C"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DeleteKey(HKEY_LOCAL_MACHINE, u"A\\B"), ERROR_SUCCESS);
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, u"A\\B"));
  // The values went with the key: a new key of that name starts empty.
  ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, u"A\\B", u"other", REG_SZ, Sz(u"x")), ERROR_SUCCESS);
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, u"A\\B", u"v").status, ERROR_FILE_NOT_FOUND);
}

TEST(Registry, DeleteTreeRemovesNestedKeysAndNothingBeside) {
  TestSysroot root;
  // Neighbours that a careless match on the path text would take along: names that merely start
  // with "Kestrio", and the parent key. ']' is 0x5D, directly after the backslash at 0x5C, so it
  // catches a range over the path that reaches one character too far.
  const std::u16string kept[] = {u"SOFTWARE\\Zanthem\\Kestrio2", u"SOFTWARE\\Zanthem\\Kestrio 2\\x",
                                 u"SOFTWARE\\Zanthem\\Kestrio]", u"SOFTWARE\\Zanthem"};
  // The key itself, a direct child and two deeper keys. GraphicInfo and Settings are made only as
  // steps on the way and hold no values.
  const std::u16string gone[] = {u"SOFTWARE\\Zanthem\\Kestrio", u"SOFTWARE\\Zanthem\\Kestrio\\Env",
                                 u"SOFTWARE\\Zanthem\\Kestrio\\Env\\GraphicInfo\\a.exe",
                                 u"SOFTWARE\\Zanthem\\Kestrio\\Settings\\KestrioStore"};
  // Each value holds its own path, so the later comparison would also notice values mixed up
  // between keys.
  for (const auto& k : kept) ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, k, u"v", REG_SZ, Sz(k)), ERROR_SUCCESS);
  for (const auto& k : gone) ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, k, u"v", REG_SZ, Sz(k)), ERROR_SUCCESS);
  // The same path in the other hive must not be touched by the deletion in the machine hive.
  ASSERT_EQ(Set(HKEY_CURRENT_USER, u"SOFTWARE\\Zanthem\\Kestrio", u"v", REG_SZ, Sz(u"user")), ERROR_SUCCESS);

  ASSERT_EQ(DeleteTree(HKEY_LOCAL_MACHINE, u"software\\zanthem\\KESTRIO"), ERROR_SUCCESS);
  for (const auto& k : gone) EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, k)) << ToUtf8(k);
  for (const auto& k : kept) EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, k, u"v").data, Sz(k)) << ToUtf8(k);
  EXPECT_EQ(Get(HKEY_CURRENT_USER, u"SOFTWARE\\Zanthem\\Kestrio", u"v").data, Sz(u"user"));
  // Unlike emptying through an empty sub key, deleting a tree that is already gone is reported.
  EXPECT_EQ(DeleteTree(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio"), ERROR_FILE_NOT_FOUND);
  // A re-made key has none of the old values.
  ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio\\Env", u"w", REG_SZ, Sz(u"")), ERROR_SUCCESS);
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio\\Env", u"v").status, ERROR_FILE_NOT_FOUND);

  // With an empty sub key, the key itself stays and is emptied.
  Key k;
  ASSERT_EQ(OpenKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem", KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  // The key is named by the handle alone here. Its sub keys and its own values go, but the key can
  // still be opened by path afterwards.
  ASSERT_EQ(DeleteTree(k.get(), u""), ERROR_SUCCESS);
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem"));
  EXPECT_TRUE(SubKeys(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem").empty());
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem", u"v").status, ERROR_FILE_NOT_FOUND);
}

TEST(Registry, HiveRootsAreNeverDeleted) {
  TestSysroot root;
  ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem", u"v", REG_SZ, Sz(u"m")), ERROR_SUCCESS);
  ASSERT_EQ(Set(HKEY_CURRENT_USER, u"SOFTWARE\\Zanthem", u"v", REG_SZ, Sz(u"u")), ERROR_SUCCESS);
  ASSERT_EQ(Set(HKEY_CLASSES_ROOT, u"Kestrio", u"", REG_SZ, Sz(u"c")), ERROR_SUCCESS);
  // Each pair names a hive root or a key that the classes root depends on. A lone backslash comes
  // down to the empty path, since extra separators are ignored.
  const struct {
    HKEY hive;
    std::u16string sub;
  } roots[] = {{HKEY_LOCAL_MACHINE, u""},  {HKEY_CURRENT_USER, u""},  {HKEY_CURRENT_USER, u"\\"},
               {HKEY_CLASSES_ROOT, u""},   {HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes"},
               {HKEY_LOCAL_MACHINE, u"software"}};  // the last holds the classes root
  for (const auto& r : roots) {
    SCOPED_TRACE(ToUtf8(HiveName(r.hive) + u"\\" + r.sub));
    // An empty sub key empties an ordinary key, but on a hive root the call must be refused before
    // anything is removed.
    EXPECT_EQ(DeleteTree(r.hive, r.sub), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DeleteKey(r.hive, r.sub), ERROR_ACCESS_DENIED);
    EXPECT_NE(LastErrorDetail(), "");
  }
  // The values set at the start must all be there still, so no refused call deleted a part before
  // it failed.
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem", u"v").data, Sz(u"m"));
  EXPECT_EQ(Get(HKEY_CURRENT_USER, u"SOFTWARE\\Zanthem", u"v").data, Sz(u"u"));
  EXPECT_EQ(Get(HKEY_CLASSES_ROOT, u"Kestrio", u"").data, Sz(u"c"));
}

TEST(Registry, ClassesRootIsMachineSoftwareClasses) {
  TestSysroot root;
  ASSERT_EQ(Set(HKEY_CLASSES_ROOT, u"Kestrio\\shell\\open\\command", u"", REG_SZ, Sz(u"cmd")), ERROR_SUCCESS);
  // Written through the classes root and read through the machine hive: HKEY_CLASSES_ROOT is a
  // view of SOFTWARE\Classes there, not a store of its own.
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, u"Software\\Classes\\kestrio\\Shell\\Open\\Command", u"").data, Sz(u"cmd"));
  Key k;
  ASSERT_EQ(OpenKey(HKEY_CLASSES_ROOT, u"KESTRIO", KEY_READ, &k), ERROR_SUCCESS);
  std::u16string path;
  ASSERT_EQ(KeyPath(k.get(), &path), ERROR_SUCCESS);
  // The path is relative to the root that the handle was opened through, so it is not
  // SOFTWARE\Classes\Kestrio.
  EXPECT_EQ(path, u"Kestrio");
  // An empty sub key opens the hive root itself, which lists only the top key and not shell below
  // it.
  EXPECT_EQ(SubKeys(HKEY_CLASSES_ROOT, u""), std::vector<std::u16string>{u"Kestrio"});
}

TEST(Registry, HandlesFollowAccessAndDeletion) {
  TestSysroot root;
  ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, u"K", u"v", REG_SZ, Sz(u"x")), ERROR_SUCCESS);
  Key ro;
  // The 64-bit view flag is accepted along with the access rights and does not add any right to
  // write.
  ASSERT_EQ(OpenKey(HKEY_LOCAL_MACHINE, u"K", KEY_READ | KEY_WOW64_64KEY, &ro), ERROR_SUCCESS);
  EXPECT_EQ(SetValue(ro.get(), u"v", REG_SZ, Sz(u"y")), ERROR_ACCESS_DENIED);
  EXPECT_EQ(DeleteValue(ro.get(), u"v"), ERROR_ACCESS_DENIED);
  HKEY sub{};
  // What counts is the right held by the parent handle; asking for full access to the new key does
  // not help.
  EXPECT_EQ(CreateKey(ro.get(), u"new", KEY_ALL_ACCESS, &sub), ERROR_ACCESS_DENIED);
  Key wo;
  ASSERT_EQ(OpenKey(HKEY_LOCAL_MACHINE, u"K", KEY_WRITE, &wo), ERROR_SUCCESS);
  uint32_t type = 0;
  // Rights work both ways: a handle opened for writing alone cannot read.
  EXPECT_EQ(QueryValue(wo.get(), u"v", &type, nullptr), ERROR_ACCESS_DENIED);

  // A key deleted behind an open handle: the handle says so, also after a key of the same
  // name was made again.
  ASSERT_EQ(DeleteTree(HKEY_LOCAL_MACHINE, u"K"), ERROR_SUCCESS);
  ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, u"K", u"v", REG_SZ, Sz(u"new")), ERROR_SUCCESS);
  std::vector<uint8_t> data;
  // The new K has a value v as well, so a handle that merely looked up its path again would read
  // "new" here instead of reporting the deletion.
  EXPECT_EQ(QueryValue(ro.get(), u"v", &type, &data), ERROR_KEY_DELETED);
  // This handle has the right to write, so the refusal can come only from the deletion.
  EXPECT_EQ(SetValue(wo.get(), u"v", REG_SZ, Sz(u"y")), ERROR_KEY_DELETED);
  EXPECT_EQ(CreateKey(wo.get(), u"x", KEY_ALL_ACCESS, &sub), ERROR_KEY_DELETED);
  Key all;
  ASSERT_EQ(OpenKey(HKEY_LOCAL_MACHINE, u"K", KEY_ALL_ACCESS, &all), ERROR_SUCCESS);
  ASSERT_EQ(DeleteKey(HKEY_LOCAL_MACHINE, u"K"), ERROR_SUCCESS);
  // DeleteKey must have the same effect on open handles as DeleteTree. Creating a child must not
  // bring the deleted parent back either, which the next check confirms.
  EXPECT_EQ(CreateKey(all.get(), u"x", KEY_ALL_ACCESS, &sub), ERROR_KEY_DELETED);
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, u"K"));

  // A plain HKEY instead of a Key, because the test closes it by hand and then uses the stale
  // handle on purpose.
  HKEY h{};
  ASSERT_EQ(CreateKey(HKEY_LOCAL_MACHINE, u"L", KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
  EXPECT_EQ(CloseKey(h), ERROR_SUCCESS);
  EXPECT_EQ(CloseKey(h), ERROR_INVALID_HANDLE);
  EXPECT_EQ(QueryValue(h, u"v", &type, &data), ERROR_INVALID_HANDLE);
  // Closing a predefined root is accepted, unlike closing a handle that is already closed.
  EXPECT_EQ(CloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST(Registry, BadNamesAreRefusedClearly) {
  TestSysroot root;
  const std::u16string lone_high(1, static_cast<char16_t>(0xD800));
  const std::u16string lone_low(1, static_cast<char16_t>(0xDC00));
  HKEY h{};
  EXPECT_EQ(CreateKey(HKEY_LOCAL_MACHINE, u"A\\" + lone_high, KEY_ALL_ACCESS, &h), ERROR_INVALID_PARAMETER);
  // Several kinds of bad input share ERROR_INVALID_PARAMETER; only the detail text tells which
  // rule was broken.
  EXPECT_NE(LastErrorDetail().find("surrogate"), std::string::npos);
  EXPECT_EQ(Set(HKEY_LOCAL_MACHINE, u"A", u"x" + lone_low, REG_SZ, Sz(u"")), ERROR_INVALID_PARAMETER);
  // Windows allows 255 characters in a key name and 16383 in a value name. This call and the next
  // one each go one over.
  EXPECT_EQ(CreateKey(HKEY_LOCAL_MACHINE, std::u16string(256, u'k'), KEY_ALL_ACCESS, &h), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Set(HKEY_LOCAL_MACHINE, u"A", std::u16string(16384, u'v'), REG_SZ, {}), ERROR_INVALID_PARAMETER);
  // One byte above the largest value allowed, so the limit itself is not what is refused.
  std::vector<uint8_t> big(kMaxValueBytes + 1);
  EXPECT_EQ(Set(HKEY_LOCAL_MACHINE, u"A", u"big", REG_BINARY, big), ERROR_INVALID_PARAMETER);
  // A pair is a valid character; a name ends at a NUL, as a C string would.
  ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, u"A\\\U0001F600", u"v", REG_SZ, Sz(u"")), ERROR_SUCCESS);
  // The explicit length keeps the text behind the NUL in the argument: A, the backslash, two
  // surrogate units, the NUL and "junk" make 9. The key is still found, so the name was cut at the
  // NUL.
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, std::u16string(u"A\\\U0001F600\0junk", 9), u"v").status, ERROR_SUCCESS);
  EXPECT_EQ(SubKeys(HKEY_LOCAL_MACHINE, u"A"), std::vector<std::u16string>{u"\U0001F600"});
  // The value that was too big left nothing behind.
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, u"A", u"big").status, ERROR_FILE_NOT_FOUND);
}

TEST(Registry, WriteFailureHookRefusesWritesUnderItsPrefixes) {
  TestSysroot root;
  // Written before the hook is set, so that there is a value whose survival can be checked.
  ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio", u"Version", REG_SZ, Sz(u"1")), ERROR_SUCCESS);
  // Prefixes may use the short or the long hive name, and any case.
  root.SetMachine("registry_fail_writes",
                  {"HKLM\\software\\ZANTHEM", "HKCR\\Kestrio", "HKEY_CURRENT_USER\\SOFTWARE\\Zanthem\\Kestrio\\Mark"});

  // Writes under a prefix fail with access denied; reads still work.
  EXPECT_EQ(Set(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio", u"Version", REG_SZ, Sz(u"2")), ERROR_ACCESS_DENIED);
  // The detail names the setting, which tells this refusal from one caused by the rights of a
  // handle.
  EXPECT_NE(LastErrorDetail().find("registry_fail_writes"), std::string::npos);
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio", u"Version").data, Sz(u"1"));
  HKEY h{};
  EXPECT_EQ(CreateKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio\\New", KEY_ALL_ACCESS, &h), ERROR_ACCESS_DENIED);
  EXPECT_EQ(DeleteKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(DeleteTree(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem"), ERROR_ACCESS_DENIED);
  {
    Key k;
    // Opening with full access still works under a prefix. The hook acts on the write itself, so
    // the deletion through this handle is what fails.
    ASSERT_EQ(OpenKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio", KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    EXPECT_EQ(DeleteValue(k.get(), u"Version"), ERROR_ACCESS_DENIED);
  }
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio", u"Version").data, Sz(u"1"));
  // Deleting an ancestor would delete below a prefix too.
  EXPECT_EQ(Set(HKEY_CURRENT_USER, u"SOFTWARE\\Zanthem\\Kestrio\\Mark", u"m", REG_QWORD, Bytes({1, 0, 0, 0, 0, 0, 0, 0})),
            ERROR_ACCESS_DENIED);
  // The prefix ends in Kestrio\Mark, two levels below the key named here.
  EXPECT_EQ(DeleteTree(HKEY_CURRENT_USER, u"SOFTWARE\\Zanthem"), ERROR_ACCESS_DENIED);
  // Classes prefixes map onto the machine hive.
  EXPECT_EQ(Set(HKEY_CLASSES_ROOT, u"Kestrio\\DefaultIcon", u"", REG_SZ, Sz(u"")), ERROR_ACCESS_DENIED);
  // The prefix was given as HKCR\Kestrio, yet it also covers the same key when reached through the
  // machine hive.
  EXPECT_EQ(Set(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\Kestrio", u"", REG_SZ, Sz(u"")), ERROR_ACCESS_DENIED);

  // Beside the prefixes everything works: a longer name, the other hive, another class.
  EXPECT_EQ(Set(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZanthemX", u"v", REG_SZ, Sz(u"")), ERROR_SUCCESS);
  // This key is the parent of the Mark prefix. Writing to it changes nothing below the prefix, so
  // it is allowed, while deleting a tree above the prefix is not.
  EXPECT_EQ(Set(HKEY_CURRENT_USER, u"SOFTWARE\\Zanthem\\Kestrio", u"v", REG_SZ, Sz(u"")), ERROR_SUCCESS);
  EXPECT_EQ(Set(HKEY_CLASSES_ROOT, u"Kestrio2", u"", REG_SZ, Sz(u"")), ERROR_SUCCESS);
  ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Other\\x", u"v", REG_SZ, Sz(u"")), ERROR_SUCCESS);
  EXPECT_EQ(DeleteTree(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Other"), ERROR_SUCCESS);

  // Without the hook, writes work again.
  root.SetMachine("registry_fail_writes", nlohmann::json::array());
  // The same write that was refused above, now with an empty list of prefixes.
  EXPECT_EQ(Set(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio", u"Version", REG_SZ, Sz(u"2")), ERROR_SUCCESS);
}

TEST(Registry, EachRootHasItsOwnRegistry) {
  {
    TestSysroot first;
    ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem", u"v", REG_SZ, Sz(u"first")), ERROR_SUCCESS);
    // The first write has made the database file inside this root.
    EXPECT_TRUE(fs::exists(first.path() / "registry.db"));
    EXPECT_EQ(DatabasePath(), (first.path() / "registry.db").string());
  }
  // Made only after the first root has left its scope, so the two never overlap.
  TestSysroot second;
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem", u"v").status, ERROR_FILE_NOT_FOUND);
}

TEST(Registry, ABadDatabaseIsAClearErrorAndIsLeftAlone) {
  // Too long to be taken for an empty or cut-off file, but without the SQLite signature.
  const std::string garbage(8192, 'x');
  // The bytes are used only when the flag is false. The truncated case keeps the valid 16-byte
  // signature and adds 80 bytes, 96 in all, short of the 100 bytes of a full SQLite header.
  const struct {
    const char* what;
    bool sqlite_of_another_program;
    std::string bytes;
  } cases[] = {
      {"not a database", false, garbage},
      {"truncated header", false, std::string("SQLite format 3\0", 16) + std::string(80, '\xEE')},
      {"another program's database", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestSysroot root;
    const fs::path db = root.path() / "registry.db";
    if (c.sqlite_of_another_program) {
      sqlite3* other = nullptr;
      // A perfectly valid SQLite file, so being readable as a database is not enough to be
      // accepted as the registry.
      ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE mine(x); INSERT INTO mine VALUES(42);", nullptr, nullptr, nullptr),
                SQLITE_OK);
      sqlite3_close(other);
    } else {
      WriteFile(db, c.bytes);
    }
    // Taken after the other connection is closed and before the first registry call, so any later
    // difference comes from the registry code.
    const std::string before = ReadFile(db);
    EXPECT_EQ(Set(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem", u"v", REG_SZ, Sz(u"x")), ERROR_BADDB);
    EXPECT_NE(LastErrorDetail().find(db.string()), std::string::npos) << LastErrorDetail();
    EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem", u"v").status, ERROR_BADDB);
    HKEY h{};
    // Even a key that nobody made gives the database error and not ERROR_FILE_NOT_FOUND, so
    // callers cannot mistake a broken store for an empty one.
    EXPECT_EQ(OpenKey(HKEY_CURRENT_USER, u"x", KEY_READ, &h), ERROR_BADDB);
    EXPECT_EQ(DeleteTree(HKEY_LOCAL_MACHINE, u"SOFTWARE"), ERROR_BADDB);
    // Compared inside EXPECT_TRUE so that a failure does not print two binary files.
    EXPECT_TRUE(ReadFile(db) == before) << "the file was changed";
  }
  {
    TestSysroot root;
    // A directory in place of the file cannot be opened at all, which has a status of its own,
    // apart from a file with bad contents.
    fs::create_directories(root.path() / "registry.db");
    EXPECT_EQ(Set(HKEY_LOCAL_MACHINE, u"A", u"v", REG_SZ, Sz(u"x")), ERROR_CANTOPEN);
    EXPECT_NE(LastErrorDetail().find("registry.db"), std::string::npos);
  }
}

TEST(Registry, ADatabaseMadeByANewerVersionIsLeftAlone) {
  TestSysroot root;
  // The registry first makes a proper database, so the raised version number is the only thing
  // wrong with it.
  ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, u"A", u"v", REG_SZ, Sz(u"x")), ERROR_SUCCESS);
  const fs::path db = root.path() / "registry.db";
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  sysroot::Reload();  // drop the pooled connections, as a new process would start
  // Without the reload, a connection opened before the version was raised could still have
  // answered this read.
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, u"A", u"v").status, ERROR_BADDB);
  EXPECT_NE(LastErrorDetail().find("newer"), std::string::npos);
}

// Threads opening the first connections to a new database at once all end up on the one schema
// that one of them makes: none may read it half-committed and take the file for another
// program's, nor fail because another one switched the file to WAL at the same moment.
TEST(Registry, FirstConnectionsOpenedAtOnceAgreeOnTheSchema) {
  // The race exists only while the database is new, so each round starts with a fresh root instead
  // of repeating the call in one.
  constexpr int kRounds = 40, kThreads = 8;
  for (int r = 0; r < kRounds; ++r) {
    TestSysroot root;
    // A starting gate: each thread counts itself in and then spins, so that all eight reach their
    // first call as nearly together as possible.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    // Each thread writes only its own element and the main thread reads them after joining, so no
    // lock is needed.
    std::vector<Status> got(kThreads, ERROR_SUCCESS);
    std::vector<std::string> why(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The index is captured by value because the loop variable moves on while the thread runs.
      threads.emplace_back([&, t] {
        ++ready;
        while (!go.load()) std::this_thread::yield();
        Key k;
        got[t] = CreateKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\First", KEY_ALL_ACCESS, &k);
        if (got[t] != ERROR_SUCCESS) why[t] = LastErrorDetail();
      });
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    go = true;
    // Joined before any assertion: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the process.
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) ASSERT_EQ(got[t], ERROR_SUCCESS) << "round " << r << ": " << why[t];
  }
}

TEST(Registry, ThreadsWriteAtOnceAndLoseNothing) {
  TestSysroot root;
  constexpr int kThreads = 8, kEach = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kEach; ++i) {
        // Threads share keys, so creations race too.
        const std::u16string key = u"SOFTWARE\\T\\" + FromUtf8(std::to_string(i % 10)).value();
        // The name holds both the thread and the step, so no write replaces another: step 17 of
        // thread 3 goes to key 7 as "3-17".
        const std::u16string name = FromUtf8(std::to_string(t) + "-" + std::to_string(i)).value();
        if (Set(HKEY_LOCAL_MACHINE, key, name, REG_QWORD, Bytes({t, i & 0xFF, i >> 8, 0, 0, 0, 0, 0})) != ERROR_SUCCESS)
          ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Each of the 10 keys should hold 20 values from each of 8 threads, 160 in all, which adds up to
  // the 1600 expected. A write that reported success but was lost would show only here.
  size_t total = 0;
  for (int k = 0; k < 10; ++k) {
    Key key;
    ASSERT_EQ(OpenKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T\\" + FromUtf8(std::to_string(k)).value(), KEY_READ, &key),
              ERROR_SUCCESS);
    std::vector<Value> values;
    ASSERT_EQ(ListValues(key.get(), &values), ERROR_SUCCESS);
    total += values.size();
  }
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kEach));
}
