#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "header.h"
#include "hex.h"
#include "name.h"
#include "socket_address.h"
#include "socket_util.h"

// A scripted authoritative server for the recursor's tests: UDP and TCP on
// one loopback address and port, answering from a table of canned replies
// keyed by question, and misbehaving on request.
namespace test_support {

// What the server sends for a query. Every kind starts from the reply the
// table holds for the question (REFUSED with the question when it holds
// none), with the query's ID written in and QR set.
enum class Send {
  answer,         // the reply as it is
  wrong_id,       // under the query's ID plus one
  other_name,     // the question name changed in its first octet (same length)
  other_type,     // the question type plus one
  upper_case,     // the question name in upper case: still the question asked
  qr_clear,       // QR clear
  truncated,      // header and question only, TC set
  short_message,  // the first 11 octets
  // UDP only (over TCP: a plain answer):
  other_port,     // from a second socket on the same address
  other_address,  // from a socket on another loopback address (IPv4 only)
  // TCP only (a UDP script passes over them):
  close_after_length,  // the reply's two-octet length, then the connection closes
  silent,              // nothing; the connection stays open until the client closes it
};

struct Step {
  Send send = Send::answer;
  int delay_ms = 0;  // counted from the arrival of the query
};

// Builds a reply from the query's octets.
using ReplyBuilder = std::function<Bytes(std::span<const uint8_t> query)>;

// Bound at construction, served by one thread until destruction. Every wait
// inside is bounded, so the destructor returns promptly.
class ScriptedUpstream {
 public:
  // Port 0 takes a port that is free for UDP and TCP alike.
  explicit ScriptedUpstream(const SocketAddress& address);
  ~ScriptedUpstream();
  ScriptedUpstream(const ScriptedUpstream&) = delete;
  ScriptedUpstream& operator=(const ScriptedUpstream&) = delete;

  // False when the address could not be bound; nothing is served then.
  bool started() const { return thread_.joinable(); }
  const SocketAddress& address() const { return address_; }
  uint16_t port() const { return address_.port(); }

  // The reply to a question (name in any case); the latest entry wins.
  void answer(std::string_view qname, QType qtype, Bytes reply);
  void answer(std::string_view qname, QType qtype, ReplyBuilder build);

  // What each UDP query gets: every step in turn (an empty script: no
  // reply). The default is one plain answer.
  void udpScript(std::vector<Step> steps);
  // What each query over TCP gets. The default is a plain answer.
  void tcpStep(Step step);

  size_t udpQueries() const { return udp_queries_.load(); }
  size_t tcpQueries() const { return tcp_queries_.load(); }
  // The queries received so far, in order of arrival.
  std::vector<Bytes> udpReceived() const;
  std::vector<Bytes> tcpReceived() const;

 private:
  struct Entry {
    DnsName name;
    QType qtype;
    ReplyBuilder build;
  };
  struct Connection {
    uint64_t id;
    socket_util::Fd fd;
    Bytes in;
  };
  struct Pending {
    int64_t due_ms;
    int via;  // a UDP socket's descriptor, or -1 for a TCP connection
    uint64_t connection;
    SocketAddress to;
    Bytes octets;
    bool close_after;
  };

  void run();
  Bytes replyFor(std::span<const uint8_t> query);
  void onDatagram(std::span<const uint8_t> query, const SocketAddress& from);
  void onTcpQuery(Connection& c, std::span<const uint8_t> query);
  void readConnection(Connection& c, bool& open);
  void sendDue();
  int pollTimeout() const;

  SocketAddress address_;
  socket_util::Fd udp_;
  socket_util::Fd tcp_;
  socket_util::Fd other_port_;
  socket_util::Fd other_address_;
  socket_util::Fd wake_;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::vector<Entry> table_;
  std::vector<Step> udp_script_{Step{}};
  Step tcp_step_{};
  std::vector<Bytes> udp_received_;
  std::vector<Bytes> tcp_received_;

  // Only the serving thread touches these.
  std::vector<Connection> connections_;
  std::vector<Pending> pending_;
  uint64_t next_connection_ = 1;

  std::atomic<size_t> udp_queries_{0};
  std::atomic<size_t> tcp_queries_{0};
};

}  // namespace test_support
