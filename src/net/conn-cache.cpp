#include "net/conn-cache.h"

#include <string>

#include "log/log.h"
#include "net/connect.h"
#include "support/ascii.h"

namespace drav {

void connection_cache::keep(connection conn)
{
  if (!conn.is_open())
    return;
  if (kept_.is_open())
    debug_printf("Disabling further reuse of socket %d.\n", kept_.fd());
  kept_ = std::move(conn);
  debug_printf("Registered socket %d for persistent reuse.\n", kept_.fd());
}

connection connection_cache::take(host_cache& hosts, const connection_key& key, bool& lookup_failed)
{
  lookup_failed = false;
  if (!kept_.is_open())
    return connection();
  const peer_info& peer = kept_.peer();
  if (!ascii_iequals(peer.scheme, key.scheme) || peer.port != key.port ||
      !ascii_iequals(peer.verified_name, key.tls_name))
    return connection();
  if (!ascii_iequals(peer.host, key.host)) {
    if (!key.tls_name.empty())
      return connection();
    net_addr address;
    if (!socket_side_address(kept_.fd(), address, SIDE_PEER)) {
      kept_.close();
      return connection();
    }
    std::string name(key.host);
    addr_list_ptr list = hosts.resolve(name.c_str(), 0);
    if (!list) {
      lookup_failed = true;
      return connection();
    }
    if (!addr_list_contains(*list, address))
      return connection();
  }
  if (!socket_still_open(kept_)) {
    debug_printf("Disabling further reuse of socket %d.\n", kept_.fd());
    kept_.close();
    return connection();
  }
  debug_printf("Reusing fd %d.\n", kept_.fd());
  return std::move(kept_);
}

}  // namespace drav
