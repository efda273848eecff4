#include "infra_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace infra_test {

TempDir::TempDir() {
  char tmpl[] = "/tmp/dnsinfra.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, std::string_view contents) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot create " + path);
  if (!contents.empty()) std::fwrite(contents.data(), 1, contents.size(), f);
  std::fclose(f);
}

StderrCapture::StderrCapture() {
  char tmpl[] = "/tmp/dnsinfra-stderr.XXXXXX";
  file_fd_ = mkstemp(tmpl);
  if (file_fd_ < 0) throw std::runtime_error("mkstemp failed");
  unlink(tmpl);
  saved_fd_ = dup(STDERR_FILENO);
  dup2(file_fd_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  dup2(saved_fd_, STDERR_FILENO);
  close(saved_fd_);
  close(file_fd_);
}

std::string StderrCapture::text() const {
  std::string out;
  char buf[4096];
  off_t off = 0;
  ssize_t n;
  while ((n = pread(file_fd_, buf, sizeof buf, off)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

}  // namespace infra_test
