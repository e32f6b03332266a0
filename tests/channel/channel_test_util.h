#pragma once
// Helpers shared by the channel tests: the segments a test left behind, and direct access to a
// segment's memory for the tests that damage it.

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/channel/channel.h"
#include "platform/channel/segment.h"
#include "platform/sysroot/sysroot.h"
#include "support/test_sysroot.h"

namespace channel_test {

// Names (without the leading '/') of the shared-memory objects of this system root.
inline std::vector<std::string> Segments() {
  std::vector<std::string> out;
  const std::string prefix = "kestrio." + sysroot::NamespaceTag() + ".";
  if (DIR* d = ::opendir("/dev/shm")) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name).rfind(prefix, 0) == 0) out.emplace_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

// Every test runs in a fresh system root, so channel names can be fixed texts; it must leave no
// segment behind.
class ChannelTest : public ::testing::Test {
 protected:
  void TearDown() override {
    auto left = Segments();
    EXPECT_TRUE(left.empty()) << "segments left behind, first: " << (left.empty() ? "" : left[0]);
    for (const auto& n : left) ::shm_unlink(("/" + n).c_str());
  }

  kestrio::test::TestSysroot root_;
};

// A test's own mapping of a channel's segment.
class Mapped {
 public:
  Mapped(channel::Namespace ns, const std::string& name) {
    const std::string seg = channel::detail::SegmentName(ns, name);
    int fd = ::shm_open(seg.c_str(), O_RDWR, 0);
    if (fd < 0) return;
    void* p = ::mmap(nullptr, channel::detail::kSegmentBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p != MAP_FAILED) h_ = static_cast<channel::detail::Header*>(p);
  }
  ~Mapped() {
    if (h_) ::munmap(h_, channel::detail::kSegmentBytes);
  }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;

  channel::detail::Header* operator->() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  unsigned char* ring() const { return reinterpret_cast<unsigned char*>(h_) + channel::detail::kHeaderBytes; }

 private:
  channel::detail::Header* h_ = nullptr;
};

}  // namespace channel_test
