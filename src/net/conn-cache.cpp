#include "net/conn-cache.h"

#include <string>
#include <utility>
#include <vector>

#include "log/log.h"
#include "net/connect.h"
#include "support/ascii.h"

namespace drav {

// A connection's place in the count of its host.
class connection_cache::host_place : public connection_tie {
public:
  host_place(connection_cache& cache, std::string host) : cache_(cache), host_(std::move(host)) {}
  ~host_place() override { cache_.leave(host_); }

private:
  connection_cache& cache_;
  std::string host_;
};

namespace {

bool same_service(const peer_info& peer, const connection_key& key)
{
  return ascii_iequals(peer.scheme, key.scheme) && peer.port == key.port &&
         ascii_iequals(peer.verified_name, key.tls_name);
}

}  // namespace

connection_cache::~connection_cache()
{
  clear();
}

void connection_cache::set_limits(int idle, int per_host)
{
  std::lock_guard<std::mutex> hold(lock_);
  idle_max_ = idle < 1 ? 1 : idle;
  per_host_ = per_host < 0 ? 0 : per_host;
}

connection connection_cache::pull(std::size_t index)
{
  connection c = std::move(idle_[index]);
  idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(index));
  return c;
}

void connection_cache::keep(connection conn)
{
  if (!conn.is_open())
    return;
  connection dropped;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (static_cast<int>(idle_.size()) >= idle_max_) {
      dropped = pull(0);
      debug_printf("Disabling further reuse of socket %d.\n", dropped.fd());
    }
    debug_printf("Registered socket %d for persistent reuse.\n", conn.fd());
    idle_.push_back(std::move(conn));
  }
  // Closed outside the lock: its place in the count takes the lock to end.
  dropped.close();
  closed_or_kept_.notify_all();
}

connection connection_cache::take(host_cache& hosts, const connection_key& key, bool& lookup_failed)
{
  lookup_failed = false;
  addr_list_ptr looked_up;  // KEY's host, looked up once when a different name might serve
  for (;;) {
    connection found;
    bool other_names = false;
    // Dropped ones close after the lock is let go: a place in the count
    // takes the lock as it ends.
    std::vector<connection> unreadable;
    {
      std::lock_guard<std::mutex> hold(lock_);
      // The newest first: it is the least likely to have been closed by the
      // server meanwhile.
      for (std::size_t i = idle_.size(); i-- > 0 && !found.is_open();) {
        const peer_info& peer = idle_[i].peer();
        if (!same_service(peer, key))
          continue;
        if (ascii_iequals(peer.host, key.host)) {
          found = pull(i);
          continue;
        }
        if (!key.tls_name.empty())
          continue;
        if (!looked_up) {
          other_names = true;
          continue;
        }
        net_addr address;
        if (!socket_side_address(idle_[i].fd(), address, SIDE_PEER)) {
          unreadable.push_back(pull(i));
          continue;
        }
        if (addr_list_contains(*looked_up, address))
          found = pull(i);
      }
    }
    if (!found.is_open()) {
      if (!other_names)
        return connection();
      // The lookup may take long: it runs without the lock, and another
      // job may meanwhile take what it was for.
      std::string name(key.host);
      looked_up = hosts.resolve(name.c_str(), 0);
      if (!looked_up) {
        lookup_failed = true;
        return connection();
      }
      continue;
    }
    if (!socket_still_open(found)) {
      debug_printf("Disabling further reuse of socket %d.\n", found.fd());
      found.close();
      // With one connection kept (a run of one job) it was the only
      // candidate: a new connection follows, as it always did.
      std::lock_guard<std::mutex> hold(lock_);
      if (idle_max_ == 1)
        return connection();
      continue;
    }
    debug_printf("Reusing fd %d.\n", found.fd());
    return found;
  }
}

std::unique_ptr<connection_tie> connection_cache::admit(const connection_key& key, bool may_reuse,
                                                        bool& came_back)
{
  bool full = false;
  return place(key, may_reuse, true, came_back, full);
}

std::unique_ptr<connection_tie> connection_cache::try_admit(const connection_key& key, bool& full)
{
  bool came_back = false;
  return place(key, false, false, came_back, full);
}

std::unique_ptr<connection_tie> connection_cache::place(const connection_key& key, bool may_reuse,
                                                        bool wait, bool& came_back, bool& full)
{
  came_back = false;
  full = false;
  std::unique_lock<std::mutex> hold(lock_);
  if (per_host_ <= 0)
    return nullptr;
  for (;;) {
    const int* lowered = hash_table_lookup(lowered_, key.host);
    const int limit = lowered && *lowered < per_host_ ? *lowered : per_host_;
    int* count = hash_table_lookup(open_, key.host);
    if (!count || *count < limit) {
      if (count)
        ++*count;
      else
        hash_table_store(open_, std::string(key.host), 1);
      return std::make_unique<host_place>(*this, std::string(key.host));
    }
    // The host is full: an idle connection to it either serves the request
    // or gives its place up; without one, wait for a busy one to come back
    // or close.
    std::size_t idle = idle_.size();
    for (std::size_t i = idle_.size(); i-- > 0;)
      if (ascii_iequals(idle_[i].peer().host, key.host)) {
        idle = i;
        break;
      }
    if (idle < idle_.size()) {
      if (may_reuse && same_service(idle_[idle].peer(), key)) {
        came_back = true;
        return nullptr;
      }
      connection gone = pull(idle);
      hold.unlock();
      debug_printf("Closing idle socket %d to make room for another connection.\n", gone.fd());
      gone.close();
      hold.lock();
      continue;
    }
    if (!wait) {
      full = true;
      return nullptr;
    }
    closed_or_kept_.wait(hold);
  }
}

void connection_cache::leave(const std::string& host)
{
  {
    std::lock_guard<std::mutex> hold(lock_);
    int* count = hash_table_lookup(open_, host);
    if (count && --*count <= 0)
      hash_table_drop(open_, host);
  }
  closed_or_kept_.notify_all();
}

int connection_cache::lower_limit(std::string_view host, int most)
{
  const int limit = most < 1 ? 1 : most;
  std::lock_guard<std::mutex> hold(lock_);
  int* lowered = hash_table_lookup(lowered_, host);
  if ((lowered && *lowered <= limit) || (!lowered && per_host_ > 0 && per_host_ <= limit))
    return 0;
  if (lowered)
    *lowered = limit;
  else
    hash_table_store(lowered_, std::string(host), limit);
  return limit;
}

bool connection_cache::holds_one() const
{
  std::lock_guard<std::mutex> hold(lock_);
  return !idle_.empty();
}

int connection_cache::open_to(std::string_view host) const
{
  std::lock_guard<std::mutex> hold(lock_);
  const int* count = hash_table_lookup(open_, host);
  return count ? *count : 0;
}

void connection_cache::clear()
{
  std::deque<connection> closing;
  {
    std::lock_guard<std::mutex> hold(lock_);
    closing.swap(idle_);
  }
  closing.clear();
}

}  // namespace drav
