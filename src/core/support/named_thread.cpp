#include "core/support/named_thread.h"

#include <pthread.h>

#include <utility>

namespace kesto {

NamedThread::NamedThread(const char* name, std::function<void(std::stop_token)> body)
    : m_thread([name, body = std::move(body)](std::stop_token stop) {
          // Named before the body runs, so that what it does can tell.
          pthread_setname_np(pthread_self(), name);
          body(std::move(stop));
      }) {}

void NamedThread::join() {
    if (m_thread.joinable())
        m_thread.join();
}

}  // namespace kesto
