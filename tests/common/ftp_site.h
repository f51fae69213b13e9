// A small FTP server on 127.0.0.1 for unit tests that drive the client
// through a run context: one control connection at a time, passive data
// connections (EPSV and PASV), the files of a table (name without the
// leading "/" -> content) in one flat root, and the commands it received in
// order, with REST honoured. A password other than the one given is
// refused. A fault set before a session makes that session fail at one step.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/server_thread.h"

namespace drav::test {

class ftp_site {
public:
  enum class fault {
    none,
    refuse_login,     // USER answered 530
    refuse_passive,   // EPSV and PASV refused; EPRT accepted, the server connects
    refuse_all_data,  // EPSV, PASV, EPRT and PORT refused
    dead_data_port,   // EPSV and PASV name a port nobody listens on
    close_mid_file,   // half the file sent, then data and control closed
    stall_mid_file,   // half the file sent, then silence on both connections
  };

  ftp_site(std::map<std::string, std::string> files, std::string password);
  ~ftp_site();
  ftp_site(const ftp_site&) = delete;
  ftp_site& operator=(const ftp_site&) = delete;

  int port() const { return server_.port(); }
  // «ftp://127.0.0.1:PORT» followed by PATH.
  std::string url(const std::string& path) const;
  // The command lines received so far, without their line ends.
  std::vector<std::string> commands();
  // The fault of the sessions that begin from now on; ONCE makes a cut or
  // stalled transfer strike once only, later transfers going through.
  void set_fault(fault f, bool once = false);
  // Waits (at most 5 s) until no session is being served, its descriptors
  // closed: true when idle.
  bool wait_idle();

private:
  void run();
  void serve(int ctl);

  std::map<std::string, std::string> files_;
  std::string password_;
  std::mutex mutex_;
  std::vector<std::string> commands_;
  fault fault_ = fault::none;
  bool once_ = false;
  bool serving_ = false;
  std::condition_variable idle_;
  server_thread server_;
};

}  // namespace drav::test
