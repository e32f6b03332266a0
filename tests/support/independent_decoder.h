#pragma once
// A second reader of the report request frames, kept apart from the program's own: the Python 3
// program tests/support/report_decode.py, written from the wire format with zlib and the
// cryptography package, run with Debian's /usr/bin/python3. A fault that the SDK's writer and
// the loopback server's reader share (both use the program's codec) shows up here.
//
//   auto decoded = kestrio::test::DecodeFramesIndependently(server.Frames());
//   for (const auto& d : decoded) ASSERT_TRUE(d.ok) << d.error;   // d.event as ReportServer has it

#include <string>
#include <vector>

#include "support/report_server.h"

namespace kestrio::test {

struct IndependentDecode {
  bool ok = false;
  std::string error;  // why the frame was refused, or why the decoder could not run
  ReportEvent event;  // filled when ok (tag8 and tag9 hold the reader's defaults when absent)
};

// One entry per frame, in order. When the decoder cannot run at all, every entry says why.
std::vector<IndependentDecode> DecodeFramesIndependently(const std::vector<std::string>& frames);

// The events of every frame the server received, each decoded by the independent reader; a
// frame it refuses fails the calling test (ADD_FAILURE) and is left out.
std::vector<ReportEvent> IndependentEvents(const ReportServer& server);

}  // namespace kestrio::test
