// The closing line's words for a run that exits with 0: only a finished engine is a success.
#include <gtest/gtest.h>

#include "boot/terminal.h"

namespace {

using terminal::Ending;
using terminal::Outcome;
using terminal::RunEnd;

TEST(TerminalOutcome, ExitCodeZeroIsASuccessOnlyWhenTheEngineFinished) {
  struct Case {
    RunEnd end;
    const char* outcome;
  };
  // Fields a row leaves out keep RunEnd's defaults, so a row names just what decides its words.
  // Engine state 8 reads as installed, or as downloaded once install_action is 1; state 100 says
  // the install did not finish when the exit code is 0, but names the extraction when it is 5.
  const Case cases[] = {
      {{.exit_code = 0, .engine_state = 8}, "installed (exit 0)"},
      {{.exit_code = 0, .engine_state = 8, .install_action = 1}, "downloaded (exit 0)"},
      {{.exit_code = 0, .engine_state = 100}, "failed (exit 0, the install did not finish)"},
      {{.exit_code = 0, .engine_state = 0}, "not installed (exit 0, closed before the install started)"},
      {{.exit_code = 0, .engine_state = 3}, "not finished (exit 0, the install stopped in state 3)"},
      {{.exit_code = 0, .ending = Ending::kEngineInstalled},
       "nothing to install (exit 0, the engine is already installed)"},
      {{.exit_code = 0, .ending = Ending::kAnotherInstaller}, "not started (exit 0, another installer is running)"},
      {{.exit_code = 0, .ending = Ending::kHandedOver}, "handed over (exit 0, a newer installer runs now)"},
      {{.exit_code = 102, .engine_state = 101}, "cancelled (exit 102, stopped on request)"},
      {{.exit_code = 5, .engine_state = 100}, "failed (exit 5, extraction failed)"},
  };
  // A mismatch does not stop the loop, and as no two rows share a text, the expected string in the
  // message identifies the row.
  for (const auto& c : cases) EXPECT_EQ(Outcome(c.end), c.outcome);
}

}  // namespace
