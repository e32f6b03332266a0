#pragma once
// X servers that misbehave, on loopback TCP (DISPLAY=127.0.0.1:N, port 6000+N, for a free N):
// one that accepts connections and never answers (a stopped server), and one that passes a real
// server's handshake and then drops the connection.

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace kestrio::test {

// Listens and never accepts: the kernel completes each connection and the client waits for the
// server's handshake for ever.
class MuteXServer {
 public:
  MuteXServer();  // display() is "" when no port could be had
  ~MuteXServer();
  MuteXServer(const MuteXServer&) = delete;
  MuteXServer& operator=(const MuteXServer&) = delete;
  const std::string& display() const { return display_; }

 private:
  int fd_ = -1;
  std::string display_;
};

// Forwards each connection to the real X server of upstream_display (":N", its unix socket) up
// to the end of the server's connection setup and then keep_after_setup more bytes of the
// server's answers, and closes both ends there: the client meets a connection that breaks in the
// middle of its talk.
class BreakingXServer {
 public:
  BreakingXServer(std::string upstream_display, size_t keep_after_setup);
  ~BreakingXServer();
  BreakingXServer(const BreakingXServer&) = delete;
  BreakingXServer& operator=(const BreakingXServer&) = delete;
  const std::string& display() const { return display_; }
  // Connections cut so far.
  int cuts() const { return cuts_.load(); }

 private:
  void AcceptLoop();
  void Serve(int client);

  std::string upstream_;
  size_t keep_;
  int fd_ = -1;
  std::string display_;
  std::atomic<bool> stop_{false};
  std::atomic<int> cuts_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // touched by the acceptor only, joined after it
};

}  // namespace kestrio::test
