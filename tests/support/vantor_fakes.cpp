/*
 * Scripted DNS backends for the load balancer's tests. FakeTcpBackend accepts on its own thread
 * and gives each connection a worker that reads length-framed queries, records their IDs, runs the
 * query hook and then acts on the behaviour current at that moment; makeReply and makeRecordsReply
 * shape the replies. FakeUdpBackend answers datagrams on one thread. Settings live in atomics or
 * under mutex_, so tests can change them while connections run, and a change applies from the next
 * query read.
 */
#include "vantor_fakes.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace test_support {

namespace su = socket_util;

namespace {

constexpr uint8_t opt_record_4096[] = {0, 0x00, 0x29, 0x10, 0x00, 0, 0, 0, 0, 0, 0};
constexpr size_t a_record_size = 16;

}  // namespace

std::vector<uint8_t> makeEdnsQuery(uint16_t id, const std::string& name, uint16_t udp_size) {
  return PacketBuilder(id).flags(0x01).question(name).opt(udp_size, 0).bytes();
}
std::vector<uint8_t> makeRecordsReply(std::span<const uint8_t> query, size_t count) {
  // Skips the question name label by label from the end of the 12-octet header; for "a.b" the
  // labels at 12 and 14 lead to the zero octet at 16, and end becomes 21.
  size_t end = 12;
  while (end < query.size() && query[end] != 0) end += 1 + query[end];
  end = std::min(end + 5, query.size());  // the zero octet, type and class
  std::vector<uint8_t> r(query.begin(), query.begin() + static_cast<long>(end));
  r[2] |= 0x80;
  r[6] = static_cast<uint8_t>(count >> 8);
  r[7] = static_cast<uint8_t>(count);
  r[8] = r[9] = 0;
  // Only the low octet of the query's ARCOUNT is checked for an OPT record.
  const bool edns = query.size() >= 12 && query[11] != 0;
  r[10] = 0;
  r[11] = edns ? 1 : 0;
  for (size_t i = 0; i < count; ++i) {
    // Owner: pointer to the question name; A, IN, TTL 300, 192.0.2.x.
    const uint8_t record[a_record_size] = {0xc0, 0x0c, 0, 1, 0,   1, 0, 0,
                                           0x01, 0x2c, 0, 4, 192, 0, 2, static_cast<uint8_t>(i)};
    r.insert(r.end(), record, record + sizeof record);
  }
  if (edns) r.insert(r.end(), opt_record_4096, opt_record_4096 + sizeof opt_record_4096);
  return r;
}

std::vector<uint8_t> makeReply(std::span<const uint8_t> query, Behaviour behaviour,
                               size_t reply_size) {
  if (behaviour == Behaviour::short_reply) return std::vector<uint8_t>(11, 0);
  if (behaviour == Behaviour::a_records) {
    // Sizes the header, question and any OPT record alone, then fits whole 16-octet records: base
    // 32 and reply_size 100 give 4 records, 96 octets.
    const size_t base = makeRecordsReply(query, 0).size();
    return makeRecordsReply(query, reply_size > base ? (reply_size - base) / a_record_size : 0);
  }
  std::vector<uint8_t> r(query.begin(), query.end());
  // At least a header, so the flag and ID edits below stay in range; reply_size then pads with
  // zero octets or truncates.
  if (r.size() < 12) r.resize(12);
  if (reply_size > 0) r.resize(reply_size);
  r[2] |= 0x80;
  // QR is set first and cleared here, so no_qr differs from answer only in that bit.
  if (behaviour == Behaviour::no_qr) r[2] &= 0x7f;
  if (behaviour == Behaviour::other_id) r[1] ^= 0x5a;
  // Replaces only the RCODE nibble, keeping the other flags copied from the query.
  if (behaviour == Behaviour::servfail) r[3] = static_cast<uint8_t>((r[3] & 0xf0) | 2);
  if (behaviour == Behaviour::refused) r[3] = static_cast<uint8_t>((r[3] & 0xf0) | 5);
  if (behaviour == Behaviour::oversized) {
    r[7] = 1;  // ANCOUNT
    // Owner: pointer to the question name; type 65280 (private use), class IN, TTL 0.
    const uint8_t record[] = {0xc0, 0x0c, 0xff, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0x02, 0x58};
    r.insert(r.end(), record, record + sizeof record);
    r.resize(r.size() + 600, 0x2a);
  }
  return r;
}

