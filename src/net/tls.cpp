#include "net/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"
#include "settings/settings.h"
#include "support/hashmap.h"

namespace drav {
namespace {

struct ssl_deleter {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct ctx_deleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// The text of the first queued library error (and the queue emptied), or
// empty when there is none.
std::string take_library_error()
{
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0)
    return {};
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  // «error:0A000086:SSL routines::certificate verify failed»: the part after
  // the last colon is what a user can read.
  const char* reason = std::strrchr(text, ':');
  return reason && reason[1] ? std::string(reason + 1) : std::string(text);
}

// A TIMEOUT of 0 waits without limit, as a `readtimeout` of 0 asks.
int wait_fd(int fd, int kinds, double timeout)
{
  return poll_wait(fd, timeout > 0 ? timeout : -1, kinds);
}

// The layer: one session over the connection's descriptor.
class tls_layer final : public transport {
public:
  // TIMEOUT bounds each wait the record layer asks for (0: no limit).
  tls_layer(SSL* ssl, double timeout) : ssl_(ssl), timeout_(timeout) {}
  // A closing alert without waiting for the answer: the socket is
  // non-blocking, so this never holds the run up.
  ~tls_layer() override
  {
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }

  int read(int fd, char* buf, int size) override { return receive(fd, buf, size, SSL_read); }
  int peek(int fd, char* buf, int size) override { return receive(fd, buf, size, SSL_peek); }
  int write(int fd, const char* buf, int size) override;
  int wait(int fd, double timeout, int kinds) override;
  const char* error_text() override { return error.empty() ? nullptr : error.c_str(); }

  // Runs the handshake to its end; false after recording the failure.
  bool handshake(int fd);

  SSL* ssl() const { return ssl_.get(); }
  std::string error;  // the text of the last failure, empty when none

private:
  bool settle_io(int fd, int result, bool& eof_seen);
  int receive(int fd, char* buf, int size, int (*op)(SSL*, void*, int));

  std::unique_ptr<SSL, ssl_deleter> ssl_;
  double timeout_;
};

// After an SSL call returned RESULT: waits when the library needs the
// socket, else records the failure. True when the call should be repeated.
// A clean end of stream leaves EOF_SEEN set.
bool tls_layer::settle_io(int fd, int result, bool& eof_seen)
{
  eof_seen = false;
  int saved = errno;
  switch (SSL_get_error(ssl_.get(), result)) {
    case SSL_ERROR_WANT_READ:
      return wait_fd(fd, WAIT_READABLE, timeout_) > 0;
    case SSL_ERROR_WANT_WRITE:
      return wait_fd(fd, WAIT_WRITABLE, timeout_) > 0;
    case SSL_ERROR_ZERO_RETURN:
      eof_seen = true;
      return false;
    case SSL_ERROR_SYSCALL: {
      std::string text = take_library_error();
      if (text.empty() && saved == 0) {
        // The peer closed without a closing alert: the protocol framing
        // above decides whether anything was lost.
        eof_seen = true;
        return false;
      }
      error = text.empty() ? std::strerror(saved) : text;
      errno = saved != 0 ? saved : EIO;
      return false;
    }
    default:
      error = take_library_error();
      if (error.empty())
        error = _("TLS failure");
      errno = EIO;
      return false;
  }
}

// Reading and peeking differ only in the library call; both wait out the
// record layer's wants the same way.
int tls_layer::receive(int fd, char* buf, int size, int (*op)(SSL*, void*, int))
{
  error.clear();
  for (;;) {
    errno = 0;
    int n = op(ssl_.get(), buf, size);
    if (n > 0)
      return n;
    bool eof = false;
    if (settle_io(fd, n, eof))
      continue;
    return eof ? 0 : -1;
  }
}

int tls_layer::write(int fd, const char* buf, int size)
{
  error.clear();
  for (;;) {
    errno = 0;
    int n = SSL_write(ssl_.get(), buf, size);
    if (n > 0)
      return n;
    bool eof = false;
    if (settle_io(fd, n, eof))
      continue;
    if (eof)
      errno = EPIPE;
    return -1;
  }
}

int tls_layer::wait(int fd, double timeout, int kinds)
{
  // Decrypted or buffered bytes are ready although the socket may be quiet.
  if ((kinds & WAIT_READABLE) && (SSL_pending(ssl_.get()) > 0 || SSL_has_pending(ssl_.get())))
    return 1;
  return wait_fd(fd, kinds, timeout);
}

bool tls_layer::handshake(int fd)
{
  for (;;) {
    errno = 0;
    int r = SSL_connect(ssl_.get());
    if (r == 1)
      return true;
    bool eof = false;
    if (settle_io(fd, r, eof))
      continue;
    if (eof || error.empty())
      error = errno == ETIMEDOUT ? std::strerror(ETIMEDOUT) : _("the peer closed the connection");
    return false;
  }
}

bool is_ip_literal(const char* host)
{
  unsigned char buf[16];
  return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

// Builds the run's context from the settings; null after a message when a
// setting cannot be used.
SSL_CTX* build_context(const options& set)
{
  std::unique_ptr<SSL_CTX, ctx_deleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    log_printf(LOGL_NORMAL, _("ERROR: cannot set up TLS: %s.\n"), take_library_error().c_str());
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // A peer that closes without a closing alert reads as an end of stream;
  // Content-Length and the HTTP framing catch a cut body as they do in
  // plain text.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Reading ahead takes whole runs of records per system call.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  SSL_CTX_set_default_read_buffer_len(ctx.get(), 64 * 1024);
  // Buffers stay for the life of a connection: releasing them when idle
  // would cost an allocation per record in a transfer.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);

  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1)
    ERR_clear_error();  // no system store: only the given certificates count
  const char* ca_file = set.cacertificate ? set.cacertificate->c_str() : nullptr;
  const char* ca_dir = set.cadirectory ? set.cadirectory->c_str() : nullptr;
  if ((ca_file || ca_dir) && SSL_CTX_load_verify_locations(ctx.get(), ca_file, ca_dir) != 1) {
    log_printf(LOGL_NORMAL, _("ERROR: cannot load the CA certificates from %s: %s.\n"),
               ca_file ? ca_file : ca_dir, take_library_error().c_str());
    return nullptr;
  }
  if (set.certificate) {
    const char* cert = set.certificate->c_str();
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert) != 1) {
      log_printf(LOGL_NORMAL, _("ERROR: cannot load the client certificate %s: %s.\n"), cert,
                 take_library_error().c_str());
      return nullptr;
    }
  }
  if (set.certificate || set.privatekey) {
    // The key may sit in the certificate file itself.
    const char* key = set.privatekey ? set.privatekey->c_str() : set.certificate->c_str();
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), key, SSL_FILETYPE_PEM) != 1 ||
        (set.certificate && SSL_CTX_check_private_key(ctx.get()) != 1)) {
      log_printf(LOGL_NORMAL, _("ERROR: cannot load the private key %s: %s.\n"), key,
                 take_library_error().c_str());
      return nullptr;
    }
  }
  return ctx.release();
}

