/*
 * Binds the listening sockets, accepts connections in a poll loop and gives each admitted
 * connection a thread. Listen fills listeners_, and Serve polls them together with an eventfd that
 * Shutdown writes to. The connection list is shared between the accept loop, the connection
 * threads and Shutdown, and mu_ guards it. A thread marks its entry finished, and ReapLocked later
 * joins and erases it. Serve must have returned before the Server is destroyed, because its loop
 * uses the members throughout.
 */
#include "http/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "http/connection.h"
#include "http/socket.h"

namespace tapwise::http {
namespace {

// The size check keeps a lone "[" from counting as both brackets. "[::1]" becomes "::1" and "[]"
// becomes empty.
std::string StripBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

bool IsAllAddresses(const std::string& host) {
  std::string h = StripBrackets(host);
  return h.empty() || h == "::";
}

// Brackets are stripped first so that "[::1]" and "::1" both give "[::1]:80" and never doubled
// brackets.
std::string JoinHostPort(const std::string& host, const std::string& port) {
  std::string h = StripBrackets(host);
  if (h.find(':') != std::string::npos) return "[" + h + "]:" + port;
  return h + ":" + port;
}

// At most five digits keeps value within 99999, so the sum cannot overflow, and "65536" fails the
// last test. Listen relies on this check for its std::stoi call and the cast to 16 bits.
bool ValidPort(const std::string& port) {
  if (port.empty() || port.size() > 5) return false;
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= 65535;
}

// An address family or address this machine lacks (IPv6 switched off, no ::1).
bool IsMissingAddress(int err) {
  return err == EADDRNOTAVAIL || err == EAFNOSUPPORT || err == EPROTONOSUPPORT;
}

// Carries the errno beside the text so that callers can tell a missing address from other
// failures. A failed lookup has err 0, which IsMissingAddress does not match.
struct BindFailure {
  base::Error error;
  int err;
};

// Resolves host into one socket address; names prefer an IPv4 address, as "localhost" does.
std::expected<sockaddr_storage, BindFailure> Resolve(const std::string& host, uint16_t port,
                                                     socklen_t& len) {
  sockaddr_storage ss{};
  std::string h = StripBrackets(host);
  // Both pointers view the same storage; the family set below decides which one applies.
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, h.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return ss;
  }
  if (::inet_pton(AF_INET6, h.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    return ss;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(h.c_str(), nullptr, &hints, &list);
  if (rc != 0 || list == nullptr) {
    std::string why = rc != 0 ? ::gai_strerror(rc) : "no address";
    return std::unexpected(BindFailure{base::Error("lookup " + h + ": " + why), 0});
  }
  // Falls back to the first result of whatever family when the list holds no IPv4 address.
  const addrinfo* pick = list;
  for (const addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  // The address belongs to the list, so it is copied out before the list is freed.
  std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
  len = static_cast<socklen_t>(pick->ai_addrlen);
  ::freeaddrinfo(list);
  // The lookup was made without a service, so the port still has to be filled in.
  if (ss.ss_family == AF_INET) in->sin_port = htons(port);
  if (ss.ss_family == AF_INET6) in6->sin6_port = htons(port);
  return ss;
}

std::expected<int, BindFailure> BindAddress(const sockaddr_storage& ss, socklen_t len,
                                            bool dual_stack) {
  // The listener must not block: AcceptAll calls accept until it fails, and a blocking socket
  // would hold the loop there.
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return std::unexpected(BindFailure{base::Error("socket: " + ErrnoText(errno)), errno});
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ss.ss_family == AF_INET6) {
    // Set either way, because the default depends on a system setting. With 1, an IPv6 listener
    // can share its port number with an IPv4 one.
    int v6only = dual_stack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(BindFailure{base::Error("bind: " + ErrnoText(err)), err});
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(BindFailure{base::Error("listen: " + ErrnoText(err)), err});
  }
  return fd;
}

// Every address: one dual-stack IPv6 socket, or IPv4 alone where IPv6 is missing.
std::expected<int, BindFailure> BindAll(uint16_t port) {
  sockaddr_storage ss{};
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  in6->sin6_family = AF_INET6;
  in6->sin6_addr = in6addr_any;
  in6->sin6_port = htons(port);
  auto fd = BindAddress(ss, sizeof(sockaddr_in6), true);
  // Only a missing IPv6 leads to the IPv4 attempt. A port in use, for example, is reported as it
  // is.
  if (fd || !IsMissingAddress(fd.error().err)) return fd;
  ss = {};
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_ANY);
  in->sin_port = htons(port);
  return BindAddress(ss, sizeof(sockaddr_in), false);
}

uint16_t BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

}  // namespace

Server::Server(ServerOptions options) : options_(std::move(options)) {
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Server::~Server() {
  shutting_down_.store(true);
  std::list<Entry> entries;
  {
    // The threads are joined after this lock is released, because each needs mu_ to set finished.
    // Splicing moves the list nodes without invalidating iterators, so the one a thread holds
    // still points at its entry.
    std::lock_guard lock(mu_);
    for (auto& e : connections_) e.conn->ForceClose();
    entries.splice(entries.end(), connections_);
    CloseListeners();
  }
  for (auto& e : entries) {
    if (e.thread.joinable()) e.thread.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

base::Status Server::Listen() {
  std::lock_guard lock(mu_);
  // Makes a second call harmless, so Serve can call Listen whether or not the caller did.
  if (!listeners_.empty()) return {};
  std::vector<std::string> hosts = options_.listen_hosts;
  if (hosts.empty()) hosts.push_back("");
  std::string port = options_.port;
  if (!ValidPort(port)) {
    return base::Fail("listen tcp: address " + JoinHostPort(hosts.front(), port) +
                      ": invalid port");
  }
  std::optional<base::Error> skipped;
  for (const auto& host : hosts) {
    // Converted anew for each host, because port changes from "0" to the real number after the
    // first bind.
    auto number = static_cast<uint16_t>(std::stoi(port));
    std::expected<int, BindFailure> fd;
    if (IsAllAddresses(host)) {
      fd = BindAll(number);
    } else {
      socklen_t len = 0;
      auto addr = Resolve(host, number, len);
      fd = addr ? BindAddress(*addr, len, false) : std::unexpected(addr.error());
    }
    if (!fd) {
      base::Error error = fd.error().error.Wrap("listen tcp " + JoinHostPort(host, port));
      // Looks at the host as written, so only literal IPv6 addresses can be skipped, not names
      // that resolve to one.
      bool v6 = StripBrackets(host).find(':') != std::string::npos;
      if (v6 && IsMissingAddress(fd.error().err)) {
        skipped = error;
        continue;
      }
      // Binding is all or nothing here: sockets bound for earlier hosts are closed too.
      CloseListeners();
      return std::unexpected(error);
    }
    listeners_.push_back(*fd);
    if (port_ == 0) port_ = BoundPort(*fd);
    port = std::to_string(port_);  // with "0", every host shares the first one's port
  }
  // With no listener, every host took the skip branch, so skipped holds a value.
  if (listeners_.empty()) return std::unexpected(*skipped);
  return {};
}

// Called with mu_ held. Clearing the list keeps a later call from closing the same numbers again,
// when they may belong to other files.
void Server::CloseListeners() {
  for (int fd : listeners_) ::close(fd);
  listeners_.clear();
}

void Server::ReapLocked() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (!it->finished) {
      ++it;
      continue;
    }
    // The thread has set finished as its last locked step; joining it now cannot block on
    // mu_.
    if (it->thread.joinable()) it->thread.join();
    it = connections_.erase(it);
  }
}

// Takes over fd: it is handed to a Connection or, over the limit, answered and closed here.
void Server::StartConnection(int fd, const std::shared_ptr<const Handler>& handler) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  std::string remote;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
    remote = FormatSocketAddress(&peer, len);
  }
  std::unique_lock lock(mu_);
  // Reaped first so that finished connections do not count towards the limit.
  ReapLocked();
  if (options_.max_connections > 0 && connections_.size() >= options_.max_connections) {
    // Released before logging and writing to the socket, so a slow peer cannot hold up other users
    // of mu_.
    lock.unlock();
    limit_log_.Log("http: connection limit of " + std::to_string(options_.max_connections) +
                   " reached; refusing " + remote);
    AnswerOverloaded(fd, "Too many connections");
    ::close(fd);
    return;
  }
  auto conn = std::make_shared<Connection>(fd, std::move(remote), options_, shutting_down_);
  // The entry exists before its thread, which needs the iterator. Since mu_ stays held, the thread
  // cannot report itself finished until it->thread has been assigned.
  auto it = connections_.insert(connections_.end(), Entry{conn, std::thread(), false});
  try {
    it->thread = std::thread([this, conn, handler, it] {
      conn->Serve(*handler);
      {
        std::lock_guard done(mu_);
        it->finished = true;
      }
      changed_.notify_all();
    });
  } catch (const std::system_error& e) {
    // No thread for this connection (a thread or memory limit): it is the only one to go.
    connections_.erase(it);
    lock.unlock();
    thread_log_.Log(std::string("http: cannot start a connection thread: ") + e.what() +
                    "; closing the connection");
    conn->Refuse("Server overloaded");
  }
}

