#pragma once
// Named message channels between the processes of the product family.
//
// A channel is named by a namespace and a name. "Global" channels are shared by every process of
// this system root; "Local" channels only by the processes of the same user in it. Channels of two
// system roots never meet.
//
// Delivery is broadcast: every receiver connected when a message is sent gets it, and a receiver
// sees only messages sent after it connected. Many senders may write at once. A send never waits
// for room: when a receiver falls more than the buffer behind, it loses its oldest messages.
//
// A Channel object is used by one thread at a time; separate objects are independent.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace channel {

enum class Namespace { Global, Local };
enum class Mode { Sender, Receiver };

// The largest message a channel carries (bytes). A larger send fails at once.
inline constexpr std::size_t kMaxMessageBytes = 256 * 1024;
// Message bytes a channel buffers for its receivers (each message also takes 8 bytes of framing,
// rounded up to 8). A receiver that lags by more than this loses its oldest messages.
inline constexpr std::size_t kRingBytes = 1024 * 1024;
// Receivers that can be connected to one channel at the same time.
inline constexpr std::size_t kMaxReceivers = 32;
// Longest channel name (bytes).
inline constexpr std::size_t kMaxNameBytes = 255;

class Channel {
 public:
  Channel();
  ~Channel();  // disconnects
  Channel(Channel&&) noexcept;
  Channel& operator=(Channel&&) noexcept;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Connects to a channel of this system root, disconnecting a previous connection first.
  // A receiver creates the channel when it does not exist yet. A sender may connect before any
  // receiver exists; its sends fail until one connects. False (see error()) for an empty or too
  // long name, or a channel that is not this user's own or is damaged.
  bool Connect(std::string_view name, Namespace ns, Mode mode);

  // Sender only. Hands one message to every connected receiver. False when no receiver is
  // connected, the message is larger than kMaxMessageBytes, or the channel stays busy for the
  // time-out. The time-out (ms) bounds only the wait for the channel's lock, which is normally
  // free at once; a time-out under 250 ms is treated as 250 ms so that short sends still get
  // through a busy moment. A send never waits for room.
  bool Send(const void* data, std::size_t size, uint32_t timeout_ms);
  bool Send(std::string_view bytes, uint32_t timeout_ms) { return Send(bytes.data(), bytes.size(), timeout_ms); }

  // Receiver only. The next message, waiting at most timeout_ms; nullopt when none arrived.
  std::optional<std::string> Receive(uint32_t timeout_ms);
  // From any thread while connected: a Receive that waits, and every later one, returns nullopt
  // at once, so a receiving thread can be ended without waiting out its time-out.
  void Interrupt();

  // Leaves the channel. The last connection to leave removes the channel itself.
  void Disconnect();

  bool connected() const;
  // The channel's shared memory was made smaller than its layout by another process: every Send
  // and Receive of this connection fails from then on (error() says so) until it reconnects.
  bool broken() const;
  // Why the last Connect, Send or Receive failed ("" after a success), for log lines.
  const std::string& error() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Removes a channel's name at once, for channels used only once (the reply channel of a query).
// Connections still open keep working among themselves, but nobody can connect to them any more.
// True when the name is gone (also when it did not exist).
bool Remove(std::string_view name, Namespace ns);

}  // namespace channel
