#pragma once
// Threads the program starts, each with an alternate signal stack of its own for its whole life,
// so that the crash logger can still write its line when that thread overflows its stack (a
// signal handler cannot run on the stack that overflowed). Use these wherever a thread is made:
//   std::thread t = process::StartThread(fn, args...);      // as std::thread(fn, args...)
//   auto f = process::StartAsync(fn);                        // as std::async(std::launch::async, fn)
// A thread that already has an alternate stack (a sanitizer's) keeps it.

#include <cstddef>
#include <future>
#include <functional>
#include <thread>
#include <utility>

namespace process {

// Gives the calling thread an alternate signal stack when it has none, and frees it again on
// destruction (at the end of the thread's function).
class ThreadSignalStack {
 public:
  ThreadSignalStack();
  ~ThreadSignalStack();
  ThreadSignalStack(const ThreadSignalStack&) = delete;
  ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

 private:
  void* mem_ = nullptr;
  std::size_t bytes_ = 0;
};

// fn wrapped so that it runs with a ThreadSignalStack in scope.
template <typename F>
auto WithSignalStack(F&& fn) {
  return [fn = std::forward<F>(fn)](auto&&... args) mutable -> decltype(auto) {
    ThreadSignalStack stack;
    return std::invoke(fn, std::forward<decltype(args)>(args)...);
  };
}

template <typename F, typename... Args>
std::thread StartThread(F&& fn, Args&&... args) {
  return std::thread(WithSignalStack(std::forward<F>(fn)), std::forward<Args>(args)...);
}

template <typename F>
auto StartAsync(F&& fn) {
  return std::async(std::launch::async, WithSignalStack(std::forward<F>(fn)));
}

}  // namespace process