namespace {

SocketAddress loopback() { return SocketAddress::v4(127, 0, 0, 1, 0); }

bool readExact(int fd, uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out + got, n - got);
    // Returns false on end of stream or on error, retrying only interrupted reads.
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

FakeTcpBackend::FakeTcpBackend() {
  address_ = loopback();
  auto l = su::listenTcp(address_, su::Reuse::address_and_port, 64);
  if (l) {
    listener_ = std::move(l->fd);
    address_ = l->address;
  }
  accept_thread_ = std::thread([this] { acceptLoop(); });
}

FakeTcpBackend::~FakeTcpBackend() {
  stopping_.store(true);
  ::shutdown(listener_.get(), SHUT_RDWR);
  accept_thread_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : live_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
}

void FakeTcpBackend::acceptLoop() {
  while (!stopping_.load()) {
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // After the listener is shut down, accept4 fails with EINVAL or stopping_ is already set;
      // other failures just retry.
      if (stopping_.load() || errno == EINVAL) return;
      continue;
    }
    int one = 1;
    // Disables the Nagle delay so chunked and partial writes leave at once.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    accepted_.fetch_add(1);
    open_.fetch_add(1);
    std::lock_guard lock(mutex_);
    live_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

std::vector<uint16_t> FakeTcpBackend::queryIds() {
  std::lock_guard lock(mutex_);
  return query_ids_;
}

void FakeTcpBackend::setReplies(ReplyScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void FakeTcpBackend::setQueryHook(QueryHook hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

namespace {

// Waits until `events` are signalled on fd; the destructor's shutdown wakes it.
void waitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

void FakeTcpBackend::serve(int fd) {
  bool reset = false;
  for (int on_connection = 0;; ++on_connection) {
    // Read before any octet of the next query is consumed, to decide whether to leave that query
    // unread.
    const Behaviour before = behaviour_.load();
    if (on_connection > 0 &&
        (before == Behaviour::close_unread_next || before == Behaviour::fin_unread_next)) {
      waitFor(fd, POLLIN);
      // Ends this side's stream, then waits for the peer to close its side before closing the
      // descriptor.
      if (before == Behaviour::fin_unread_next) {
        ::shutdown(fd, SHUT_WR);
        waitFor(fd, POLLRDHUP);
      }
      break;  // closing with octets unread resets the connection
    }
    uint8_t prefix[2];
    if (!readExact(fd, prefix, 2)) break;
    // The two-octet big-endian prefix gives the query length; a zero prefix yields an empty query
    // that is still counted but records no ID.
    std::vector<uint8_t> query(static_cast<size_t>(prefix[0]) << 8 | prefix[1]);
    if (!readExact(fd, query.data(), query.size())) break;
    ReplyScript script;
    QueryHook hook;
    {
      std::lock_guard lock(mutex_);
      if (query.size() >= 2) query_ids_.push_back(static_cast<uint16_t>(query[0] << 8 | query[1]));
      script = script_;
      hook = hook_;
    }
    queries_.fetch_add(1);
    if (hook) hook(query, on_connection);
    // Read again after the hook, so a hook that calls setBehaviour changes how this very query is
    // handled.
    Behaviour b = behaviour_.load();
    if (b == Behaviour::silent) continue;
    if (b == Behaviour::close) break;
    if (b == Behaviour::reset) break;
    std::vector<uint8_t> reply = makeReply(query, b, reply_size_.load());
    Bytes framed = frame(reply);
    if (on_connection > 0 && b == Behaviour::answer_first_then_partial) {
      (void)sendAll(fd, std::span<const uint8_t>(framed.data(), 3));
      break;
    }
    if (on_connection > 0 &&
        (b == Behaviour::answer_first_then_close || b == Behaviour::answer_first_then_reset)) {
      reset = b == Behaviour::answer_first_then_reset;
      break;
    }
    if (script) {
      framed.clear();
      // A script's messages replace the answer entirely; an empty list writes no answer, and
      // answer_twice then doubles only the scripted frames.
      for (const Bytes& message : script(query)) framed = cat({framed, frame(message)});
    }
    if (b == Behaviour::answer_twice) framed = cat({framed, framed});
    if (b == Behaviour::other_id_first)
      framed = cat({frame(makeReply(query, Behaviour::other_id, 0)), framed});
    if (b == Behaviour::other_id_flood) {
      // In batches: one write per thousand frames.
      const Bytes other = frame(makeReply(query, Behaviour::other_id, 0));
      Bytes batch;
      for (int i = 0; i < 1000; ++i) batch.insert(batch.end(), other.begin(), other.end());
      bool ok = true;
      // 100 writes of 1000 frames each send other_id_flood_frames replies before the answer.
      for (size_t sent = 0; sent < other_id_flood_frames && ok; sent += 1000)
        ok = sendAll(fd, batch);
      if (!ok) break;
    }
    size_t chunk = chunk_size_.load();
    if (chunk == 0) chunk = framed.size();
    bool ok = true;
    for (size_t off = 0; off < framed.size() && ok; off += chunk) {
      size_t n = std::min(chunk, framed.size() - off);
      ok = sendAll(fd, std::span<const uint8_t>(framed.data() + off, n));
      // Pauses only between pieces: chunk 5 over 12 octets writes 5, 5 and 2 octets with two
      // pauses.
      if (off + n < framed.size()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!ok || b == Behaviour::answer_then_close) break;
  }
  std::lock_guard lock(mutex_);
  if (reset || reset_on_close_.load() || behaviour_.load() == Behaviour::reset) {
    // A zero linger time makes close send a reset instead of an orderly end of stream.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  // Removed before close so no later shutdown hits a reused descriptor number; open_ drops last,
  // after the close.
  live_fds_.erase(std::remove(live_fds_.begin(), live_fds_.end(), fd), live_fds_.end());
  ::close(fd);
  open_.fetch_sub(1);
}

bool FakeTcpBackend::closeConnections(bool reset) {
  {
    std::lock_guard lock(mutex_);
    // Set under mutex_ before any reader wakes, and each worker reads it under mutex_ as it
    // closes.
    reset_on_close_.store(reset);
    // Wakes each reader, which then closes its descriptor.
    for (int fd : live_fds_) ::shutdown(fd, SHUT_RD);
  }
  bool closed = eventually([&] { return open_.load() == 0; });
  // Cleared even after a timeout, so later closes are orderly unless a reset is asked for again.
  reset_on_close_.store(false);
  return closed;
}

FakeUdpBackend::FakeUdpBackend() {
  address_ = loopback();
  auto s = su::bindUdp(address_, su::Reuse::address_and_port);
  if (s) {
    socket_ = std::move(s->fd);
    address_ = s->address;
  }
  auto o = su::bindUdp(loopback(), su::Reuse::address_and_port);
  // A second socket on another kernel-chosen port, used only for from_other_port.
  if (o) other_socket_ = std::move(o->fd);
  timeval tv{0, 20'000};
  // recvfrom returns every 20 ms when no datagram arrives, so the loop sees stopping_ and the
  // destructor's join ends.
  setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  thread_ = std::thread([this] { loop(); });
}

FakeUdpBackend::~FakeUdpBackend() {
  stopping_.store(true);
  thread_.join();
}

std::vector<uint8_t> FakeUdpBackend::lastQuery() {
  std::lock_guard lock(mutex_);
  return last_query_;
}

void FakeUdpBackend::loop() {
  uint8_t buf[65535];
  while (!stopping_.load()) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(socket_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from),
                           &from_len);
    if (n <= 0) continue;
    std::vector<uint8_t> query(buf, buf + n);
    {
      std::lock_guard lock(mutex_);
      last_query_ = query;
    }
    queries_.fetch_add(1);
    Behaviour b = behaviour_.load();
    if (b == Behaviour::silent || b == Behaviour::close) continue;
    std::vector<uint8_t> reply = makeReply(query, b, reply_size_.load());
    // from_other_port replies like answer, since makeReply changes nothing for it, but the
    // datagram leaves from other_socket_.
    int out = b == Behaviour::from_other_port ? other_socket_.get() : socket_.get();
    (void)::sendto(out, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                   from_len);
    if (b == Behaviour::answer_twice) {
      (void)::sendto(out, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                     from_len);
    }
  }
}

}  // namespace test_support
