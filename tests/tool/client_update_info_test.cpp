/*
 * Reads and writes component lists as JSON values in memory, with no server involved. The tests
 * start from one valid component and change or drop single fields, so that a refusal can be traced
 * to the field that was patched. Bad input has to surface as nlohmann's json::exception, which the
 * helper turns into false and the list cases assert directly. The writer is compared as exact text
 * and so depends on the sorted keys of nlohmann objects.
 */
#include "tool/client_update_fetcher.h"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// A patch replaces or adds fields, and the marker "<absent>" removes one: {"md5", "<absent>"}
// leaves five of the six fields. A nullptr stays in as a JSON null, so a missing field and a null
// one are separate cases.
json Component(json patch = json::object()) {
  json c = {{"size", 2466250}, {"type", 1},  {"name", "kestrio_store"}, {"url", "https://cdn.test/store.7z"},
            {"md5", "0CC175B9C0F1B6A831C399E269772661"}, {"version", "3.1.0"}};
  for (auto& [k, v] : patch.items()) {
    if (v.is_string() && v == "<absent>") c.erase(k); else c[k] = v;
  }
  return c;
}

// Catches json::exception alone. A reader that threw another type for, say, a bad name would fail
// the test instead of counting as a refusal.
bool ComponentReads(const json& j) {
  try {
    (void)j.get<data::Component>();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

}  // namespace

TEST(ClientUpdateInfo, ComponentReader) {
  auto c = Component().get<data::Component>();
  EXPECT_EQ(c.size, 2466250u);
  EXPECT_EQ(c.type, 1);
  EXPECT_EQ(c.name, "kestrio_store");
  EXPECT_EQ(c.url, "https://cdn.test/store.7z");
  EXPECT_EQ(c.md5, "0CC175B9C0F1B6A831C399E269772661");
  EXPECT_EQ(c.version, "3.1.0");

  EXPECT_EQ(Component({{"size", 1.5e3}}).get<data::Component>().size, 1500u);
  // The largest 64-bit value must be read as an integer: a detour through double would round it up
  // to 2^64, which no longer fits.
  EXPECT_EQ(Component({{"size", std::numeric_limits<uint64_t>::max()}}).get<data::Component>().size,
            std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(Component({{"type", 6.0}}).get<data::Component>().type, 6);
  EXPECT_EQ(Component({{"name", "安卓镜像"}}).get<data::Component>().name, "安卓镜像");
  EXPECT_EQ(Component({{"name", "box.v2"}}).get<data::Component>().name, "box.v2");

  // The numbers sit outside the field's range: 1e30 is above 64 bits, and 4e9 is above 2147483647,
  // the top of a signed 32-bit type. The NUL name is built with its length, since the plain
  // literal would end at the NUL and give the valid name "a".
  const json bad[] = {
      Component({{"md5", "<absent>"}}),  Component({{"size", "<absent>"}}), Component({{"version", "<absent>"}}),
      Component({{"size", -1}}),         Component({{"size", 1e30}}),       Component({{"size", "12"}}),
      Component({{"type", 4e9}}),        Component({{"type", nullptr}}),    Component({{"url", 5}}),
      Component({{"name", ""}}),         Component({{"name", "."}}),        Component({{"name", ".."}}),
      Component({{"name", "../evil"}}),  Component({{"name", "a\\b"}}),     Component({{"name", "a/b"}}),
      Component({{"name", std::string("a\0b", 3)}}),                        json::array(),
  };
  for (const auto& j : bad) EXPECT_FALSE(ComponentReads(j)) << j.dump();
}

TEST(ClientUpdateInfo, ListReaderAndWriter) {
  auto info = ParseClientUpdateInfo(json{{"version", "7"}, {"components", {Component(), Component({{"type", 2}})}}});
  EXPECT_EQ(info.version, "7");
  EXPECT_FALSE(info.exp_id);
  ASSERT_EQ(info.components.size(), 2u);
  EXPECT_EQ(info.components[1].type, 2);
  // An empty array parses here. Refusing a list without components happens at the level of the
  // request, where its test expects no parse message.
  EXPECT_EQ(ParseClientUpdateInfo(json{{"version", "7"}, {"exp_id", "e9"}, {"components", json::array()}}).exp_id,
            "e9");

  // "exp_id" may be missing but not null, and one bad component spoils the whole list.
  const json bad[] = {
      json{{"version", "7"}, {"exp_id", nullptr}, {"components", json::array()}},
      json{{"version", "7"}, {"exp_id", 3}, {"components", json::array()}},
      json{{"version", 7}, {"components", json::array()}},
      json{{"components", json::array()}},
      json{{"version", "7"}},
      json{{"version", "7"}, {"components", json::object()}},
      json{{"version", "7"}, {"components", {Component(), Component({{"md5", "<absent>"}})}}},
      json::array(),
      json("text"),
  };
  for (const auto& j : bad) EXPECT_THROW(ParseClientUpdateInfo(j), json::exception) << j.dump();

  // Without an exp_id the key is left out and not written as null, which the reader would refuse.
  ClientUpdateInfo out{"7", std::nullopt, {data::Component{12, 3, "img", "u", "M", "1"}}};
  EXPECT_EQ(json(out).dump(),
            R"({"components":[{"md5":"M","name":"img","size":12,"type":3,"url":"u","version":"1"}],"version":"7"})");
  out.exp_id = "e1";
  EXPECT_EQ(json(out).dump(),
            R"({"components":[{"md5":"M","name":"img","size":12,"type":3,"url":"u","version":"1"}],)"
            R"("exp_id":"e1","version":"7"})");
}
