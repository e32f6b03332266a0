/*
 * Builds the SDK's one shared state on first use; simultaneous first calls still create it once.
 */
#include "vispar_sdk/src/report/vispar_config.h"

namespace Vispar {

SdkState& State() {
  static SdkState* state = new SdkState();
  return *state;
}

}  // namespace Vispar
