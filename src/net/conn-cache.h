// Connections kept open between requests, keyed by scheme, host, port and
// the name TLS verified. It holds one connection now; the key is what a
// larger cache would look up by.
#pragma once

#include <string_view>

#include "net/connection.h"
#include "net/host.h"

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
  // Keeps CONN (open, its peer() filled in) for a later request, closing
  // the connection kept before.
  void keep(connection conn);

  // The kept connection for KEY, moved out of the cache, or a closed one.
  // It serves KEY when scheme, port and verified name match and the host is
  // the same name, or (without TLS, whose check covered one name only)
  // another name whose addresses, looked up through HOSTS, hold the kept
  // peer's. A connection the peer has closed or sent stray bytes on is
  // closed and dropped. LOOKUP_FAILED tells that KEY's host could not be
  // resolved for the comparison (the caller's connect will report it).
  [[nodiscard]] connection take(host_cache& hosts, const connection_key& key, bool& lookup_failed);

  bool holds_one() const { return kept_.is_open(); }
  void clear() { kept_.close(); }

private:
  connection kept_;
};

}  // namespace drav
