/*
 * A test fixture built on FakeUpstream. SetUp seeds the root delegation in the recursor's cache
 * and has the root refer com, org and net. It has com and org refer their example zones, whose
 * servers answer one A name and return NXDOMAIN otherwise. Tests call resolve(), then inspect the
 * fake network's traffic or cachedServers().
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

#include "fake_upstream.h"
#include "packet.h"
#include "recursor.h"
#include "recursor_delegation.h"

// A small hierarchy under a seeded root for the resolution engine's tests:
// com, org and net with glue, example.com and example.org with glue, each
// leaf answering a few names.
namespace test_support {

inline constexpr const char* kRoot = "192.0.2.1";
inline constexpr const char* kCom = "192.0.2.10";
inline constexpr const char* kOrg = "192.0.2.11";
inline constexpr const char* kNet = "192.0.2.12";
inline constexpr const char* kExampleCom = "192.0.2.20";
inline constexpr const char* kExampleOrg = "192.0.2.21";

// at() aborts on any text that is not an IP address.
inline std::vector<SocketAddress> addresses(std::initializer_list<const char*> ips) {
  std::vector<SocketAddress> out;
  for (const char* ip : ips) out.push_back(at(ip));
  return out;
}

inline std::vector<SocketAddress> held(const recursor::NameserverSet& set) {
  return {set.slice().begin(), set.slice().end()};
}

class Engine : public testing::Test {
 protected:
  void SetUp() override {
    seedDelegation(*recursor, ".", {kRoot});
    // No server is registered at net's address, so a query sent there gets no reply and times out.
    net.server(kRoot)
        .delegate("com", {"a.gtld.com"}, {{"a.gtld.com", kCom}})
        .delegate("org", {"a.gtld.org"}, {{"a.gtld.org", kOrg}})
        .delegate("net", {"a.gtld.net"}, {{"a.gtld.net", kNet}});
    net.server(kCom).delegate("example.com", {"ns1.example.com"},
                              {{"ns1.example.com", kExampleCom}});
    net.server(kOrg).delegate("example.org", {"ns1.example.org"},
                              {{"ns1.example.org", kExampleOrg}});
    net.server(kExampleCom)
        .on("www.example.com", QType::a, answer({aRr(1, "www.example.com", "203.0.113.5", 600)}))
        .otherwise(negative(3, "example.com", 3600, 300));
    net.server(kExampleOrg)
        .on("www.example.org", QType::a, answer({aRr(1, "www.example.org", "203.0.113.9", 900)}))
        .otherwise(negative(3, "example.org", 3600, 300));
  }

  Result<recursor::ResolveResult> resolve(std::string_view name, QType qtype = QType::a) {
    return recursor->resolveWithTransport(upstream, dn(name), qtype);
  }

  std::vector<SocketAddress> cachedServers(std::string_view zone) {
    auto entry = recursor->cache().findDelegation(dn(zone));
    // findDelegation may return the entry of an enclosing zone; only an entry for exactly this
    // zone counts.
    if (!entry || !entry->zone.eql(dn(zone))) return {};
    return held(entry->nameservers);
  }

  // net and now are declared before recursor so that both outlive it. The recursor's exchange
  // holds a reference to net, and its clock reads now through a pointer.
  FakeUpstream net;
  int64_t now = 1'700'000'000;
  std::unique_ptr<Recursor> recursor = fakeRecursor(net, &now);
  UpstreamEngine upstream;
};

}  // namespace test_support
