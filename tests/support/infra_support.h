#pragma once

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