bool Server::AcceptAll(int listener, const std::shared_ptr<const Handler>& handler) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      StartConnection(fd, handler);
      continue;
    }
    if (errno == EMFILE || errno == ENFILE) {
      FreeDescriptors(listener, handler);
      return false;
    }
    // An empty queue (EAGAIN) ends the loop with true; lack of kernel memory returns false, so
    // Serve pauses briefly before polling again.
    return errno != ENOBUFS && errno != ENOMEM;
  }
}

void Server::FreeDescriptors(int listener, const std::shared_ptr<const Handler>& handler) {
  constexpr size_t kShedAtOnce = 8;
  size_t shed = 0;
  {
    std::lock_guard lock(mu_);
    std::vector<std::pair<Clock::time_point, Connection*>> idle;
    for (auto& e : connections_) {
      // time_point::max() marks a connection that is not idle, so it is left out.
      auto since = e.conn->IdleSince();
      if (since != Clock::time_point::max()) idle.emplace_back(since, e.conn.get());
    }
    size_t n = std::min(idle.size(), kShedAtOnce);
    // Puts just the n longest idle in front: with 20 idle connections, the 8 earliest times.
    std::partial_sort(idle.begin(), idle.begin() + n, idle.end());
    for (size_t i = 0; i < n; ++i) shed += idle[i].second->ShedIfIdle() ? 1 : 0;
  }
  descriptor_log_.Log("http: out of file descriptors; closed " + std::to_string(shed) +
                      " idle connection(s)");
  // Closing the reserve frees one descriptor at once, which the accept below can use.
  if (!reserve_.Release()) return;
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) StartConnection(fd, handler);
  // The reserve comes back once a descriptor is free again (see the accept loop).
  reserve_.Restore();
}

