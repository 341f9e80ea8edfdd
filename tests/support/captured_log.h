// tests/support/captured_log.h: the proxy's log caught in memory for a unit test.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/records.h"

namespace mordane::support {

// Sends log_stream into memory for as long as it lives, then back to stdout.
class captured_log {
 public:
  captured_log() : stream_(open_memstream(&buffer_, &size_)) { log_stream = stream_; }
  ~captured_log() {
    log_stream = stdout;
    fclose(stream_);
    free(buffer_);
  }
  captured_log(const captured_log&) = delete;
  captured_log& operator=(const captured_log&) = delete;
  // Everything logged so far.
  std::string text() {
    fflush(stream_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  size_t size_ = 0;
  FILE* stream_;
};

}  // namespace mordane::support
