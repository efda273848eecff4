// A UDP relay that holds every reply for a fixed time: it stands in front of
// an authoritative server so that a resolver sees a distant server on a
// machine without traffic shaping. Queries go on at once with their ID
// rewritten; replies wait DELAY_MS, get their ID back and go to the client.
// With LOSS_PERCENT, that share of the replies, drawn at random, is dropped.
//
// Usage: udp_delay_relay LISTEN_IPV4 PORT UPSTREAM_IPV4 PORT DELAY_MS [LOSS_PERCENT]
// Runs until killed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Pending {
  sockaddr_in client{};
  uint16_t id = 0;
};

struct Held {
  Clock::time_point due;
  uint16_t slot = 0;
  std::vector<uint8_t> octets;
};

sockaddr_in addressOf(const char* ip, const char* port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  if (inet_pton(AF_INET, ip, &a.sin_addr) != 1) {
    std::fprintf(stderr, "bad address %s\n", ip);
    std::exit(2);
  }
  return a;
}

int udpSocket() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    std::perror("socket");
    std::exit(1);
  }
  int size = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: %s LISTEN_IPV4 PORT UPSTREAM_IPV4 PORT DELAY_MS [LOSS_PERCENT]\n",
                 argv[0]);
    return 2;
  }
  const sockaddr_in listen = addressOf(argv[1], argv[2]);
  const sockaddr_in upstream = addressOf(argv[3], argv[4]);
  const auto delay = std::chrono::milliseconds(std::atoi(argv[5]));
  const double loss = argc == 7 ? std::atof(argv[6]) / 100.0 : 0.0;
  std::mt19937_64 random(std::random_device{}());
  std::uniform_real_distribution<double> draw(0.0, 1.0);

  const int front = udpSocket();
  if (bind(front, reinterpret_cast<const sockaddr*>(&listen), sizeof listen) != 0) {
    std::perror("bind");
    return 1;
  }
  const int back = udpSocket();
  if (connect(back, reinterpret_cast<const sockaddr*>(&upstream), sizeof upstream) != 0) {
    std::perror("connect");
    return 1;
  }

  // The rewritten ID names the slot; 65,536 of them outlast any reply.
  std::vector<Pending> slots(65536);
  uint16_t next_slot = 0;
  std::deque<Held> held;  // due times only grow: the delay is fixed
  std::array<uint8_t, 65536> buffer{};

  for (;;) {
    int timeout_ms = -1;
    if (!held.empty()) {
      const auto wait =
          std::chrono::ceil<std::chrono::milliseconds>(held.front().due - Clock::now());
      timeout_ms = static_cast<int>(std::max<long>(0, wait.count()));
    }
    pollfd fds[2] = {{front, POLLIN, 0}, {back, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) < 0) continue;

    for (int n = 0; n < 256; ++n) {
      sockaddr_in client{};
      socklen_t len = sizeof client;
      const ssize_t got = recvfrom(front, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&client), &len);
      if (got < 0) break;
      if (got < 12) continue;
      const uint16_t slot = next_slot++;
      slots[slot].client = client;
      std::memcpy(&slots[slot].id, buffer.data(), 2);
      std::memcpy(buffer.data(), &slot, 2);
      send(back, buffer.data(), static_cast<size_t>(got), 0);
    }
    const auto now = Clock::now();
    for (int n = 0; n < 256; ++n) {
      const ssize_t got = recv(back, buffer.data(), buffer.size(), 0);
      if (got < 0) break;
      if (got < 12) continue;
      if (loss > 0 && draw(random) < loss) continue;
      Held h;
      h.due = now + delay;
      std::memcpy(&h.slot, buffer.data(), 2);
      h.octets.assign(buffer.begin(), buffer.begin() + got);
      held.push_back(std::move(h));
    }
    const auto sent_before = Clock::now();
    while (!held.empty() && held.front().due <= sent_before) {
      Held& h = held.front();
      const Pending& p = slots[h.slot];
      std::memcpy(h.octets.data(), &p.id, 2);
      sendto(front, h.octets.data(), h.octets.size(), 0,
             reinterpret_cast<const sockaddr*>(&p.client), sizeof p.client);
      held.pop_front();
    }
  }
}
