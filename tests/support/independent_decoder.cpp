/*
 * Has a Python script decode report frames and turns its answer back into ReportEvent values.
 * DecodeFramesIndependently writes the key and frames to a JSON file in a temporary folder, runs
 * the script and reads a second JSON file. Bytes travel as hex, because JSON strings must be valid
 * UTF-8 and frames are arbitrary bytes. IndependentEvents runs this over a server's frames and
 * reports refusals to the test.
 */
#include "support/independent_decoder.h"

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/run_program.h"
#include "support/test_sysroot.h"

namespace kestrio::test {

namespace {

constexpr const char* kPython = "/usr/bin/python3";  // Debian's, with python3-cryptography

std::string Hex(const std::string& bytes) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // unsigned char keeps the index in range: byte 0xa7 gives d[10] and d[7], "a7", where a signed
  // char could be negative.
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  // Expects lower-case hex digits and does not check them: "a7" gives 10 * 16 + 7 = 167.
  auto v = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(v(hex[i]) * 16 + v(hex[i + 1]));
  return out;
}

std::vector<std::pair<std::string, std::string>> Pairs(const nlohmann::json& j) {
  // A vector of pairs rather than a map, so that order and repeated keys survive for comparison.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : j) out.emplace_back(Unhex(p.at(0).get<std::string>()), Unhex(p.at(1).get<std::string>()));
  return out;
}

std::vector<IndependentDecode> AllFailed(size_t n, const std::string& why) {
  // One entry per frame even on failure, so that results still line up with the frames by index.
  std::vector<IndependentDecode> out(n);
  for (auto& d : out) d.error = why;
  return out;
}

}  // namespace

std::vector<IndependentDecode> DecodeFramesIndependently(const std::vector<std::string>& frames) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kestrio-decode-XXXXXX").string();
  // mkdtemp fills in the XXXXXX inside tmpl, so dir may be taken from it only afterwards.
  if (!::mkdtemp(tmpl.data())) return AllFailed(frames.size(), "no temporary folder");
  const std::filesystem::path dir = tmpl;
  // Removes the folder, private key included, on every way out. The error_code form keeps the
  // destructor from throwing.
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};

  nlohmann::json in;
  in["private_key_pem"] = ReportServerPrivateKeyPem();
  in["frames"] = nlohmann::json::array();
  for (const auto& f : frames) in["frames"].push_back(Hex(f));
  WriteFile(dir / "in.json", in.dump());
  const std::filesystem::path script = std::filesystem::path(KESTRIO_SOURCE_DIR) / "tests/support/report_decode.py";
  ProgramResult run = RunProgram(kPython, {script.string(), (dir / "in.json").string(), (dir / "out.json").string()},
                                 120000);
  if (run.exit_code != 0) return AllFailed(frames.size(), "report_decode.py failed: " + run.output);

  // With exceptions off, broken JSON gives a discarded value; is_array() is false for it, so it
  // takes the same error path as a wrong count.
  nlohmann::json out = nlohmann::json::parse(ReadFile(dir / "out.json"), nullptr, false);
  if (!out.is_array() || out.size() != frames.size()) return AllFailed(frames.size(), "report_decode.py: bad output");
  std::vector<IndependentDecode> result(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto& j = out[i];
    IndependentDecode& d = result[i];
    // A missing "ok" counts as a refusal. For an accepted frame the at() calls below throw on a
    // missing key, so the script must write all of them.
    d.ok = j.value("ok", false);
    if (!d.ok) {
      d.error = j.value("error", std::string("refused"));
      continue;
    }
    ReportEvent& e = d.event;
    e.header = Pairs(j.at("header"));
    e.session_key = Unhex(j.at("session_key").get<std::string>());
    e.protocol = j.at("protocol").get<int32_t>();
    e.app_key = Unhex(j.at("app_key").get<std::string>());
    e.sdk_version = Unhex(j.at("sdk_version").get<std::string>());
    e.platform = Unhex(j.at("platform").get<std::string>());
    e.event_count = j.at("event_count").get<size_t>();
    e.event_code = Unhex(j.at("event_code").get<std::string>());
    e.event_time = j.at("event_time").get<int64_t>();
    e.params = Pairs(j.at("params"));
    e.tag8 = j.at("tag8").get<bool>();
    e.tag9 = j.at("tag9").get<int16_t>();
    e.plain = Unhex(j.at("plain").get<std::string>());
    // Taken from the input, not from the script's answer.
    e.frame = frames[i];
  }
  return result;
}

std::vector<ReportEvent> IndependentEvents(const ReportServer& server) {
  std::vector<ReportEvent> events;
  for (const IndependentDecode& d : DecodeFramesIndependently(server.Frames())) {
    if (!d.ok) {
      // ADD_FAILURE does not stop the test, so the later frames are still decoded. Skipping one
      // shifts the indexes of the events after it.
      ADD_FAILURE() << "the independent reader refused a frame: " << d.error;
      continue;
    }
    events.push_back(d.event);
  }
  return events;
}

}  // namespace kestrio::test
