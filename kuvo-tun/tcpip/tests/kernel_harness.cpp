// The kernel-peer harness: owns a TUN device, runs the stack with a plain epoll
// loop and relays every accepted connection to a real socket (the upstream host,
// same port). Tests and the benchmark start it inside a network namespace; the
// applications there connect through the TUN device and the kernel is the stack's
// peer.
//
//   kuvo_tcpip_harness --tun ktun0 --addr 10.201.0.1/24 --mtu 1420 --upstream 10.203.0.2
//       [--loss P --reorder P --dup P --seed N] [--keepalive-ms N --timeout-ms N]
//       [--blackhole-port PORT] [--rx-buf N --tx-buf N] [--offload [--offload-refused]]
//       [--queues N]
//
// --offload opens the device with virtio-net headers and checksum and segmentation
// offload; when the kernel refuses, the harness says "offload refused" and runs on
// a plain device. --offload-refused asks for an offload no kernel has, to take that
// path on purpose.
//
// --queues N attaches N queues of a device created with multi_queue and runs one
// stack (one Interface, its relays and its own epoll loop) per queue on its own
// thread; without it the device is a single-queue one. The kernel keeps each flow on one queue (it hashes the
// flow, and a packet we write steers the flow to the queue it came from), so every stack sees all of its
// connections' segments and none of another's.
//
// Events go to stderr, one line each ("open …", "closed …", "faults …").
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kuvo-tun/tcpip/checksum.h"
#include "kuvo-tun/tcpip/interface.h"
#include "kuvo-tun/tcpip/ip_packet.h"
#include "kuvo-tun/tcpip/tests/fault_injector.h"

namespace {

using kuvo_common::IpAddr;
using kuvo_common::SocketAddr;
using namespace kuvo_tun::tcpip;
using kuvo_tun::tcpip::testing::FaultInjector;
using kuvo_tun::tcpip::testing::FaultRates;

struct Options {
  std::string tun = "ktun0";
  IpAddr addr = IpAddr::v4(10, 201, 0, 1);
  std::uint8_t prefix = 24;
  std::size_t mtu = 1420;
  IpAddr upstream = IpAddr::v4(10, 203, 0, 2);
  FaultRates faults;
  std::uint64_t seed = 1;
  std::optional<Duration> keep_alive;
  std::optional<Duration> timeout;
  int blackhole_port = -1;
  std::size_t rx_buf = 32768;  // the packet path's sizes
  std::size_t tx_buf = 131072;
  bool offload = false;
  bool offload_refused = false;
  std::size_t queues = 0;  // 0: a single-queue device, one stack
};

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "harness: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

Instant now_instant() {
  return Instant{std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch())};
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "harness: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--tun") {
      o.tun = val();
    } else if (a == "--addr") {
      std::string v = val();
      auto slash = v.find('/');
      o.addr = *IpAddr::parse(v.substr(0, slash));
      o.prefix = static_cast<std::uint8_t>(std::stoi(v.substr(slash + 1)));
    } else if (a == "--mtu") {
      o.mtu = std::stoul(val());
    } else if (a == "--upstream") {
      o.upstream = *IpAddr::parse(val());
    } else if (a == "--loss") {
      o.faults.loss = std::stod(val());
    } else if (a == "--reorder") {
      o.faults.reorder = std::stod(val());
    } else if (a == "--dup") {
      o.faults.duplicate = std::stod(val());
    } else if (a == "--seed") {
      o.seed = std::stoull(val());
    } else if (a == "--keepalive-ms") {
      o.keep_alive = std::chrono::milliseconds(std::stoll(val()));
    } else if (a == "--timeout-ms") {
      o.timeout = std::chrono::milliseconds(std::stoll(val()));
    } else if (a == "--blackhole-port") {
      o.blackhole_port = std::stoi(val());
    } else if (a == "--rx-buf") {
      o.rx_buf = std::stoul(val());
    } else if (a == "--tx-buf") {
      o.tx_buf = std::stoul(val());
    } else if (a == "--offload") {
      o.offload = true;
    } else if (a == "--offload-refused") {
      o.offload_refused = true;
    } else if (a == "--queues") {
      o.queues = std::max<std::size_t>(1, std::stoul(val()));
    } else {
      std::fprintf(stderr, "harness: unknown option %s\n", a.c_str());
      std::exit(2);
    }
  }
  return o;
}

