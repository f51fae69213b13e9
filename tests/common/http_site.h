// A small HTTP site on 127.0.0.1 for unit tests that drive the clients
// through a run context: it answers each request by its path from a table
// of whole answers (status line, headers and body as given), closes the
// connection after each one, and records the request heads in arrival
// order. A path not in the table gets a 404.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/server_thread.h"

namespace drav::test {

class http_site {
public:
  // PAGES maps a request target («/a/b?q») to the answer sent for it.
  explicit http_site(std::map<std::string, std::string> pages);
  ~http_site();
  http_site(const http_site&) = delete;
  http_site& operator=(const http_site&) = delete;

  int port() const { return server_.port(); }
  // «http://127.0.0.1:PORT» followed by PATH.
  std::string url(const std::string& path) const;
  // The request heads received so far.
  std::vector<std::string> requests();
  // The request targets received so far, in order.
  std::vector<std::string> targets();

  // An answer with STATUS («200 OK»), HEADERS (each ending in CRLF) and
  // BODY, its length announced.
  static std::string answer(const std::string& status, const std::string& headers,
                            const std::string& body);

private:
  void run();

  std::map<std::string, std::string> pages_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  server_thread server_;
};

}  // namespace drav::test
