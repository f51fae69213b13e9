// Connections kept open between requests, keyed by scheme, host, port and
// the name TLS verified, and the count of connections open to each host.
//
// The jobs of a run share one cache: a job takes a kept connection out (it
// is then the job's alone), and gives it back when the answer allows reuse.
// With a per-host limit, every new connection first gets its place in the
// count of its host (admit); the place ends when the connection closes,
// kept or not, so the count is of connections open, in use and idle.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "net/connection.h"
#include "net/host.h"
#include "support/hashmap.h"

namespace drav {

// What a request needs of a connection.
struct connection_key {
  std::string_view scheme;  // the URL's
  std::string_view host;    // where the connection goes: the proxy's when through one
  int port = 0;
  // The name the certificate must have been checked against: the URL's host
  // for https (through a proxy too), empty for a plain connection.
  std::string_view tls_name;
};

class connection_cache {
public:
  connection_cache() = default;
  ~connection_cache();
  connection_cache(const connection_cache&) = delete;
  connection_cache& operator=(const connection_cache&) = delete;

  // Keeps up to IDLE connections (at least one) and, with PER_HOST above
  // 0, lets at most PER_HOST connections be open to one host name at once.
  // Set before any job runs; the defaults (one kept, no count) are a run of
  // one job.
  void set_limits(int idle, int per_host);

  // Keeps CONN (open, its peer() filled in) for a later request; when the
  // cache is full the connection kept longest is closed.
  void keep(connection conn);

  // A kept connection for KEY, moved out of the cache, or a closed one. It
  // serves KEY when scheme, port and verified name match and the host is
  // the same name, or (without TLS, whose check covered one name only)
  // another name whose addresses, looked up through HOSTS, hold the kept
  // peer's. A connection the peer has closed or sent stray bytes on is
  // closed and dropped. LOOKUP_FAILED tells that KEY's host could not be
  // resolved for the comparison (the caller's connect will report it).
  [[nodiscard]] connection take(host_cache& hosts, const connection_key& key, bool& lookup_failed);

  // The place of a new connection for KEY in the count of KEY's host, to be
  // tied to it (connection::tie) or held beside a plain descriptor: it must
  // end when that closes. While the host has as many open as the limit
  // allows, the call waits for one to close or come back. One that comes
  // back and serves KEY is left for take() when MAY_REUSE: the call then
  // returns null with CAME_BACK set. An idle one that does not serve KEY (or
  // any, without MAY_REUSE) is closed to make room. Null, CAME_BACK false,
  // without a per-host limit.
  [[nodiscard]] std::unique_ptr<connection_tie> admit(const connection_key& key, bool may_reuse,
                                                      bool& came_back);
  // As admit without reuse, but never waits: null with FULL set when the
  // host has as many open as the limit allows and no idle one can give its
  // place up. For a connection the caller can do without (one more FTP
  // session beside those it has).
  [[nodiscard]] std::unique_ptr<connection_tie> try_admit(const connection_key& key, bool& full);

  // HOST refused one more connection of those admit counted (an FTP server
  // full of sessions): from now on it gets at most MOST (at least 1) at
  // once. Returns the host's new limit, or 0 when it was that low already.
  int lower_limit(std::string_view host, int most);

  bool holds_one() const;
  // Connections open to HOST that admit counted (in use and idle).
  int open_to(std::string_view host) const;
  // Closes every kept connection.
  void clear();

private:
  class host_place;
  std::unique_ptr<connection_tie> place(const connection_key& key, bool may_reuse, bool wait,
                                        bool& came_back, bool& full);
  void leave(const std::string& host);
  // Moves the idle connection at INDEX out of the list.
  connection pull(std::size_t index);

  mutable std::mutex lock_;
  std::condition_variable closed_or_kept_;  // a place ended, or a connection came back
  std::deque<connection> idle_;             // oldest first
  int idle_max_ = 1;
  int per_host_ = 0;
  string_map_nocase<int> open_{0};     // connections counted per host
  string_map_nocase<int> lowered_{0};  // hosts that refused one more: their own limit
};

}  // namespace drav
