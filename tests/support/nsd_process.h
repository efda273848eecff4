#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "process.h"

// NSD as a peer in end-to-end tests: one zone, in the foreground, on a
// loopback port, with every file it writes inside one directory.
namespace test_support {

struct NsdZone {
  std::string name;  // "example.test"
  std::string file;  // absolute path
};

struct NsdSettings {
  // Idle TCP connections are closed after this many seconds.
  int tcp_timeout_s = 120;
  // No NS records in the authority section of positive answers.
  bool minimal_responses = false;
};

// Writes `dir`/nsd.conf and starts `nsd_binary` with it, its output in
// `dir`/nsd.out. Readiness is for the caller to probe.
std::unique_ptr<Process> startNsd(const std::string& nsd_binary, const std::string& dir,
                                  uint16_t port, const NsdZone& zone,
                                  const NsdSettings& settings = {});

}  // namespace test_support
