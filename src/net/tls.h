// TLS for client connections: the run's client state (one context built from
// the certificate settings, the hosts already warned about) and a layer slid
// under a connection, so that the protocol code reads and writes plain text.
#pragma once

#include <memory>
#include <mutex>

#include "net/connection.h"
#include "settings/settings.h"
#include "support/hashmap.h"

struct ssl_ctx_st;

namespace drav {

enum tls_result : int {
  TLS_OK = 0,
  TLS_SETUP_FAILED = 1,      // a certificate, key or CA setting cannot be used
  TLS_HANDSHAKE_FAILED = 2,  // the peer and we found no common ground, or I/O failed
  TLS_NOT_TRUSTED = 3,       // the peer's certificate did not verify
};

class tls_client {
public:
  // Starts the library, so that its own exit handler runs after this
  // object has ended (a context freed after it would be a leak or worse).
  // SET gives the certificate settings and the read time-out; it outlives
  // the client.
  explicit tls_client(const options& set);
  ~tls_client();
  tls_client(const tls_client&) = delete;
  tls_client& operator=(const tls_client&) = delete;

  // Performs the TLS handshake (TLS 1.2 or later) on the open CONN for HOST:
  // the name goes out as the server name indication (IP literals excepted)
  // and the certificate is verified against the trust store and HOST,
  // unless `checkcertificate` is off, which logs a warning once per host
  // instead. On TLS_OK the layer is attached to CONN (it ends with it) and
  // HOST is the peer's verified name; on failure a message naming HOST and
  // what failed was logged, and CONN is left plain and open. The context is
  // built on the first call.
  [[nodiscard]] int connect(connection& conn, const char* host);

private:
  const options& set_;
  struct ctx_deleter {
    void operator()(ssl_ctx_st* c) const;
  };
  // The jobs of a run share the context (the library guards its own use of
  // it); the lock covers building it and the set of warned hosts.
  std::mutex lock_;
  bool tried_ = false;
  std::unique_ptr<ssl_ctx_st, ctx_deleter> ctx_;
  text_set_nocase warned_hosts_{0};
};

}  // namespace drav
