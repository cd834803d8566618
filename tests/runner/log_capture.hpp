// Collects the process logger's lines (without the time prefix) for one test.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/log.hpp"

namespace testlog {

class LogCapture {
 public:
  // `also` runs for every line, e.g. to interleave lines with other events.
  explicit LogCapture(std::function<void(std::string_view)> also = nullptr) : also_(std::move(also)) {
    base::SetLogSinkForTest([this](std::string_view line) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.emplace_back(line);
      }
      if (also_) also_(line);
    });
  }
  ~LogCapture() { base::SetLogSinkForTest(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::function<void(std::string_view)> also_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace testlog
