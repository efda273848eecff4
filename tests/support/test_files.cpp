/*
 * Gives tests scratch directories, whole-file reads and writes, and a capture of standard error:
 * StderrCapture points descriptor 2 at an unnamed temporary file, and each reader rereads that
 * file from offset zero, so text(), count() and waitFor() see everything written since
 * construction.
 */
#include "test_files.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "wait.h"

namespace test_support {

TempDir::TempDir() {
  char tmpl[] = "/tmp/dnstest.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(std::string_view name, std::string_view text) const {
  writeFile(file(name), text);
}

void writeFile(const std::string& path, std::string_view contents) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot create " + path);
  // Empty contents skip fwrite, so the result is an empty file that was still created or
  // truncated.
  if (!contents.empty()) std::fwrite(contents.data(), 1, contents.size(), f);
  std::fclose(f);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

StderrCapture::StderrCapture() {
  char path[] = "/tmp/dnstest-stderr.XXXXXX";
  file_ = mkstemp(path);
  if (file_ < 0) throw std::runtime_error("mkstemp failed");
  // Unlinking at once leaves the file nameless; it disappears when file_ and the duplicated
  // descriptor 2 are both closed.
  unlink(path);
  saved_ = dup(STDERR_FILENO);
  dup2(file_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  if (saved_ >= 0) {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  close(file_);
}

std::string StderrCapture::text() const {
  std::string out;
  char buf[4096];
  off_t off = 0;
  for (;;) {
    // pread leaves the shared file offset alone, so writers to standard error keep appending while
    // this rereads from the start.
    ssize_t n = pread(file_, buf, sizeof buf, off);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

size_t StderrCapture::count(std::string_view needle) const {
  std::string all = text();
  size_t n = 0;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t eol = all.find('\n', pos);
    if (eol == std::string::npos) eol = all.size();
    // Counts lines, not occurrences, and a last line without a line feed counts too: "a x\nx x"
    // with needle "x" gives 2.
    if (std::string_view(all).substr(pos, eol - pos).find(needle) != std::string_view::npos) ++n;
    pos = eol + 1;
  }
  return n;
}

bool StderrCapture::waitFor(std::string_view needle, int timeout_ms) const {
  int64_t deadline = nowMs() + timeout_ms;
  while (text().find(needle) == std::string::npos) {
    if (nowMs() > deadline) return false;
    sleepMs(5);
  }
  return true;
}

}  // namespace test_support
