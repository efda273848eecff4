// Feeds arbitrary octets to the query engine's UDP and TCP answers over a
// small loaded zone. The first octet picks the engines (bit 0: without
// cookie secret and cache, or with a secret, with and without a cache, whose
// replies must agree) and the client's family (bit 1: IPv4 or IPv6); the rest
// is the packet. Every invariant of test_support::exercise must hold.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "harden_engine.h"

namespace {

test_support::EngineRig* rig = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/engine_fuzz.XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  rig = test_support::EngineRig::create(dir).release();
  ::rmdir(dir);
  if (rig == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::span<const uint8_t> packet(data + 1, size - 1);
  const auto engines =
      (mode & 1) != 0 ? test_support::Engines::cookie_and_cache : test_support::Engines::plain;
  const sockaddr& client = (mode & 2) != 0 ? test_support::clientV6() : test_support::clientV4();
  const std::string failure = test_support::exercise(*rig, packet, client, engines);
  if (!failure.empty()) {
    std::fprintf(stderr, "invariant broken: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
