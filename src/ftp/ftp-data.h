// The data connection of an FTP transaction: passive, to the control
// connection's peer (EPSV, else PASV), or active, through a listener beside
// the control connection (EPRT, else PORT). An extended command the server
// refused is noted in the record and not asked again on the same control
// connection.
//
// A lost or odd reply and a failed write (RR_FTP_BAD_REPLY, RR_WRITE_FAILED)
// come back as they are, for the transaction's common handling; any other
// failure has been logged, and closes the control connection where the
// dialogue cannot go on.
#pragma once

#include "ftp/ftp-transaction.h"
#include "net/connection.h"
#include "retrieve/result.h"

namespace drav {

// The data connection of one transaction and, in active mode, the listener
// the server connects to; both close with it.
struct ftp_data_link {
  connection data;
  socket_guard listener;

  void close()
  {
    data.close();
    listener.reset();
  }
};

// Connects LINK's data connection in passive mode. FALL_BACK is set (and
// RR_FTP_OK returned) when the server takes neither passive command, for
// active mode to be tried.
[[nodiscard]] retr_result ftp_open_passive(ftp_conn& conn, ftp_data_link& link, bool& fall_back);

// Opens LINK's listener and announces it.
[[nodiscard]] retr_result ftp_open_active(ftp_conn& conn, ftp_data_link& link);

// Once the server has taken the transfer command: in active mode, accepts
// its data connection on LINK's listener (within `connecttimeout`); in
// passive mode there is nothing to do. RR_CONN_ERROR, logged, when none
// came.
[[nodiscard]] retr_result ftp_accept_data(const ftp_conn& conn, ftp_data_link& link);

}  // namespace drav