// What a failed verification means, for the message.
const char* verify_failure_text(long code)
{
  switch (code) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return _("it is self-signed and not trusted");
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return _("it was issued by an unknown authority");
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return _("it has expired");
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return _("it is not yet valid");
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return _("it was issued for another host name");
    case X509_V_ERR_CERT_REVOKED:
      return _("it has been revoked");
    default:
      return X509_verify_cert_error_string(code);
  }
}

}  // namespace

void tls_client::ctx_deleter::operator()(ssl_ctx_st* c) const
{
  SSL_CTX_free(c);
}

tls_client::tls_client(const options& set) : set_(set)
{
  OPENSSL_init_ssl(0, nullptr);
}

tls_client::~tls_client() = default;

int tls_client::connect(connection& conn, const char* host)
{
  SSL* raw = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!tried_) {
      tried_ = true;
      ctx_.reset(build_context(set_));
    }
    if (!ctx_)
      return TLS_SETUP_FAILED;
    raw = SSL_new(ctx_.get());
  }
  if (!raw) {
    log_printf(LOGL_NORMAL, _("ERROR: cannot set up TLS: %s.\n"), take_library_error().c_str());
    return TLS_SETUP_FAILED;
  }
  auto layer = std::make_unique<tls_layer>(raw, set_.readtimeout);
  int fd = conn.fd();
  if (SSL_set_fd(raw, fd) != 1) {
    log_printf(LOGL_NORMAL, _("ERROR: cannot set up TLS: %s.\n"), take_library_error().c_str());
    return TLS_SETUP_FAILED;
  }
  SSL* ssl = layer->ssl();
  // The verdict is taken after the handshake, so that the message can say
  // what failed and a switched-off check can still warn about it.
  SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host);
  } else {
    SSL_set_tlsext_host_name(ssl, host);
    SSL_set1_host(ssl, host);
  }

  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0)
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  auto restore_plain = [&]() {
    if (flags >= 0)
      fcntl(fd, F_SETFL, flags);
  };
  debug_printf("Starting TLS on fd %d for %s.\n", fd, host);
  if (!layer->handshake(fd)) {
    log_printf(LOGL_NORMAL, _("ERROR: TLS handshake with %s failed: %s.\n"),
               escape_unprintable(host).c_str(), layer->error.c_str());
    // No closing alert on a session that never started.
    SSL_set_quiet_shutdown(ssl, 1);
    layer.reset();
    restore_plain();
    return TLS_HANDSHAKE_FAILED;
  }

  long verdict = SSL_get_verify_result(ssl);
  if (SSL_get0_peer_certificate(ssl) == nullptr)
    verdict = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT;
  if (set_.checkcertificate && verdict != X509_V_OK) {
    log_printf(LOGL_NORMAL, _("ERROR: cannot verify the certificate of %s: %s.\n"),
               escape_unprintable(host).c_str(), verify_failure_text(verdict));
    log_printf(LOGL_NORMAL,
               _("To connect to %s without checking its certificate, use "
                 "`--no-check-certificate'.\n"),
               escape_unprintable(host).c_str());
    layer.reset();  // says goodbye with a closing alert
    restore_plain();
    return TLS_NOT_TRUSTED;
  }
  if (!set_.checkcertificate) {
    std::string key = host;
    bool first = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      first = text_set_insert(warned_hosts_, key);
    }
    if (first) {
      if (verdict != X509_V_OK)
        log_printf(LOGL_NORMAL, _("WARNING: not checking the certificate of %s (%s).\n"),
                   escape_unprintable(host).c_str(), verify_failure_text(verdict));
      else
        log_printf(LOGL_NORMAL, _("WARNING: not checking the certificate of %s.\n"),
                   escape_unprintable(host).c_str());
    }
  }
  debug_printf("TLS established with %s: %s, %s.\n", host, SSL_get_version(ssl),
               SSL_get_cipher_name(ssl));
  conn.attach(std::move(layer));
  conn.peer().verified_name = host;
  return TLS_OK;
}

}  // namespace drav
