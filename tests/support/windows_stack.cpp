#include "support/windows_stack.h"

#include <pthread.h>

#include <exception>
#include <system_error>

namespace quenfold::testing {
namespace {
struct Run {
  const std::function<void()>& call;
  std::exception_ptr failure;
};

void* runCall(void* argument) {
  auto* run = static_cast<Run*>(argument);
  try {
    run->call();
  } catch (...) {
    run->failure = std::current_exception();
  }
  return nullptr;
}

void check(int result, const char* what) {
  if (result != 0) throw std::system_error(result, std::generic_category(), what);
}
}  // namespace

void onWindowsStack(const std::function<void()>& call) {
  Run run{call, nullptr};
  pthread_attr_t attributes;
  check(pthread_attr_init(&attributes), "pthread_attr_init");
  pthread_t thread;
  int created = pthread_attr_setstacksize(&attributes, kWindowsThreadStack);
  if (created == 0) created = pthread_create(&thread, &attributes, runCall, &run);
  pthread_attr_destroy(&attributes);
  check(created, "start a thread with a 1 MiB stack");
  check(pthread_join(thread, nullptr), "pthread_join");
  if (run.failure) std::rethrow_exception(run.failure);
}

}  // namespace quenfold::testing
