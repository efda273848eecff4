#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Files for tests of every area: scratch directories, whole-file reads and
// writes, and captured standard error.
namespace test_support {

// A fresh private directory under /tmp, removed with its contents at the end.
class TempDir {
 public:
  TempDir();  // throws when no directory can be made
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Creates or truncates file(name) with `text`.
  void write(std::string_view name, std::string_view text) const;

 private:
  std::string path_;
};

// Creates or truncates `path` with `contents`; throws when it cannot.
void writeFile(const std::string& path, std::string_view contents);
// The whole file; "" when it cannot be read.
std::string readFile(const std::string& path);

// Sends standard error to a temporary file while alive; text() reads what was
// written so far. Restores standard error when destroyed.
class StderrCapture {
 public:
  StderrCapture();  // throws when no file can be made
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far.
  std::string text() const;
  // Number of lines containing `needle`.
  size_t count(std::string_view needle) const;
  // Waits up to `timeout_ms` until `needle` has been written.
  bool waitFor(std::string_view needle, int timeout_ms) const;

 private:
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace test_support
