// The settings record and its defaults, and the name the program was
// started under. Every setting is changed only through a settings command
// (driver/init.h); after start-up the entry hands the record down as a
// const reference. This header
// sits below every other folder, so it includes nothing of ours.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace drav {

enum restrict_os_mode : int { FILES_OS_UNIX = 0, FILES_OS_WINDOWS = 1 };
enum restrict_case_mode : int { FILES_CASE_ASIS = 0, FILES_CASE_LOWER = 1, FILES_CASE_UPPER = 2 };
enum prefer_family_mode : int { PREFER_V4 = 0, PREFER_V6 = 1, PREFER_NONE = 2 };

// Which requests ask for a compressed body: those whose answer the crawl
// scans, every one, or none.
enum compression_mode : int { COMPRESSION_AUTO = 0, COMPRESSION_GZIP = 1, COMPRESSION_NONE = 2 };

// Value types: flag = bool, int = int, wide = std::int64_t, seconds = double,
// string = optional (none and empty differ), list = vector (empty = none).
using opt_string = std::optional<std::string>;
using opt_list = std::vector<std::string>;

struct options {
  int verbose = -1;  // -1: not decided yet; the entry derives it from `quiet`
  bool quiet = false;
  int tries = 20;  // 0: unlimited
  bool retryconnrefused = false;
  bool background = false;
  bool ignorelength = false;
  bool recursive = false;
  bool spanhosts = false;
  int maxredirect = 20;
  int jobs = 1;                   // retrievals in flight at once
  int maxconnectionsperhost = 0;  // 0: as many as `jobs`
  bool relativeonly = false;
  bool noparent = false;
  int reclevel = 5;  // -1: unlimited
  bool dirstruct = false;
  bool dirstruct_off = false;  // `dirstruct` explicitly switched off
  int cutdirs = 0;
  bool addhostdir = true;
  bool protocoldirectories = false;
  bool noclobber = false;
  opt_string dirprefix;
  opt_string logfile;
  opt_string report;  // the machine-readable record of each retrieval
  opt_string input;
  bool forcehtml = false;
  bool spider = false;
  opt_list accept;
  opt_list reject;
  opt_list excludedirectories;
  opt_list includedirectories;
  bool ignorecase = false;
  opt_list domains;
  opt_list excludedomains;
  bool dnscache = true;
  opt_list followtags;
  opt_list ignoretags;
  bool followftp = false;
  bool retrsymlinks = false;
  opt_string outputdocument;
  opt_string user;
  opt_string password;
  bool continue_ = false;  // the `continue` setting
  opt_string ftpuser;
  opt_string ftppassword;
  // What an anonymous FTP login offers as its password (by convention a
  // mail-like text); a setting so that sites that want a real address get one.
  opt_string ftpanonpassword = std::string("-qorn@");
  bool netrc = true;
  bool glob = true;
  bool passiveftp = true;
  opt_string httpuser;
  opt_string httppassword;
  opt_list header;
  bool httpkeepalive = true;
  bool http10 = false;  // requests in the HTTP/1.0 form
  int compression = COMPRESSION_AUTO;
  bool useproxy = true;
  bool cache = true;
  opt_string httpproxy;
  opt_string ftpproxy;
  opt_string httpsproxy;
  opt_list noproxy;
  opt_string base;
  opt_string progress;
  opt_string proxyuser;
  opt_string proxypassword;
  double readtimeout = 900;
  double dnstimeout = 0;
  double connecttimeout = 0;
  bool randomwait = false;
  double wait = 0;
  double waitretry = 0;
  bool robots = true;
  std::int64_t limitrate = 0;
  std::int64_t quota = 0;
  bool serverresponse = false;
  bool saveheaders = false;
  bool debug = false;
  bool timestamping = false;
  bool backupconverted = false;
  int backups = 0;
  opt_string useragent;
  opt_string referer;
  bool convertlinks = false;
  bool removelisting = true;
  bool htmlify = true;
  opt_string dotstyle;
  std::int64_t dotbytes = 1024;
  int dotsinline = 50;
  int dotspacing = 10;
  bool deleteafter = false;
  bool htmlextension = false;
  bool pagerequisites = false;
  opt_string bindaddress;
  bool cookies = true;
  opt_string loadcookies;
  opt_string savecookies;
  bool keepsessioncookies = false;
  opt_string postdata;
  opt_string postfile;
  int restrict_os = FILES_OS_UNIX;
  bool restrict_controls = true;
  int restrict_case = FILES_CASE_ASIS;
  bool strictcomments = false;
  bool preservepermissions = false;
  // Which family leads when a name has both; none keeps the system's order.
  int prefer_family = PREFER_NONE;
  // Connect over one family only (-4, -6); setting one clears the other.
  bool ipv4_only = false;
  bool ipv6_only = false;
  bool contentdisposition = true;
  // Name files after the URL the server redirected to instead of the URL the
  // user gave; off so that a server cannot choose names outside recursion.
  bool trustservernames = false;
  // Send the user's credentials (options, startup files, the user-info of
  // the URL given) to every server that asks, not only to the scheme, host
  // and port of the URL they were given with.
  bool authallhosts = false;
  // TLS: verify peers against the trust store (and `cacertificate`,
  // `cadirectory`); a client certificate when the server asks for one.
  bool checkcertificate = true;
  opt_string cacertificate;
  opt_string cadirectory;
  opt_string certificate;
  opt_string privatekey;
};

// argv[0] after its last slash, for messages that name the program.
extern std::string invoked_name;

}  // namespace drav
