#pragma once
// Delivers one framed report request over one TCP connection and returns everything the server
// sends back. Holds no state, so one instance may serve every request, from any thread.

#include <cstddef>
#include <cstdint>
#include <string>

#include "vispar_sdk/src/report/vispar_config.h"

struct sockaddr_in;

class TcpUploader : public VisparUploader {
 public:
  // An answer longer than this fails the upload: the server's answers are a few hundred bytes.
  static constexpr size_t kMaxAnswerSize = 1024 * 1024;

  // True when the whole request was sent and the server then closed its side in an orderly way;
  // response then has every byte received appended, in order. On false it may hold a part of
  // the answer. While the transport runs the connect wait and the receive time-out are 3 s each,
  // while it stops 0.5 s each; sending and receiving together end within twice the receive
  // time-out. An upload under way when the transport stops ends within 0.5 s of the stop.
  bool Upload(const std::string& host, int port, const std::string& data, std::string& response) override;

 private:
  struct Connection {
    int socket = -1;
    bool connected = false;
    int64_t connect_wait_us = 0;
    int receive_timeout_ms = 0;
  };
  static bool Connect(Connection& c, const sockaddr_in& address);
};
