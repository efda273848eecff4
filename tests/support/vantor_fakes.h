#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "packet.h"
#include "socket_address.h"
#include "socket_util.h"
#include "tcp_client.h"
#include "wait.h"

// Small scripted DNS peers on loopback for the load balancer's tests.
namespace test_support {

// How a fake backend answers each query.
enum class Behaviour {
  answer,                     // the query echoed with QR set (padded to reply_size when set)
  other_id,                   // as answer, with the message ID changed
  answer_twice,               // the answer written twice in a row
  other_id_first,             // a reply with another message ID, then the answer
  answer_first_then_close,    // answers a connection's first query; reads the next, then closes
  answer_first_then_reset,    // the same, resetting the connection (RST) instead
  answer_first_then_partial,  // the same, writing the first octets of the answer before closing
  answer_then_close,          // answers a connection's first query, then closes it at once
  // Answer; then, once the next query's octets have arrived, close without
  // reading them (the peer is reset), or end the stream in order (FIN)
  // without reading them and close when the peer has.
  close_unread_next,
  fin_unread_next,
  other_id_flood,   // other_id_flood_frames replies with another ID, then the answer
  silent,           // reads the query, never answers
  close,            // closes the connection after reading the query
  reset,            // resets the connection (RST) after reading the query
  servfail,         // as answer, RCODE 2
  refused,          // as answer, RCODE 5
  no_qr,            // as answer, QR clear
  short_reply,      // a framed reply of 11 octets
  from_other_port,  // UDP only: a proper answer sent from another socket
  oversized,        // as answer, plus one 600-octet record (ANCOUNT 1)
  a_records,        // the question and as many A records as fit reply_size (OPT kept)
};

inline constexpr size_t other_id_flood_frames = 100000;

// A query as makeQuery builds it, with an OPT record advertising `udp_size`.
std::vector<uint8_t> makeEdnsQuery(uint16_t id, const std::string& name, uint16_t udp_size);
// A reply to `query` (header, question) with `count` A records 192.0.2.x
// for the question name, then an OPT record advertising 4096 when the query
// carried one. 16 octets per A record.
std::vector<uint8_t> makeRecordsReply(std::span<const uint8_t> query, size_t count);
// The reply a fake backend builds for `query` under `behaviour` (answer-like ones).
std::vector<uint8_t> makeReply(std::span<const uint8_t> query, Behaviour behaviour,
                               size_t reply_size);

// A DNS-over-TCP backend on 127.0.0.1, port chosen by the kernel.
class FakeTcpBackend {
 public:
  FakeTcpBackend();
  ~FakeTcpBackend();
  FakeTcpBackend(const FakeTcpBackend&) = delete;
  FakeTcpBackend& operator=(const FakeTcpBackend&) = delete;

  SocketAddress address() const { return address_; }
  void setBehaviour(Behaviour b) { behaviour_.store(b); }
  // Pads answers to this many octets (0: as long as the query).
  void setReplySize(size_t n) { reply_size_.store(n); }
  // Writes answers in pieces of this many octets with a pause between (0: whole).
  void setChunkSize(size_t n) { chunk_size_.store(n); }
  // The messages written, each framed, in answer to a query in place of the
  // behaviour's answer (null: the behaviour's). Runs on the connection threads.
  using ReplyScript = std::function<std::vector<Bytes>(std::span<const uint8_t> query)>;
  void setReplies(ReplyScript script);
  // Called on the connection thread with each query read and the number of
  // queries the connection read before it, before the behaviour acts.
  using QueryHook = std::function<void(std::span<const uint8_t> query, int on_connection)>;
  void setQueryHook(QueryHook hook);

  int accepted() const { return accepted_.load(); }
  int queries() const { return queries_.load(); }
  // The message IDs of the queries read so far, in the order read.
  std::vector<uint16_t> queryIds();
  int openConnections() const { return open_.load(); }

  // Closes every open connection: in order (FIN) or by reset (RST). Returns
  // once they are closed, or false after two seconds.
  bool closeConnections(bool reset);

 private:
  void acceptLoop();
  void serve(int fd);

  SocketAddress address_;
  socket_util::Fd listener_;
  std::thread accept_thread_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> live_fds_;
  std::vector<uint16_t> query_ids_;
  ReplyScript script_;  // guarded by mutex_
  QueryHook hook_;      // guarded by mutex_
  std::atomic<bool> reset_on_close_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<Behaviour> behaviour_{Behaviour::answer};
  std::atomic<size_t> reply_size_{0};
  std::atomic<size_t> chunk_size_{0};
  std::atomic<int> accepted_{0};
  std::atomic<int> queries_{0};
  std::atomic<int> open_{0};
};

// A DNS-over-UDP backend on 127.0.0.1 for health probes.
class FakeUdpBackend {
 public:
  FakeUdpBackend();
  ~FakeUdpBackend();
  FakeUdpBackend(const FakeUdpBackend&) = delete;
  FakeUdpBackend& operator=(const FakeUdpBackend&) = delete;

  SocketAddress address() const { return address_; }
  void setBehaviour(Behaviour b) { behaviour_.store(b); }
  void setReplySize(size_t n) { reply_size_.store(n); }
  int queries() const { return queries_.load(); }
  // The last query received (empty before the first).
  std::vector<uint8_t> lastQuery();

 private:
  void loop();

  SocketAddress address_;
  socket_util::Fd socket_;
  socket_util::Fd other_socket_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<uint8_t> last_query_;
  std::atomic<bool> stopping_{false};
  std::atomic<Behaviour> behaviour_{Behaviour::answer};
  std::atomic<size_t> reply_size_{0};
  std::atomic<int> queries_{0};
};

}  // namespace test_support
