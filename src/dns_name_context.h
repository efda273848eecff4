#pragma once

#include <cstddef>

#include "name.h"

// Hash and equality of maps keyed by DnsName: case-insensitive, blind to
// octets beyond `len`. Usable as both the Hash and KeyEqual of
// std::unordered_map<DnsName, V, DnsNameContext, DnsNameContext>.
struct DnsNameContext {
  static uint64_t hash(const DnsName& n) noexcept { return n.hash(); }
  static bool eql(const DnsName& a, const DnsName& b) noexcept { return a.eql(b); }

  size_t operator()(const DnsName& n) const noexcept { return static_cast<size_t>(n.hash()); }
  bool operator()(const DnsName& a, const DnsName& b) const noexcept { return a.eql(b); }
};
