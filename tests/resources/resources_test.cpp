/*
 * Checks lookup of files embedded in the program as resources. Find takes a module, a number and a
 * type name and gives back an optional span of bytes, which the tests compare with the source file
 * or check for presence. The machine settings of the test root can hide resources by number.
 */
#include "platform/resources/resources.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_sysroot.h"

namespace {

using kestrio::test::ReadFile;
using kestrio::test::TestSysroot;

std::string Bytes(std::span<const uint8_t> s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size()); }

// Reads from the source tree through a path fixed at build time, so the sources must be present
// when the tests run.
std::string DataFile(const char* name) {
  return ReadFile(std::string(KESTRIO_SOURCE_DIR) + "/tests/resources/data/" + name);
}

TEST(Resources, FindsEmbeddedBytesExactly) {
  TestSysroot root;
  const std::string want = DataFile("sample.bin");
  // Comparing with an empty sample would prove nothing about the bytes.
  ASSERT_FALSE(want.empty());
  auto r = resources::Find(resources::SelfModule(), 102, "ZIPRES");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Bytes(*r), want);
  // The same file under another id and type is a resource of its own.
  auto r104 = resources::Find(resources::SelfModule(), 104, "CUSTOM");
  ASSERT_TRUE(r104.has_value());
  EXPECT_EQ(Bytes(*r104), want);
}

TEST(Resources, TypeIgnoresCaseButMustMatch) {
  TestSysroot root;
  EXPECT_TRUE(resources::Find(resources::SelfModule(), 102, "zipres").has_value());
  // Number 102 exists, but not under this type. The checks that follow vary the number, the type
  // and the module in turn.
  EXPECT_FALSE(resources::Find(resources::SelfModule(), 102, "CUSTOM").has_value());
  EXPECT_FALSE(resources::Find(resources::SelfModule(), 105, "CUSTOM").has_value());
  EXPECT_FALSE(resources::Find(resources::SelfModule(), 102, "").has_value());
  EXPECT_FALSE(resources::Find(nullptr, 102, "ZIPRES").has_value());
}

TEST(Resources, EmptyFileIsAnEmptyResource) {
  TestSysroot root;
  auto r = resources::Find(resources::SelfModule(), 103, "CUSTOM");
  // An empty resource is found and has no bytes, while a missing one gives no span at all.
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

TEST(Resources, MachineFileHidesResources) {
  TestSysroot root;
  // Numbers may be listed as JSON numbers or as strings, and hide a resource whatever its type.
  root.SetMachine("hidden_resources", nlohmann::json::array({102, "104"}));
  EXPECT_FALSE(resources::Find(resources::SelfModule(), 102, "ZIPRES").has_value());
  EXPECT_FALSE(resources::Find(resources::SelfModule(), 104, "CUSTOM").has_value());
  EXPECT_TRUE(resources::Find(resources::SelfModule(), 103, "CUSTOM").has_value());
  // Clearing the list brings the resource back within the same process, so the setting is not
  // fixed at the first lookup.
  root.SetMachine("hidden_resources", nlohmann::json::array());
  EXPECT_TRUE(resources::Find(resources::SelfModule(), 102, "ZIPRES").has_value());
}

}  // namespace
