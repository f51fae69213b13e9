// A small FTP server on 127.0.0.1 for unit tests that drive the client
// through a run context: one control connection at a time, passive data
// connections, the files of a table (name without the leading "/" ->
// content) in one flat root, and the commands it received in order. A
// password other than the one given is refused.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/server_thread.h"

namespace drav::test {

class ftp_site {
public:
  ftp_site(std::map<std::string, std::string> files, std::string password);
  ~ftp_site();
  ftp_site(const ftp_site&) = delete;
  ftp_site& operator=(const ftp_site&) = delete;

  int port() const { return server_.port(); }
  // «ftp://127.0.0.1:PORT» followed by PATH.
  std::string url(const std::string& path) const;
  // The command lines received so far, without their line ends.
  std::vector<std::string> commands();

private:
  void run();
  void serve(int ctl);

  std::map<std::string, std::string> files_;
  std::string password_;
  std::mutex mutex_;
  std::vector<std::string> commands_;
  server_thread server_;
};

}  // namespace drav::test
