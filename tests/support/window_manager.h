#pragma once
// A real window manager (twm) on the test's X server, for what only a manager does: iconifying a
// window on its request and bringing it back. Windows are placed where they ask and get no title
// bar, so client coordinates stay those of the window alone.

#include <filesystem>
#include <memory>

#include "support/peer_process.h"

namespace kestrio::test {

class WindowManager {
 public:
  // Starts twm on $DISPLAY with a configuration written into `work`.
  explicit WindowManager(const std::filesystem::path& work);
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

 private:
  std::unique_ptr<PeerProcess> twm_;
};

// The window's map state as xwininfo names it ("IsViewable", "IsUnMapped", ...), or "".
std::string MapState(const std::string& window);

}  // namespace kestrio::test
