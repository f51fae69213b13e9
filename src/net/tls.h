// TLS for client connections: one context for the run, built from the
// certificate settings, and a layer slid under a connected descriptor through
// the transport hooks, so that the protocol code reads and writes plain text.
#pragma once

namespace drav {

enum tls_result : int {
  TLS_OK = 0,
  TLS_SETUP_FAILED = 1,      // a certificate, key or CA setting cannot be used
  TLS_HANDSHAKE_FAILED = 2,  // the peer and we found no common ground, or I/O failed
  TLS_NOT_TRUSTED = 3,       // the peer's certificate did not verify
};

// Performs the TLS handshake (TLS 1.2 or later) on the connected FD for HOST:
// the name goes out as the server name indication (IP literals excepted) and
// the certificate is verified against the trust store and HOST, unless
// `checkcertificate` is off, which logs a warning once per host instead. On
// TLS_OK the layer is attached to FD and sock_close ends it; on failure a
// message naming HOST and what failed was logged, and FD is left plain and
// open for the caller to close. The run's context is built on the first call.
[[nodiscard]] int tls_connect(int fd, const char* host);

}  // namespace drav