base::Status Server::Serve(Handler handler) {
  if (shutting_down_.load()) return {};
  if (auto listened = Listen(); !listened) return listened;
  // Shared ownership lets connection threads go on using the handler after Serve has returned.
  auto shared = std::make_shared<const Handler>(std::move(handler));
  std::vector<pollfd> fds;
  {
    std::lock_guard lock(mu_);
    for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
    serving_ = true;
  }
  // Kept last, since the accept loop stops one short of the end. It is not read, so once written
  // it keeps poll from blocking.
  fds.push_back({wake_fd_, POLLIN, 0});
  base::Status result;
  while (!shutting_down_.load()) {
    // The one-second limit lets finished threads be joined and the reserve restored even when
    // nobody connects.
    int r = ::poll(fds.data(), fds.size(), 1000);
    if (r < 0 && errno != EINTR) {
      result = base::Fail("accept: poll: " + ErrnoText(errno));
      break;
    }
    bool starved = false;
    for (size_t i = 0; r > 0 && i + 1 < fds.size() && !shutting_down_.load(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      if (!AcceptAll(fds[i].fd, shared)) starved = true;
    }
    // Out of descriptors or memory: wait a little for connections to end, then go on.
    if (starved) ::usleep(10000);
    if (!reserve_.held()) reserve_.Restore();
    std::lock_guard lock(mu_);
    ReapLocked();
  }
  std::lock_guard lock(mu_);
  serving_ = false;
  CloseListeners();
  return result;
}

base::Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  // Set before the wake-up so that the woken accept loop sees it and ends.
  shutting_down_.store(true);
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  std::unique_lock lock(mu_);
  // While the accept loop runs it closes the listeners itself; closing them here would pull them
  // from under its poll.
  if (!serving_) CloseListeners();
  for (;;) {
    ReapLocked();
    if (connections_.empty()) return {};
    for (auto& e : connections_) e.conn->CloseIfIdle();
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // Wakes at least every 100 ms even without a notification, so a connection that has since gone
    // idle is closed on the next round.
    changed_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(100)));
  }
  // Only cuts the connections; their threads are joined later, by the destructor at the latest.
  for (auto& e : connections_) e.conn->ForceClose();
  return base::Fail("context deadline exceeded");
}

}  // namespace tapwise::http
