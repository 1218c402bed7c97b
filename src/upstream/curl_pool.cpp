/*
 * Keeps released curl sessions in one list and lends them out again. AcquireSession moves a
 * session out of the list, or builds one, then resets its options and attaches the shared caches;
 * ReleaseSession clears the pointers into the finished exchange and moves the session back.
 * Ownership travels with the unique_ptr, so a lent session is in no list and its user needs no
 * lock. The caches and the list are allocated once and never deleted.
 */
#include "upstream/curl_pool.h"

#include <mutex>
#include <vector>

namespace tapwise::upstream::internal {
namespace {

// Idle sessions beyond this many are destroyed, closing their connections.
constexpr size_t kMaxIdleSessions = 64;

class SharedCaches {
 public:
  // When curl cannot create the share handle, get() returns null and AcquireSession goes on
  // without shared caches.
  SharedCaches() : share_(curl_share_init()) {
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedCaches::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedCaches::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // Lives until the process ends: idle sessions may still point at it during exit.
  CURLSH* get() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedCaches*>(self)->mutexes_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedCaches*>(self)->mutexes_[Index(data)].unlock();
  }
  // Maps an out-of-range lock id to slot 0, so the access stays inside mutexes_.
  static size_t Index(curl_lock_data data) {
    size_t i = static_cast<size_t>(data);
    return i < kLocks ? i : 0;
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_;
  std::mutex mutexes_[kLocks];
};

SharedCaches& Caches() {
  static auto* caches = new SharedCaches();
  return *caches;
}

struct IdleSessions {
  std::mutex mu;
  std::vector<std::unique_ptr<Session>> sessions;  // most recently released last
};

IdleSessions& Idle() {
  static auto* idle = new IdleSessions();
  return *idle;
}

// Searches from the newest end and falls back to the newest session of any origin. With origins A,
// B, A, C in the list, A takes index 2 and D takes index 3.
std::unique_ptr<Session> TakeIdle(std::string_view origin) {
  IdleSessions& idle = Idle();
  std::lock_guard lock(idle.mu);
  if (idle.sessions.empty()) return nullptr;
  size_t pick = idle.sessions.size() - 1;
  for (size_t i = idle.sessions.size(); i-- > 0;) {
    if (idle.sessions[i]->origin() == origin) {
      pick = i;
      break;
    }
  }
  auto session = std::move(idle.sessions[pick]);
  // Erasing keeps the order, so the front stays the longest idle session, the one ReleaseSession
  // evicts.
  idle.sessions.erase(idle.sessions.begin() + static_cast<ptrdiff_t>(pick));
  return session;
}

}  // namespace

Session::Session() {
  EnsureCurlInitialized();
  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
}

Session::~Session() {
  if (easy_) curl_easy_cleanup(easy_);
  if (multi_) curl_multi_cleanup(multi_);
}

void EnsureCurlInitialized() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::unique_ptr<Session> AcquireSession(std::string_view origin) {
  EnsureCurlInitialized();
  auto session = TakeIdle(origin);
  if (!session) {
    session = std::make_unique<Session>();
    // A half-built session is destroyed here and never reaches the pool.
    if (!session->ok()) return nullptr;
  }
  curl_easy_reset(session->easy());
  if (CURLSH* share = Caches().get()) curl_easy_setopt(session->easy(), CURLOPT_SHARE, share);
  session->set_origin(std::string(origin));
  return session;
}

void ReleaseSession(std::unique_ptr<Session> session) {
  if (!session) return;
  // Nothing of the finished exchange may be reached through the handle while it is idle.
  curl_easy_setopt(session->easy(), CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(session->easy(), CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(session->easy(), CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(session->easy(), CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(session->easy(), CURLOPT_POSTFIELDS, nullptr);
  IdleSessions& idle = Idle();
  // Declared outside the locked block, so an evicted session closes its connections after the
  // mutex is free. The 65th idle session pushes out the front one.
  std::unique_ptr<Session> evicted;
  {
    std::lock_guard lock(idle.mu);
    idle.sessions.push_back(std::move(session));
    if (idle.sessions.size() > kMaxIdleSessions) {
      evicted = std::move(idle.sessions.front());
      idle.sessions.erase(idle.sessions.begin());
    }
  }
}

}  // namespace tapwise::upstream::internal