int open_tun(const std::string& name, bool vnet_header, bool multi_queue) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) die("open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (vnet_header ? IFF_VNET_HDR : 0) |
                                     (multi_queue ? IFF_MULTI_QUEUE : 0));
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    if (!vnet_header) die("TUNSETIFF");
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// The offloading device: a virtio-net header on every packet, and the kernel may
// hand us (and take from us) TCP segments of up to 64 KiB with partial checksums.
// -1 when the kernel refuses any step; the caller then opens a plain device.
int open_offload_tun(const std::string& name, bool refuse, bool multi_queue) {
  const int fd = open_tun(name, true, multi_queue);
  if (fd < 0) return -1;
  int hdr_len = static_cast<int>(kVnetHeaderLen);
  unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  // A bit beyond every known offload: the kernel answers EINVAL, as an older kernel
  // does for one it lacks.
  if (refuse) offloads |= 1u << 30;
  if (ioctl(fd, TUNSETVNETHDRSZ, &hdr_len) < 0 || ioctl(fd, TUNSETOFFLOAD, offloads) < 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// One accepted connection and its upstream socket.
struct Relay {
  SocketHandle handle;
  SocketAddr client;
  SocketAddr dst;
  int fd = -1;
  bool connected = false;
  bool upstream_eof = false;   // upstream finished sending: our FIN follows
  bool upstream_shut = false;  // we passed the application's FIN upstream
  bool closed_stack = false;   // close() called
  bool readable = true;        // readiness as epoll last reported it; cleared on EAGAIN
  bool writable = true;
  std::uint32_t events = 0;  // epoll interest
  std::vector<std::uint8_t> rx, tx;
};

struct TupleKey {
  SocketAddr client, dst;
  bool operator<(const TupleKey& o) const { return std::tie(client, dst) < std::tie(o.client, o.dst); }
};

// The device's queues: one when --queues is 1, else that many of a multi-queue
// device. All plain when the offload was not asked for or the kernel refused it.
struct TunQueues {
  std::vector<int> fds;
  bool offload = false;
};

TunQueues open_queues(const Options& o) {
  TunQueues q;
  const bool multi = o.queues > 0;
  const std::size_t count = std::max<std::size_t>(o.queues, 1);
  if (o.offload) {
    for (std::size_t i = 0; i < count; ++i) {
      const int fd = open_offload_tun(o.tun, o.offload_refused, multi);
      if (fd < 0) {
        std::fprintf(stderr, "harness: offload refused: %s\n", std::strerror(errno));
        for (int f : q.fds) ::close(f);
        q.fds.clear();
        break;
      }
      q.fds.push_back(fd);
    }
    if (!q.fds.empty()) {
      q.offload = true;
      std::fprintf(stderr, "harness: offload on\n");
    }
  }
  if (q.fds.empty()) {
    for (std::size_t i = 0; i < count; ++i) q.fds.push_back(open_tun(o.tun, false, multi));
  }
  return q;
}

// One stack on one queue of the device: its Interface, its relays, its epoll loop.
class Harness {
 public:
  // `stop_fd` becomes readable and `stopping` true when the harness is to stop.
  Harness(const Options& o, std::size_t queue, int tun, bool offload, int stop_fd,
          const std::atomic<bool>& stopping)
      : opt_(o),
        queue_(queue),
        stopping_(stopping),
        iface_(*Interface::create({opt_.addr, opt_.prefix, opt_.mtu}, opt_.seed * 7919 + 17 + queue)),
        in_faults_(opt_.faults, opt_.seed + queue * 1000003),
        out_faults_(opt_.faults, opt_.seed * 31 + 5 + queue * 1000003),
        tun_(tun),
        read_buf_(kVnetHeaderLen + 65536) {
    if (offload) iface_.enable_offload();
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) die("epoll_create1");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kTunTag;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, tun_, &ev) < 0) die("epoll_ctl tun");
    ev.data.u64 = kStopTag;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, stop_fd, &ev) < 0) die("epoll_ctl stop");
    slot_ = iface_.offload_enabled() ? kVnetHeaderLen + 65535 : 2048;
    out_slab_.resize(kEmitBudget * slot_);
  }

  void report() const {
    if (opt_.queues > 0) {
      std::fprintf(stderr, "queue %zu: %llu segments matched no socket\n", queue_,
                   (unsigned long long)unmatched_);
    }
    std::fprintf(stderr,
                 "faults in: dropped %llu duplicated %llu reordered %llu; out: dropped %llu duplicated %llu "
                 "reordered %llu\n",
                 (unsigned long long)in_faults_.dropped(), (unsigned long long)in_faults_.duplicated(),
                 (unsigned long long)in_faults_.reordered(), (unsigned long long)out_faults_.dropped(),
                 (unsigned long long)out_faults_.duplicated(), (unsigned long long)out_faults_.reordered());
  }

  void run() {
    std::vector<epoll_event> events(256);
    bool stop = false;
    bool busy = false;  // the last pass took packets from the device
    while (!stop) {
      int n = 0;
      bool tun_ready = false;
      if (busy && (waiting_ == 0 || ++busy_passes_ % kBusyPassesPerPoll != 0) && !in_faults_.active() &&
          !out_faults_.active()) {
        // Our answers to the last packets (ACKs, window updates) usually bring the
        // next ones at once: read the device without asking epoll first. Relays
        // that wait for an event hear of it within a few passes; a read that finds
        // nothing ends the run.
        if (stopping_.load(std::memory_order_relaxed)) break;
        tun_ready = true;
      } else {
        int timeout_ms = -1;
        if (auto d = iface_.poll_delay(now_instant())) {
          timeout_ms = static_cast<int>((d->count() + 999) / 1000);
        }
        if (in_faults_.holding() || out_faults_.holding())
          timeout_ms = timeout_ms < 0 ? 2 : std::min(timeout_ms, 2);
        n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), timeout_ms);
        if (n < 0 && errno != EINTR) die("epoll_wait");
      }
      const Instant now = now_instant();
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kTunTag) {
          tun_ready = true;
          continue;
        }
        if (events[i].data.u64 == kStopTag) {
          stop = true;
          continue;
        }
        auto* r = static_cast<Relay*>(events[i].data.ptr);
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) r->readable = true;
        if (events[i].events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) r->writable = true;
      }
      if (n == 0 && !tun_ready) {
        in_faults_.release([&](const std::uint8_t* p, std::size_t len) { ingest(now, p, len); });
        out_faults_.release([&](const std::uint8_t* p, std::size_t len) { write_tun(p, len); });
      }
      busy = tun_ready && read_tun(now) > 0;
      relay_pass();
      emit_all(now);
      reap(now);
    }
  }

 private:
  static constexpr std::uint64_t kTunTag = ~0ull;
  static constexpr std::uint64_t kStopTag = ~1ull;
  static constexpr std::size_t kEmitBudget = 64;
  static constexpr int kReadBurst = 256;
  // While the device keeps delivering, epoll is asked only every this many passes.
  static constexpr unsigned kBusyPassesPerPoll = 4;

  // Returns how many packets it took.
  int read_tun(Instant now) {
    int i = 0;
    for (; i < kReadBurst; ++i) {
      const ssize_t r = ::read(tun_, read_buf_.data(), read_buf_.size());
      if (r <= 0) break;
      const auto len = static_cast<std::size_t>(r);
      if (in_faults_.active()) {
        in_faults_.pass(read_buf_.data(), len,
                        [&](const std::uint8_t* p, std::size_t l) { ingest(now, p, l); });
      } else {
        ingest(now, read_buf_.data(), len);
      }
    }
    return i;
  }

  // The classifier's part: a SYN for an unknown pair gets a socket listening on
  // exactly that pair and an upstream connection; then the stack takes the packet.
  void ingest(Instant now, const std::uint8_t* p, std::size_t len) {
    std::span<const std::uint8_t> pkt(p, len);
    VnetHeader vnet;
    if (iface_.offload_enabled()) {
      auto h = VnetHeader::parse(pkt);
      if (!h) return;
      vnet = *h;
      pkt = pkt.subspan(kVnetHeaderLen);
    }
    auto ip = IpRepr::parse(pkt);
    if (ip && ip->protocol == kProtocolTcp && ip->payload.size() >= 20) {
      const std::uint8_t* t = ip->payload.data();
      const std::uint8_t flags = t[13];
      const SocketAddr client{ip->src, load_u16(t)};
      const SocketAddr dst{ip->dst, load_u16(t + 2)};
      auto it = relays_.find(TupleKey{client, dst});
      if (it == relays_.end() && (flags & 0x12) == 0x02) {
        admit(client, dst);
      } else if (it != relays_.end() && opt_.blackhole_port == dst.port) {
        const TcpSocket* s = iface_.socket(it->second->handle);
        if (s && s->state() != TcpState::Listen && s->state() != TcpState::SynReceived) return;
      }
    }
    const IngestOutcome outcome =
        iface_.offload_enabled() ? iface_.ingest(now, pkt, vnet) : iface_.ingest(now, pkt);
    if (outcome == IngestOutcome::Unmatched) ++unmatched_;
  }

  void admit(const SocketAddr& client, const SocketAddr& dst) {
    auto r = std::make_unique<Relay>();
    r->client = client;
    r->dst = dst;
    r->rx.resize(opt_.rx_buf);
    r->tx.resize(opt_.tx_buf);
    TcpSocket s(r->rx, r->tx);
    s.set_keep_alive(opt_.keep_alive);
    s.set_timeout(opt_.timeout);
    r->handle = iface_.add_socket(std::move(s));
    if (!iface_.listen(r->handle, dst, client)) {
      iface_.remove_socket(r->handle);
      return;
    }
    r->fd =
        ::socket(opt_.upstream.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (r->fd < 0) die("socket");
    int one = 1;
    setsockopt(r->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t sl;
    if (opt_.upstream.is_v4()) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(dst.port);
      std::memcpy(&sa->sin_addr, opt_.upstream.data(), 4);
      sl = sizeof(sockaddr_in);
    } else {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(dst.port);
      std::memcpy(&sa->sin6_addr, opt_.upstream.data(), 16);
      sl = sizeof(sockaddr_in6);
    }
    if (::connect(r->fd, reinterpret_cast<sockaddr*>(&ss), sl) < 0 && errno != EINPROGRESS) die("connect");
    r->readable = false;
    r->writable = false;
    set_events(*r, EPOLLOUT);
    std::fprintf(stderr, "open %s -> %s\n", client.to_string().c_str(), dst.to_string().c_str());
    relays_.emplace(TupleKey{client, dst}, std::move(r));
  }

  // Interest follows what the relay can use; with none the socket leaves the epoll
  // set altogether, so that a hang-up it can do nothing about never spins the loop.
  void set_events(Relay& r, std::uint32_t want) {
    if (r.events == want || r.fd < 0) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.ptr = &r;
    if (want == 0) {
      epoll_ctl(ep_, EPOLL_CTL_DEL, r.fd, nullptr);
      --waiting_;
    } else if (r.events == 0) {
      epoll_ctl(ep_, EPOLL_CTL_ADD, r.fd, &ev);
      ++waiting_;
    } else {
      epoll_ctl(ep_, EPOLL_CTL_MOD, r.fd, &ev);
    }
    r.events = want;
  }

  void relay_pass() {
    for (auto& [key, rp] : relays_) {
      Relay& r = *rp;
      TcpSocket* s = iface_.socket(r.handle);
      if (!s || r.fd < 0) continue;
      if (!r.connected) {
        if (!r.writable) continue;
        int err = 0;
        socklen_t el = sizeof err;
        getsockopt(r.fd, SOL_SOCKET, SO_ERROR, &err, &el);
        if (err != 0) {
          std::fprintf(stderr, "upstream %s failed: %s\n", r.dst.to_string().c_str(), std::strerror(err));
          s->abort();
          continue;
        }
        sockaddr_storage peer{};
        socklen_t pl = sizeof peer;
        if (getpeername(r.fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) {
          r.writable = false;  // still connecting
          set_events(r, EPOLLOUT);
          continue;
        }
        r.connected = true;
        r.readable = true;
      }
      // Upstream → application, straight into the send ring.
      while (r.readable && !r.upstream_eof && s->may_send()) {
        auto free = s->send_free_regions();
        if (free.size() == 0) break;
        iovec iov[2] = {{free.first.data(), free.first.size()}, {free.second.data(), free.second.size()}};
        const ssize_t n = ::readv(r.fd, iov, free.second.empty() ? 1 : 2);
        if (n > 0) {
          s->send_commit(static_cast<std::size_t>(n));
          continue;
        }
        if (n == 0) {
          r.upstream_eof = true;
        } else if (errno == EAGAIN) {
          r.readable = false;
        } else if (errno != EINTR) {
          std::fprintf(stderr, "upstream %s read: %s\n", r.dst.to_string().c_str(), std::strerror(errno));
          s->abort();
        }
        break;
      }
      if (r.upstream_eof && !r.closed_stack) {
        s->close();
        r.closed_stack = true;
      }
      // Application → upstream, straight out of the receive ring.
      while (r.writable && s->recv_queue() > 0) {
        auto data = s->recv_regions();
        iovec iov[2] = {{data.first.data(), data.first.size()}, {data.second.data(), data.second.size()}};
        const ssize_t n = ::writev(r.fd, iov, data.second.empty() ? 1 : 2);
        if (n > 0) {
          s->recv_consume(static_cast<std::size_t>(n));
          if (static_cast<std::size_t>(n) < data.size()) r.writable = false;
          continue;
        }
        if (n < 0 && errno == EAGAIN) r.writable = false;
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
          std::fprintf(stderr, "upstream %s write: %s\n", r.dst.to_string().c_str(), std::strerror(errno));
          s->abort();
        }
        break;
      }
      const TcpState st = s->state();
      const bool peer_finished = st == TcpState::CloseWait || st == TcpState::LastAck ||
                                 st == TcpState::Closing || st == TcpState::TimeWait;
      if (peer_finished && s->recv_queue() == 0 && !r.upstream_shut) {
        ::shutdown(r.fd, SHUT_WR);
        r.upstream_shut = true;
      }
      // Interest only in what the relay is waiting for: readable when the send ring
      // has room, writable when the receive ring holds bytes the upstream refused.
      std::uint32_t want = 0;
      if (!r.readable && !r.upstream_eof && s->may_send() && s->send_free_regions().size() > 0)
        want |= EPOLLIN;
      if (!r.writable && s->recv_queue() > 0) want |= EPOLLOUT;
      set_events(r, want);
    }
  }

  // What a lossy link does to a large segment of ours: it carries MSS-sized packets,
  // each of which can be lost on its own. Every other large segment is cut into the
  // packets the device would send before the faults apply; the others meet them
  // whole, so that whole large segments go missing too. (The kernel's large
  // segments meet the faults whole: cut up as well, the 100 MB upload of the lossy
  // test took minutes instead of seconds, as the kernel recovers one MSS per round
  // trip without SACK.)
  template <class Deliver>
  void pass_wire(FaultInjector& faults, const std::uint8_t* p, std::size_t len, Deliver&& deliver) {
    std::optional<VnetHeader> h;
    if (iface_.offload_enabled()) {
      if (auto parsed = VnetHeader::parse({p, len})) h = *parsed;
    }
    if (!h || h->gso_type == vnet_gso::kNone || h->gso_size == 0 || (split_next_ = !split_next_)) {
      faults.pass(p, len, deliver);
      return;
    }
    const std::span<const std::uint8_t> pkt(p + kVnetHeaderLen, len - kVnetHeaderLen);
    auto ip = IpRepr::parse(pkt);
    if (!ip || ip->protocol != kProtocolTcp) {
      faults.pass(p, len, deliver);
      return;
    }
    auto tcp = TcpSegment::check(ip->payload);
    if (!tcp) {
      faults.pass(p, len, deliver);
      return;
    }
    const std::size_t ip_len = pkt.size() - ip->payload.size();
    const std::size_t th = tcp->header_len();
    const auto payload = ip->payload.subspan(th);
    for (std::size_t off = 0; off < payload.size(); off += h->gso_size) {
      const std::size_t n = std::min<std::size_t>(h->gso_size, payload.size() - off);
      // A zero virtio-net header: no offload, a full checksum to verify.
      piece_.assign(kVnetHeaderLen + ip_len + th + n, 0);
      std::uint8_t* q = piece_.data() + kVnetHeaderLen;
      std::memcpy(q, pkt.data(), ip_len + th);
      std::memcpy(q + ip_len + th, payload.data() + off, n);
      if (ip->src.is_v4()) {
        store_u16(q + 2, static_cast<std::uint16_t>(ip_len + th + n));
        store_u16(q + 10, 0);
        Checksum sum;
        sum.add({q, ip_len});
        store_u16(q + 10, sum.finish());
      } else {
        store_u16(q + 4, static_cast<std::uint16_t>(ip_len - kIpv6HeaderLen + th + n));
      }
      std::uint8_t* t = q + ip_len;
      store_u32(t + 4, load_u32(t + 4) + static_cast<std::uint32_t>(off));
      if (off + n < payload.size()) t[13] &= static_cast<std::uint8_t>(~(tcp_flags::kFin | tcp_flags::kPsh));
      TcpRepr::fill_checksum({t, th + n}, ip->src, ip->dst);
      faults.pass(piece_.data(), piece_.size(), deliver);
    }
  }

  void write_tun(const std::uint8_t* p, std::size_t len) {
    if (::write(tun_, p, len) < 0 && errno != EAGAIN) {
      std::fprintf(stderr, "harness: tun write: %s\n", std::strerror(errno));
    }
  }

  void emit_all(Instant now) {
    for (int round = 0; round < 64; ++round) {
      std::size_t used = 0;
      std::size_t lens[kEmitBudget];
      auto alloc = [&](std::size_t n) -> std::span<std::uint8_t> {
        if (used == kEmitBudget || n > slot_) return {};
        lens[used] = n;
        return {out_slab_.data() + slot_ * used++, n};
      };
      const EmitResult res = iface_.emit(now, alloc, kEmitBudget);
      for (std::size_t i = 0; i < used; ++i) {
        const std::uint8_t* p = out_slab_.data() + slot_ * i;
        if (out_faults_.active()) {
          pass_wire(out_faults_, p, lens[i], [&](const std::uint8_t* q, std::size_t l) { write_tun(q, l); });
        } else {
          write_tun(p, lens[i]);
        }
      }
      if (!res.cut) break;
      relay_pass();
    }
  }

  void reap(Instant now) {
    for (auto it = relays_.begin(); it != relays_.end();) {
      Relay& r = *it->second;
      TcpSocket* s = iface_.socket(r.handle);
      const TcpState st = s ? s->state() : TcpState::Closed;
      const bool over = st == TcpState::Closed || st == TcpState::TimeWait;
      if (!over || (s && s->poll_at(now) == now)) {
        ++it;
        continue;
      }
      // A connection that ended without our FIN and theirs both (a reset, the idle
      // timeout, a give-up) resets the upstream side too.
      const bool orderly = r.upstream_eof && r.upstream_shut;
      if (r.fd >= 0) {
        if (!orderly) {
          linger lg{1, 0};
          setsockopt(r.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        }
        if (r.events != 0) {
          epoll_ctl(ep_, EPOLL_CTL_DEL, r.fd, nullptr);
          --waiting_;
        }
        ::close(r.fd);
      }
      std::fprintf(stderr, "closed %s -> %s %s %s\n", r.client.to_string().c_str(), r.dst.to_string().c_str(),
                   std::string(to_string(st)).c_str(), orderly ? "orderly" : "reset");
      if (s && std::getenv("KUVO_HARNESS_VERBOSE")) std::fprintf(stderr, "  %s\n", s->describe().c_str());
      iface_.remove_socket(r.handle);
      it = relays_.erase(it);
    }
  }

  const Options& opt_;
  std::size_t queue_;
  std::uint64_t unmatched_ = 0;
  const std::atomic<bool>& stopping_;
  std::size_t waiting_ = 0;  // relays with an epoll interest
  unsigned busy_passes_ = 0;
  Interface iface_;
  FaultInjector in_faults_;
  FaultInjector out_faults_;
  int tun_ = -1;
  int ep_ = -1;
  std::map<TupleKey, std::unique_ptr<Relay>> relays_;
  std::vector<std::uint8_t> read_buf_;
  std::size_t slot_ = 0;
  bool split_next_ = false;
  std::vector<std::uint8_t> piece_;
  std::vector<std::uint8_t> out_slab_;
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // Only this thread takes the stop signals; the queue threads inherit the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const Options opt = parse_options(argc, argv);
  const TunQueues queues = open_queues(opt);
  const int stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::atomic<bool> stopping{false};
  if (stop_fd < 0) die("eventfd");
  std::vector<std::unique_ptr<Harness>> loops;
  for (std::size_t i = 0; i < queues.fds.size(); ++i)
    loops.push_back(std::make_unique<Harness>(opt, i, queues.fds[i], queues.offload, stop_fd, stopping));
  std::vector<std::thread> threads;
  for (auto& loop : loops) threads.emplace_back([&loop] { loop->run(); });
  std::fprintf(stderr, "harness: ready on %s\n", opt.tun.c_str());

  int sig = 0;
  sigwait(&stop_signals, &sig);
  stopping = true;
  const std::uint64_t one = 1;
  if (::write(stop_fd, &one, sizeof one) < 0) die("eventfd write");
  for (auto& t : threads) t.join();
  for (auto& loop : loops) loop->report();
  return 0;
}
