// The engine over real sockets: a root, a TLD and a leaf served by scripted
// peers on loopback, asked through the recursor's own transport.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_upstream.h"
#include "packet.h"
#include "recursor.h"
#include "scripted_upstream.h"

namespace {

using namespace recursor;

using test_support::answer;
using test_support::aRr;
using test_support::dn;
using test_support::referral;
using test_support::replyBytes;
using test_support::ScriptedUpstream;
using test_support::Send;
using test_support::Step;

class OverSockets : public testing::Test {
 protected:
  void SetUp() override {
    // Every server must listen on the one port the recursor asks glue at.
    for (int tries = 0; tries < 10 && !ready(); ++tries) {
      // Resetting first closes the sockets of a failed try before the next try binds again.
      root.reset();
      tld.reset();
      leaf.reset();
      // Port 0 lets the OS pick a port for the root, and the TLD and leaf must then bind that same
      // port on their own addresses; if either cannot, ready() stays false and the loop starts
      // over with a new port.
      root = std::make_unique<ScriptedUpstream>(SocketAddress::v4(127, 0, 53, 1, 0));
      // A root that failed to bind leaves ready() false, so this try is dropped.
      if (!root->started()) continue;
      const uint16_t port = root->port();
      tld = std::make_unique<ScriptedUpstream>(SocketAddress::v4(127, 0, 53, 2, port));
      leaf = std::make_unique<ScriptedUpstream>(SocketAddress::v4(127, 0, 53, 3, port));
    }
    ASSERT_TRUE(ready()) << "no port free on 127.0.53.1-3 for UDP and TCP";

    RecursorOptions options;
    options.validation_enabled = false;
    // The referrals give glue as bare addresses, and this port is used to reach them, so the TLD
    // and leaf are reached on the shared port.
    options.default_nameserver_port = root->port();
    recursor = std::make_unique<Recursor>(std::move(options));
    const std::vector<SocketAddress> roots{root->address()};
    // Primes the cache so the walk starts at the scripted root; the delegation is kept for 86400
    // seconds.
    ASSERT_TRUE(recursor->cache().putDelegation(DnsName::root(), roots, 86400).ok());
    // A short time-out keeps the silent-leaf case quick.
    upstream.timeout_ms = 300;

    const DnsName www = dn("www.example.com");
    root->answer(
        "www.example.com", QType::a,
        replyBytes(www, QType::a, referral("com", {"a.gtld.com"}, {{"a.gtld.com", "127.0.53.2"}})));
    tld->answer("www.example.com", QType::a,
                replyBytes(www, QType::a,
                           referral("example.com", {"ns.example.com"},
                                    {{"ns.example.com", "127.0.53.3"}})));
    leaf->answer("www.example.com", QType::a,
                 replyBytes(www, QType::a, answer({aRr(1, "www.example.com", "203.0.113.80")})));
  }

  // True only when all three servers exist and each one bound its sockets.
  bool ready() const {
    return root && tld && leaf && root->started() && tld->started() && leaf->started();
  }

  Result<ResolveResult> resolve() {
    return recursor->resolveWithTransport(upstream, dn("www.example.com"), QType::a);
  }

  std::unique_ptr<ScriptedUpstream> root, tld, leaf;
  std::unique_ptr<Recursor> recursor;
  UpstreamEngine upstream;
};

// Each hop is taken once over UDP, and the final packet holds the leaf's single A record.
TEST_F(OverSockets, ReferralChainFromRootToLeaf) {
  auto r = resolve();
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  EXPECT_EQ(r->answer_count, 1);
  auto m = DnsMessage::parse(r->packet);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->records.size(), 1u);
  const auto* a = m->records[0].data.getIf<RDataTag::a>();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->addr, (std::array<uint8_t, 4>{203, 0, 113, 80}));
  EXPECT_EQ(root->udpQueries(), 1u);
  EXPECT_EQ(tld->udpQueries(), 1u);
  EXPECT_EQ(leaf->udpQueries(), 1u);

  // Each server was asked iteratively, for the client's question.
  const auto asked = leaf->udpReceived();
  ASSERT_EQ(asked.size(), 1u);
  auto q = DnsMessage::parse(asked[0]);
  ASSERT_TRUE(q.ok());
  // A clear RD bit means the query was iterative.
  EXPECT_FALSE(q->header.rd());
  EXPECT_EQ(q->question_name, dn("www.example.com"));
}

TEST_F(OverSockets, TruncatedReplyIsAskedAgainOverTcp) {
  // The leaf's UDP reply is truncated, so the answer has to come from one TCP exchange with the
  // same server.
  leaf->udpScript({Step{Send::truncated}});
  auto r = resolve();
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  EXPECT_EQ(r->answer_count, 1);
  EXPECT_EQ(leaf->udpQueries(), 1u);
  EXPECT_EQ(leaf->tcpQueries(), 1u);
}

// The leaf is the zone's lone server: asked once more after its time-out.
TEST_F(OverSockets, SilentLeafFailsAfterTwoExchanges) {
  // An empty script means the leaf never replies over UDP.
  leaf->udpScript({});
  auto r = resolve();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::ServFail);
  // Two UDP queries, the first one and the retry after its time-out, and no TCP after that.
  EXPECT_EQ(leaf->udpQueries(), 2u);
  EXPECT_EQ(leaf->tcpQueries(), 0u);
}

// A leaf that knows no EDNS: refused with FORMERR, then asked without it;
// the next query goes to it without EDNS at once.
TEST_F(OverSockets, ALeafWithoutEdnsIsAskedWithoutIt) {
  // Builds a reply function for one name: a query whose additional count (header offset 10) is not
  // zero gets QR set, RCODE 1 and the question only; any other query gets the answer.
  const auto withoutEdns = [](std::string_view name) {
    return [name = std::string(name)](std::span<const uint8_t> query) {
      if (header::readU16(query, 10) != 0) {
        return test_support::PacketBuilder(0).flags(0x80, 0x01).question(name, 1).bytes();
      }
      return replyBytes(dn(name), QType::a, answer({aRr(1, name, "203.0.113.81")}));
    };
  };
  leaf->answer("www.example.com", QType::a, withoutEdns("www.example.com"));
  // The second name is scripted for the later lookup below.
  leaf->answer("mail.example.com", QType::a, withoutEdns("mail.example.com"));
  auto r = resolve();
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  EXPECT_EQ(r->rcode, RCode::no_error);
  EXPECT_EQ(r->answer_count, 1);
  ASSERT_EQ(leaf->udpQueries(), 2u);
  EXPECT_NE(header::readU16(leaf->udpReceived()[0], 10), 0) << "first with EDNS";
  EXPECT_EQ(header::readU16(leaf->udpReceived()[1], 10), 0) << "then without";

  // The leaf gets one more query in total, already without OPT, because the recursor remembered
  // that the leaf refused EDNS.
  auto mail = recursor->resolveWithTransport(upstream, dn("mail.example.com"), QType::a);
  ASSERT_TRUE(mail.ok()) << errorName(mail.error());
  EXPECT_EQ(mail->answer_count, 1);
  ASSERT_EQ(leaf->udpQueries(), 3u);
  EXPECT_EQ(header::readU16(leaf->udpReceived()[2], 10), 0) << "remembered";
}

}  // namespace
