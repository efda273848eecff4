#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Helpers for the serving-infrastructure tests.
namespace infra_test {

// A fresh private directory under /tmp, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

void writeFile(const std::string& path, std::string_view contents);

// Redirects standard error into a temporary file for its lifetime, so that
// tests can check log lines.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // Everything written so far.
  std::string text() const;

 private:
  int saved_fd_ = -1;
  int file_fd_ = -1;
};

}  // namespace infra_test

namespace infra_test {

// A blocking TCP connection to 127.0.0.1:port; -1 on failure.
int connectLoopback(uint16_t port);
// Writes all of data; false on failure.
bool sendAll(int fd, std::string_view data);
// Reads until the peer closes or timeout_ms pass without it; `closed` tells
// which happened.
std::string readUntilClosed(int fd, int timeout_ms, bool* closed = nullptr);

}  // namespace infra_test
