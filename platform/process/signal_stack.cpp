// Alternate signal stacks for the program's threads (see thread.h).
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "platform/process/thread.h"

namespace process {

ThreadSignalStack::ThreadSignalStack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  const long page = std::max(::sysconf(_SC_PAGESIZE), 4096L);
  // Room for the crash logger's frame and a signal frame with every register set (the minimum
  // the kernel asks for grows with the processor's vector registers).
  const long min = ::sysconf(_SC_MINSIGSTKSZ);
  const std::size_t usable = static_cast<std::size_t>(std::max(64L * 1024, 4 * (min > 0 ? min : 2048)));
  const std::size_t bytes = usable + static_cast<std::size_t>(page);  // and a guard page below it
  void* mem = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mem == MAP_FAILED) return;
  ::mprotect(mem, static_cast<std::size_t>(page), PROT_NONE);
  stack_t ss{};
  ss.ss_sp = static_cast<char*>(mem) + page;
  ss.ss_size = usable;
  ss.ss_flags = 0;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::munmap(mem, bytes);
    return;
  }
  mem_ = mem;
  bytes_ = bytes;
}

ThreadSignalStack::~ThreadSignalStack() {
  if (!mem_) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  ::sigaltstack(&off, nullptr);
  ::munmap(mem_, bytes_);
}

}  // namespace process
