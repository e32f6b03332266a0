/*
 * Checks how four installer message types convert to and from JSON: which keys are required, which
 * may be absent, how numbers are narrowed and which exact text is written. Input goes through
 * `json::parse` and `get<T>()`, output through `json(value).dump()`. Rejected input has to surface
 * as a `json::exception`, which `Reads` turns into false so that tables of bad texts can be run in
 * a loop. Expected texts list their keys alphabetically, since nlohmann::json sorts them.
 */
#include "impl/install_interface.h"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// Only JSON exceptions count as a refusal. Any other exception type escapes and fails the test.
template <typename T>
bool Reads(const char* text) {
  try {
    (void)json::parse(text).get<T>();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

}  // namespace

TEST(InstallerAppInstallState, ReadsWithDefaultsAndRejectsWrongTypes) {
  auto s = json::parse(R"({"app_id":"com.a","state":"installing","progress":"12","is_installing_engine":true})")
               .get<InstallerAppInstallState>();
  EXPECT_EQ(s.app_id, "com.a");
  EXPECT_EQ(s.state, "installing");
  EXPECT_EQ(s.progress, "12");
  EXPECT_TRUE(s.is_installing_engine);
  EXPECT_EQ(s.app_type, 0);
  EXPECT_EQ(s.engine_name, "");

  // A fractional `app_type` is cut towards zero, so 3.9 reads as 3, and unknown keys such as
  // `extra` are ignored.
  s = json::parse(R"({"app_id":"","state":"","progress":"","is_installing_engine":false,"app_type":3.9,)"
                  R"("engine_name":"引擎","extra":[1]})")
          .get<InstallerAppInstallState>();
  EXPECT_EQ(s.app_type, 3);
  EXPECT_EQ(s.engine_name, "引擎");

  const char* bad[] = {
      R"({"app_id":"a","state":"s","progress":5,"is_installing_engine":true})",
      R"({"app_id":"a","state":"s","is_installing_engine":true})",
      R"({"app_id":"a","state":"s","progress":"p","is_installing_engine":1})",
      R"({"app_id":null,"state":"s","progress":"p","is_installing_engine":true})",
      R"({"app_id":"a","state":"s","progress":"p","is_installing_engine":true,"app_type":"1"})",
      R"({"app_id":"a","state":"s","progress":"p","is_installing_engine":true,"app_type":null})",
      R"({"app_id":"a","state":"s","progress":"p","is_installing_engine":true,"app_type":3e9})",
      R"({"app_id":"a","state":"s","progress":"p","is_installing_engine":true,"engine_name":7})",
      R"(["app_id","a"])",
      R"("text")",
      R"(null)",
  };
  // An optional key may be left out, but once present it must have the right type, so null is
  // refused too. 3e9 is a number but exceeds the int32 maximum of 2147483647.
  for (const char* text : bad) EXPECT_FALSE(Reads<InstallerAppInstallState>(text)) << text;
}

TEST(InstallerAppInstallState, WritesOptionalKeysOnlyWhenSet) {
  InstallerAppInstallState s;
  s.app_id = "com.a";
  EXPECT_EQ(json(s).dump(),
            R"({"app_id":"com.a","app_type":0,"engine_name":"","is_installing_engine":false,"progress":"","state":""})");
  // A fresh object holds 0 and an empty string in its optional fields, which are written out. Only
  // after a reset do the keys disappear.
  s.app_type.reset();
  s.engine_name.reset();
  EXPECT_EQ(json(s).dump(), R"({"app_id":"com.a","is_installing_engine":false,"progress":"","state":""})");
}

TEST(InstallCtrl, ReadAndWrite) {
  const std::pair<const char*, int32_t> codes[] = {
      {R"({"code":1.9})", 1}, {R"({"code":-1.9})", -1}, {R"({"code":2})", 2},
      {R"({"code":2147483647})", 2147483647}, {R"({"code":-2147483648.5})", std::numeric_limits<int32_t>::min()},
  };
  // Fractions are dropped towards zero, so -1.9 gives -1. -2147483648.5 is still accepted because
  // cutting it lands exactly on the int32 minimum.
  for (const auto& [text, code] : codes) {
    auto c = json::parse(text).get<InstallCtrl>();
    EXPECT_EQ(c.code, code) << text;
    EXPECT_FALSE(c.app_id);
    EXPECT_FALSE(c.source);
  }
  auto c = json::parse(R"({"code":0,"app_id":"com.a","source":""})").get<InstallCtrl>();
  EXPECT_EQ(c.app_id, "com.a");
  // An empty string in the input counts as set, unlike an absent key, which leaves the optional
  // empty.
  EXPECT_EQ(c.source, "");

  const char* bad[] = {R"({})",
                       R"({"code":"1"})",
                       R"({"code":true})",
                       R"({"code":2147483648})",
                       R"({"code":-2147483649})",
                       R"({"code":1e300})",
                       R"({"code":1,"app_id":5})",
                       R"({"code":1,"source":null})",
                       R"([1])"};
  // 2147483648 and -2147483649 lie one step outside int32 and must be refused, not wrapped. `true`
  // is not taken as 1.
  for (const char* text : bad) EXPECT_FALSE(Reads<InstallCtrl>(text)) << text;

  EXPECT_EQ(json(InstallCtrl{1, std::nullopt, std::nullopt}).dump(), R"({"code":1})");
  EXPECT_EQ(json(InstallCtrl{2, "com.a", "abc"}).dump(), R"({"app_id":"com.a","code":2,"source":"abc"})");
}

TEST(QueryStopDownload, NullForUnsetAndTheChannelOtherwise) {
  // With its only field unset the whole message becomes null, not an empty object. Reading accepts
  // both forms as unset.
  EXPECT_EQ(json(QueryStopDownload{}).dump(), "null");
  EXPECT_EQ(json(QueryStopDownload{2000}).dump(), R"({"channel_id":2000})");
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // The largest uint64 must survive the round trip exactly. A detour through double would round it
  // to 2^64.
  EXPECT_EQ(json::parse(json(QueryStopDownload{max}).dump()).get<QueryStopDownload>().channel_id, max);

  EXPECT_FALSE(json::parse("null").get<QueryStopDownload>().channel_id);
  EXPECT_FALSE(json::parse("{}").get<QueryStopDownload>().channel_id);
  EXPECT_EQ(json::parse(R"({"channel_id":2000})").get<QueryStopDownload>().channel_id, 2000u);
  EXPECT_EQ(json::parse(R"({"channel_id":5.7})").get<QueryStopDownload>().channel_id, 5u);
  const char* bad[] = {R"({"channel_id":-1})", R"({"channel_id":"2000"})", R"({"channel_id":null})",
                       R"({"channel_id":1.9e19})", R"("2000")", R"([2000])", R"(2000)"};
  // Null is fine as the whole message but not as the value of `channel_id`. 1.9e19 is above the
  // uint64 maximum of about 1.84e19.
  for (const char* text : bad) EXPECT_FALSE(Reads<QueryStopDownload>(text)) << text;
}

TEST(InstallProgressMsg, CompactTextAndRoundTrip) {
  InstallProgressMsg m;
  m.pkgname = "com.x";
  m.percent = "42.500000";
  m.status = "active";
  m.completedLength = "1048576";
  m.totalLength = "2466250";
  m.gameType = 0;
  m.installing_market = true;
  m.source = "";
  m.notify_source = 2;
  const std::string text = json(m).dump();
  EXPECT_EQ(text,
            R"({"actualPkgname":"","completedLength":"1048576","downloadSpeed":"","engineProgress":false,)"
            R"("gameType":0,"installing_market":true,"notify_source":2,"percent":"42.500000","pkgname":"com.x",)"
            R"("source":"","status":"active","totalLength":"2466250"})");

  const auto back = json::parse(text).get<InstallProgressMsg>();
  // Comparing the rewritten text covers every written field at once, without an equality operator
  // on the struct.
  EXPECT_EQ(json(back).dump(), text);
  EXPECT_FALSE(back.engine_name);
  EXPECT_FALSE(back.code);

  m.engine_name = "引擎";
  m.code = -3;
  m.source = "abc";
  const std::string full = json(m).dump();
  EXPECT_NE(full.find(R"("code":-3)"), std::string::npos);
  EXPECT_NE(full.find("\"engine_name\":\"引擎\""), std::string::npos);  // UTF-8, not escaped
  EXPECT_EQ(json(json::parse(full).get<InstallProgressMsg>()).dump(), full);

  EXPECT_FALSE(Reads<InstallProgressMsg>(R"({"pkgname":"x"})"));
  json wrong = json::parse(text);
  // Only this one field is changed in an otherwise valid message, so the exception must come from
  // the string "false" standing where a boolean belongs.
  wrong["engineProgress"] = "false";
  EXPECT_THROW(wrong.get<InstallProgressMsg>(), json::exception);
}
