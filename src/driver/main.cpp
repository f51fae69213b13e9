/*
 * Parses the command line, sets the run up, retrieves the URLs and turns the results into an exit
 * status. One option table feeds everything about options: GNU getopt's tables are derived from it
 * once, and each option found is passed on as a settings command, so the later steps read the
 * global settings rather than the arguments. A filled stop_status anywhere in the early steps ends
 * the program with that status. The order of the start-up matters: secrets are blanked during the
 * scan, the fork comes before any thread, and the log is open before retrieval begins. Failures
 * are gathered in the run's outcome, which gives the final status.
 */
#include "driver/main.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "cookies/cookies.h"
#include "driver/init.h"
#include "driver/input-file.h"
#include "driver/interrupt.h"
#include "driver/url-jobs.h"
#include "fetch/fetch.h"
#include "http/http-exchange.h"
#include "log/log.h"
#include "log/progress.h"
#include "log/rate.h"
#include "log/report.h"
#include "net/net-state.h"
#include "recursive/convert.h"
#include "recursive/recur.h"
#include "recursive/res.h"
#include "retrieve/local-file.h"
#include "retrieve/outcome.h"
#include "retrieve/registry.h"
#include "retrieve/result.h"
#include "retrieve/spider.h"
#include "support/ascii.h"
#include "support/files.h"
#include "support/text.h"
#include "url/url.h"

namespace drav {

namespace {

// ---------------------------------------------------------------------------
// The option table.

struct option_row {
  const char* long_name;  // without the dashes
  char short_letter;      // 0: none
  option_kind kind;
  const char* command;  // value and flag kinds: the canonical settings command
  void (*call)();       // call kind
  // One of the ARG_ modes, or ARG_BY_KIND to let getopt_mode derive it from the kind. Rows that
  // are neither value nor flag state it themselves.
  int arg_mode;
};

// A row that needs an argument, which goes unchanged to the settings command. The command may
// differ from the option's name, and several rows may share one, as http-passwd and http-password
// do.
constexpr option_row value_opt(const char* name, char letter, const char* command)
{
  return {name, letter, OPTK_VALUE, command, nullptr, ARG_BY_KIND};
}
// A switch. Its long form takes an optional «=value», and build_option_tables adds a «no-» twin:
// «--backups=3» sends "3" to the command, «--backups» sends "1" and «--no-backups» sends "0". The
// short letter takes no argument, so flag letters can be bundled.
constexpr option_row flag_opt(const char* name, char letter, const char* command)
{
  return {name, letter, OPTK_FLAG, command, nullptr, ARG_BY_KIND};
}
// A row with a case of its own in apply_option. It has no settings command in the table, and since
// it is not a flag it gets no «no-» twin.
constexpr option_row other_opt(const char* name, char letter, option_kind kind, int mode)
{
  return {name, letter, kind, nullptr, nullptr, mode};
}
// A row that runs a function and then ends the program with status 0, without an argument.
constexpr option_row call_opt(const char* name, char letter, void (*call)())
{
  return {name, letter, OPTK_CALL, nullptr, call, ARG_NONE};
}

// A row's index is its identity: getopt returns it, and apply_option and the query functions look
// rows up by it, so nothing may depend on a fixed number when rows are added. "clobber" and
// "parent" are not flags because their generated twins would collide with the rows "no-clobber"
// and "no-parent". Those two are flags that switch on settings which are themselves negative.
constexpr option_row option_table[] = {
    value_opt("accept", 'A', "accept"),
    other_opt("append-output", 'a', OPTK_APPEND_LOG, ARG_REQUIRED),
    flag_opt("auth-all-hosts", 0, "authallhosts"),
    flag_opt("background", 'b', "background"),
    flag_opt("backup-converted", 'K', "backupconverted"),
    flag_opt("backups", 0, "backups"),
    value_opt("base", 'B', "base"),
    value_opt("bind-address", 0, "bindaddress"),
    value_opt("ca-certificate", 0, "cacertificate"),
    value_opt("ca-directory", 0, "cadirectory"),
    flag_opt("cache", 0, "cache"),
    value_opt("certificate", 0, "certificate"),
    flag_opt("check-certificate", 0, "checkcertificate"),
    other_opt("clobber", 0, OPTK_CLOBBER, ARG_OPTIONAL),
    value_opt("compression", 0, "compression"),
    value_opt("connect-timeout", 0, "connecttimeout"),
    flag_opt("continue", 'c', "continue"),
    flag_opt("convert-links", 'k', "convertlinks"),
    flag_opt("content-disposition", 0, "contentdisposition"),
    flag_opt("cookies", 0, "cookies"),
    value_opt("cut-dirs", 0, "cutdirs"),
    flag_opt("debug", 'd', "debug"),
    flag_opt("delete-after", 0, "deleteafter"),
    flag_opt("directories", 0, "dirstruct"),
    value_opt("directory-prefix", 'P', "dirprefix"),
    flag_opt("dns-cache", 0, "dnscache"),
    value_opt("dns-timeout", 0, "dnstimeout"),
    value_opt("domains", 'D', "domains"),
    other_opt("dont-remove-listing", 0, OPTK_KEEP_LISTING, ARG_NONE),
    value_opt("dot-style", 0, "dotstyle"),
    // Entropy sources have no use in this program: accepted and dropped so
    // that existing scripts keep working.
    other_opt("egd-file", 0, OPTK_IGNORED, ARG_REQUIRED),
    value_opt("exclude-directories", 'X', "excludedirectories"),
    value_opt("exclude-domains", 0, "excludedomains"),
    other_opt("execute", 'e', OPTK_EXECUTE, ARG_REQUIRED),
    flag_opt("follow-ftp", 0, "followftp"),
    value_opt("follow-tags", 0, "followtags"),
    flag_opt("force-directories", 'x', "dirstruct"),
    flag_opt("force-html", 'F', "forcehtml"),
    value_opt("ftp-password", 0, "ftppassword"),
    value_opt("ftp-user", 0, "ftpuser"),
    flag_opt("glob", 0, "glob"),
    value_opt("header", 0, "header"),
    call_opt("help", 'h', print_help),
    flag_opt("host-directories", 0, "addhostdir"),
    flag_opt("html-extension", 'E', "htmlextension"),
    flag_opt("htmlify", 0, "htmlify"),
    flag_opt("http-keep-alive", 0, "httpkeepalive"),
    value_opt("http-passwd", 0, "httppassword"),
    value_opt("http-password", 0, "httppassword"),
    value_opt("http-user", 0, "httpuser"),
    flag_opt("http1.0", 0, "http10"),
    flag_opt("ignore-case", 0, "ignorecase"),
    flag_opt("ignore-length", 0, "ignorelength"),
    value_opt("ignore-tags", 0, "ignoretags"),
    value_opt("include-directories", 'I', "includedirectories"),
    flag_opt("inet4-only", '4', "inet4only"),
    flag_opt("inet6-only", '6', "inet6only"),
    value_opt("input-file", 'i', "input"),
    value_opt("jobs", 'j', "jobs"),
    flag_opt("keep-session-cookies", 0, "keepsessioncookies"),
    value_opt("level", 'l', "reclevel"),
    value_opt("limit-rate", 0, "limitrate"),
    value_opt("load-cookies", 0, "loadcookies"),
    value_opt("max-connections-per-host", 0, "maxconnectionsperhost"),
    value_opt("max-redirect", 0, "maxredirect"),
    flag_opt("mirror", 'm', "mirror"),
    other_opt("no", 'n', OPTK_NO_LETTERS, ARG_REQUIRED),
    flag_opt("no-clobber", 0, "noclobber"),
    flag_opt("no-parent", 0, "noparent"),
    value_opt("output-document", 'O', "outputdocument"),
    value_opt("output-file", 'o', "logfile"),
    flag_opt("page-requisites", 'p', "pagerequisites"),
    other_opt("parent", 0, OPTK_PARENT, ARG_OPTIONAL),
    flag_opt("passive-ftp", 0, "passiveftp"),
    value_opt("password", 0, "password"),
    value_opt("post-data", 0, "postdata"),
    value_opt("post-file", 0, "postfile"),
    value_opt("prefer-family", 0, "preferfamily"),
    flag_opt("preserve-permissions", 0, "preservepermissions"),
    value_opt("private-key", 0, "privatekey"),
    value_opt("progress", 0, "progress"),
    flag_opt("protocol-directories", 0, "protocoldirectories"),
    flag_opt("proxy", 0, "useproxy"),
    // Only carries -Y, which takes its value as an argument («-Y off»).
    value_opt("proxy__compat", 'Y', "useproxy"),
    value_opt("proxy-passwd", 0, "proxypassword"),
    value_opt("proxy-password", 0, "proxypassword"),
    value_opt("proxy-user", 0, "proxyuser"),
    flag_opt("quiet", 'q', "quiet"),
    value_opt("quota", 'Q', "quota"),
    other_opt("random-file", 0, OPTK_IGNORED, ARG_REQUIRED),
    flag_opt("random-wait", 0, "randomwait"),
    value_opt("read-timeout", 0, "readtimeout"),
    flag_opt("recursive", 'r', "recursive"),
    value_opt("referer", 0, "referer"),
    value_opt("reject", 'R', "reject"),
    flag_opt("relative", 'L', "relativeonly"),
    flag_opt("remove-listing", 0, "removelisting"),
    value_opt("report", 0, "report"),
    flag_opt("restrict-file-names", 0, "restrictfilenames"),
    flag_opt("retr-symlinks", 0, "retrsymlinks"),
    flag_opt("retry-connrefused", 0, "retryconnrefused"),
    value_opt("save-cookies", 0, "savecookies"),
    flag_opt("save-headers", 0, "saveheaders"),
    flag_opt("server-response", 'S', "serverresponse"),
    flag_opt("span-hosts", 'H', "spanhosts"),
    flag_opt("spider", 0, "spider"),
    flag_opt("strict-comments", 0, "strictcomments"),
    value_opt("timeout", 'T', "timeout"),
    flag_opt("timestamping", 'N', "timestamping"),
    value_opt("tries", 't', "tries"),
    flag_opt("trust-server-names", 0, "trustservernames"),
    value_opt("user", 0, "user"),
    value_opt("user-agent", 'U', "useragent"),
    flag_opt("verbose", 'v', "verbose"),
    flag_opt("verbose", 0, "verbose"),
    call_opt("version", 'V', print_version),
    value_opt("wait", 'w', "wait"),
    value_opt("waitretry", 0, "waitretry"),
};

constexpr int option_rows = static_cast<int>(sizeof option_table / sizeof option_table[0]);
// The value getopt returns carries a row index plus, for a negated name, NEGATED_OPTION, and
// scan_options takes the two apart with a mask. An index that reached the mark would be read as a
// negated option.
static_assert(option_rows < NEGATED_OPTION);

constexpr bool is_flag(const option_row& row)
{
  return row.kind == OPTK_FLAG;
}

// The result goes straight into getopt's has_arg field. Anything that is not a value kind falls
// back to an optional argument, so a new kind that takes none must say ARG_NONE in its row.
constexpr int getopt_mode(const option_row& row)
{
  if (row.arg_mode != ARG_BY_KIND)
    return row.arg_mode;
  return row.kind == OPTK_VALUE ? ARG_REQUIRED : ARG_OPTIONAL;
}

// The derived tables; the "no-" names live in one buffer built before any
// entry points into it.
struct getopt_tables {
  // Set at the end of build_option_tables and not cleared again. The built entries point into
  // negated_names, so that buffer must not change afterwards.
  bool built = false;
  std::string negated_names;
  std::vector<::option> long_options;  // ends with an all-zero entry
  std::string short_options;
  std::array<int, 256> letter_entry{};  // long entry of a short letter, or -1
};

getopt_tables tables;
// Set by -a and read when drav_main opens the log. It stands apart from the settings because -a
// and -o both store their file through the same logfile command.
bool append_log = false;

void print_usage_line()
{
  std::printf(_("Usage: %s [OPTION]... [URL]...\n"), invoked_name.c_str());
}

// The usage lines after a bad option; STATUS is what the program ends with.
int usage_failure(int status)
{
  print_usage_line();
  std::printf("\n");
  std::printf(_("Try `%s --help' for more options.\n"), invoked_name.c_str());
  return status;
}

// A value the settings refused has had its message; the program ends so.
stop_status refused(bool applied)
{
  // An empty stop_status means go on; a filled one is the exit status.
  return applied ? std::nullopt : stop_status(2);
}

// «--clobber», «--clobber=yes» and «--parent=on» are true; anything else false.
bool argument_truth(const char* arg)
{
  // A bare «--clobber» has no argument and counts as true.
  if (!arg)
    return true;
  // One letter is enough for "1" and "yes", but "on" needs both of its letters, in either case, to
  // be told from "off".
  return arg[0] == '1' || arg[0] == 'y' || arg[0] == 'Y' || ascii_istarts_with(arg, "on");
}

// The letters of -n, each switching one thing off.
struct no_letter_row {
  char letter;
  const char* command;
  const char* value;
};

// The value is what the command needs to switch the thing off: "0" for positive settings, but "1"
// for noclobber and noparent, which are negative already.
constexpr no_letter_row no_letters[] = {
    {'v', "verbose", "0"},   {'H', "addhostdir", "0"}, {'d', "dirstruct", "0"},
    {'c', "noclobber", "1"}, {'p', "noparent", "1"},
};

// Handles the text after -n, so «-nvH» arrives as "vH" and turns off verbose and then host
// directories. Letters take effect one at a time: in «-nvz» the v has been applied before z ends
// the run with status 1. An empty text changes nothing.
stop_status apply_no_letters(const char* letters)
{
  for (const char* p = letters; *p; ++p) {
    const no_letter_row* found = nullptr;
    for (const no_letter_row& row : no_letters)
      if (row.letter == *p)
        found = &row;
    if (!found) {
      std::printf(_("%s: illegal option -- `-n%c'\n"), invoked_name.c_str(), *p);
      return usage_failure(1);
    }
    if (!set_option_value(found->command, found->value, "no"))
      return 2;
  }
  return std::nullopt;
}

// Turns one parsed option into a settings command. Returns nothing to let the scan go on, or the
// exit status: 0 after help or version, 2 for a refused value, and whatever apply_no_letters
// returns for -n. ARG is null when the option came without an argument.
stop_status apply_option(const option_row& row, bool negated, const char* arg)
{
  switch (row.kind) {
    case OPTK_VALUE:
      return refused(set_option_value(row.command, arg ? arg : "", row.long_name));
    case OPTK_FLAG:
      // A written value wins over the default, so «--cache=off» passes "off". Otherwise the name
      // decides: "0" for the «no-» form, "1" for the plain one. The two cannot clash, since
      // negated names are registered as taking no argument.
      return refused(set_option_value(row.command, arg ? arg : negated ? "0" : "1", row.long_name));
    case OPTK_CALL:
      // Help and version are all that such a run does.
      row.call();
      // This stops the scan, so options that follow --help or --version are not looked at.
      return 0;
    case OPTK_APPEND_LOG:
      // The file name alone cannot tell appending from overwriting, so the wish is kept beside the
      // setting.
      append_log = true;
      return refused(set_option_value("logfile", arg ? arg : "", row.long_name));
    case OPTK_CLOBBER:
      // The setting is the opposite of the option, hence the swapped values: «--clobber» stores
      // "0" and «--clobber=no» stores "1".
      return refused(set_option_value("noclobber", argument_truth(arg) ? "0" : "1", row.long_name));
    case OPTK_PARENT:
      return refused(set_option_value("noparent", argument_truth(arg) ? "0" : "1", row.long_name));
    case OPTK_KEEP_LISTING:
      return refused(set_option_value("removelisting", "0", row.long_name));
    case OPTK_EXECUTE:
      return refused(run_execute_command(arg ? arg : ""));
    case OPTK_NO_LETTERS:
      return apply_no_letters(arg ? arg : "");
    // The argument was taken by getopt so that it is not mistaken for a URL; nothing is done with
    // it.
    case OPTK_IGNORED:
      break;
  }
  return std::nullopt;
}

// Secrets read from the command line are overwritten in the argument bytes
// themselves, since the process list shows those to every user of the
// machine: the option stays visible, its secret turns into asterisks.
void blank_span(char* text, std::optional<text_span> span)
{
  if (span)
    std::memset(text + span->first, '*', span->length);
}

// Must run after apply_option has read the argument, since ARG is the text inside argv and is
// changed in place. Just two kinds can carry a secret: a value option, judged by its command, and
// -e, whose argument holds a whole command.
void hide_option_secret(const option_row& row, char* arg)
{
  if (!arg)
    return;
  if (row.kind == OPTK_VALUE)
    blank_span(arg, option_secret_span(row.command, arg));
  else if (row.kind == OPTK_EXECUTE)
    blank_span(arg, execute_secret_span(arg));
}

// A URL operand may be written without its scheme («u:pw@host/f»).
void hide_operand_password(char* arg)
{
  std::string_view text = arg;
  // With a scheme present the span's offsets fit the argument as it stands.
  if (text.find("://") != std::string_view::npos) {
    blank_span(arg, url_password_span(text));
    return;
  }
  static constexpr std::string_view prefix = "http://";
  // The password is looked for in a copy with a scheme put in front, and the offset is then moved
  // back. For «u:pw@host/f» the span starts at 9 in the copy; less the 7 characters of the prefix
  // that is 2, so the argument becomes «u:**@host/f».
  std::optional<text_span> span = url_password_span(std::string(prefix) + arg);
  // The subtraction is unsigned: a span starting inside the prefix would wrap round to a huge
  // offset.
  if (span && span->first >= prefix.size()) {
    span->first -= prefix.size();
    blank_span(arg, span);
  }
}

// ---------------------------------------------------------------------------
// Help and version texts.

constexpr const char* help_lines[] = {
    N_("\n"),
    N_("Mandatory arguments to long options are mandatory for short options too.\n\n"),
    N_("Startup:\n"),
    N_("  -V,  --version           display the version of Drav and exit.\n"),
    N_("  -h,  --help              print this help.\n"),
    N_("  -b,  --background        go to background after startup.\n"),
    N_("  -e,  --execute=COMMAND   execute a `.dravrc'-style command.\n"),
    N_("\n"),
    N_("Logging and input file:\n"),
    N_("  -o,  --output-file=FILE    log messages to FILE.\n"),
    N_("  -a,  --append-output=FILE  append messages to FILE.\n"),
    N_("       --report=FILE         write a JSON line for each URL to FILE.\n"),
    N_("  -d,  --debug               print lots of debugging information.\n"),
    N_("  -q,  --quiet               quiet (no output).\n"),
    N_("  -v,  --verbose             be verbose (this is the default).\n"),
    N_("  -nv, --no-verbose          turn off verboseness, without being quiet.\n"),
    N_("  -i,  --input-file=FILE     download URLs found in FILE.\n"),
    N_("  -F,  --force-html          treat input file as HTML.\n"),
    N_("  -B,  --base=URL            prepends URL to relative links in -F -i file.\n"),
    N_("\n"),
    N_("Download:\n"),
    N_("  -t,  --tries=NUMBER            set number of retries to NUMBER (0 unlimits).\n"),
    N_("       --retry-connrefused       retry even if connection is refused.\n"),
    N_("  -O,  --output-document=FILE    write documents to FILE.\n"),
    // One entry on two lines, joined on purpose.
    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
    N_("  -nc, --no-clobber              skip downloads that would download to\n"
       "                                 existing files.\n"),
    N_("  -c,  --continue                resume getting a partially-downloaded file.\n"),
    N_("       --progress=TYPE           select progress gauge type: bar, bar:force,\n"
       "                                 dot, dot:default, dot:binary, dot:mega or\n"
       "                                 dot:giga.\n"),
    N_("       --dot-style=STYLE         dot gauge style: default, binary, mega, giga.\n"),
    N_("  -N,  --timestamping            don't re-retrieve files unless newer than\n"
       "                                 local.\n"),
    N_("  -S,  --server-response         print server response.\n"),
    N_("       --spider                  don't download anything.\n"),
    N_("  -T,  --timeout=SECONDS         set all timeout values to SECONDS.\n"),
    N_("       --dns-timeout=SECS        set the DNS lookup timeout to SECS.\n"),
    N_("       --connect-timeout=SECS    set the connect timeout to SECS.\n"),
    N_("       --read-timeout=SECS       set the read timeout to SECS.\n"),
    N_("  -w,  --wait=SECONDS            wait SECONDS between retrievals.\n"),
    N_("       --waitretry=SECONDS       wait 1..SECONDS between retries of a retrieval.\n"),
    N_("       --random-wait             wait from 0...2*WAIT secs between retrievals.\n"),
    N_("  -Y,  --proxy                   explicitly turn on proxy.\n"),
    N_("       --no-proxy                explicitly turn off proxy.\n"),
    N_("  -Q,  --quota=NUMBER            set retrieval quota to NUMBER bytes (suffix\n"
       "                                 k, m, g or t for KiB, MiB, GiB, TiB).\n"),
    N_("       --bind-address=ADDRESS    bind to ADDRESS (hostname or IP) on local host.\n"),
    N_("  -4,  --inet4-only              connect only to IPv4 addresses.\n"),
    N_("  -6,  --inet6-only              connect only to IPv6 addresses.\n"),
    N_("       --prefer-family=FAMILY    connect first to addresses of FAMILY,\n"
       "                                 one of IPv6, IPv4, or none.\n"),
    N_("       --limit-rate=RATE         limit download rate to RATE bytes per second\n"
       "                                 (suffix k, m, g or t as for --quota).\n"),
    N_("       --no-dns-cache            disable caching DNS lookups.\n"),
    N_("  -j,  --jobs=NUMBER             retrieve up to NUMBER URLs at once.\n"),
    N_("       --max-connections-per-host=N  open at most N connections to one host\n"
       "                                 (default: as many as jobs).\n"),
    N_("       --restrict-file-names=OS  restrict chars in file names to ones OS allows.\n"),
    N_("       --ignore-case             ignore case when matching files/directories.\n"),
    N_("       --user=USER               set both ftp and http user to USER.\n"),
    N_("       --password=PASS           set both ftp and http password to PASS.\n"),
    N_("\n"),
    N_("Directories:\n"),
    N_("  -nd, --no-directories           don't create directories.\n"),
    N_("  -x,  --force-directories        force creation of directories.\n"),
    N_("  -nH, --no-host-directories      don't create host directories.\n"),
    N_("       --protocol-directories     use protocol name in directories.\n"),
    N_("  -P,  --directory-prefix=PREFIX  save files to PREFIX/...\n"),
    N_("       --cut-dirs=NUMBER          ignore NUMBER remote directory components.\n"),
    N_("\n"),
    N_("HTTP options:\n"),
    N_("       --http-user=USER        set http user to USER.\n"),
    N_("       --http-password=PASS    set http password to PASS.\n"),
    N_("       --auth-all-hosts        send credentials to other hosts than the URL's.\n"),
    N_("       --no-cache              disallow server-cached data.\n"),
    N_("  -E,  --html-extension        save HTML documents with `.html' extension.\n"),
    N_("       --ignore-length         ignore `Content-Length' header field.\n"),
    N_("       --header=STRING         insert STRING among the headers.\n"),
    N_("       --max-redirect=NUMBER   maximum redirections allowed per page.\n"),
    N_("       --trust-server-names    name files after the last URL of a redirection.\n"),
    N_("       --proxy-user=USER       set USER as proxy username.\n"),
    N_("       --proxy-password=PASS   set PASS as proxy password.\n"),
    N_("       --referer=URL           include `Referer: URL' header in HTTP request.\n"),
    N_("       --save-headers          save the HTTP headers to file.\n"),
    N_("  -U,  --user-agent=AGENT      identify as AGENT instead of Drav/VERSION.\n"),
    N_("       --no-http-keep-alive    disable HTTP keep-alive (persistent connections).\n"),
    N_("       --http1.0               send requests in the HTTP/1.0 form.\n"),
    N_("       --compression=TYPE      ask for compressed bodies: auto, gzip or none.\n"),
    N_("       --no-cookies            don't use cookies.\n"),
    N_("       --load-cookies=FILE     load cookies from FILE before session.\n"),
    N_("       --save-cookies=FILE     save cookies to FILE after session.\n"),
    N_("       --keep-session-cookies  load and save session (non-permanent) cookies.\n"),
    N_("       --post-data=STRING      use the POST method; send STRING as the data.\n"),
    N_("       --post-file=FILE        use the POST method; send contents of FILE.\n"),
    N_("       --content-disposition   name files as Content-Disposition says (default).\n"),
    N_("       --no-content-disposition  don't honor Content-Disposition header.\n"),
    N_("\n"),
    N_("HTTPS (SSL/TLS) options:\n"),
    N_("       --no-check-certificate  do not verify the server's certificate.\n"),
    N_("       --ca-certificate=FILE   also trust the authorities certified in FILE.\n"),
    N_("       --ca-directory=DIR      also trust the authorities certified in DIR.\n"),
    N_("       --certificate=FILE      present the client certificate in FILE.\n"),
    N_("       --private-key=FILE      sign with the client's private key in FILE.\n"),
    N_("\n"),
    N_("FTP options:\n"),
    N_("       --ftp-user=USER         set ftp user to USER.\n"),
    N_("       --ftp-password=PASS     set ftp password to PASS.\n"),
    N_("       --no-remove-listing     don't remove `.listing' files.\n"),
    N_("       --no-glob               turn off FTP file name globbing.\n"),
    N_("       --no-htmlify            keep the raw `.listing' instead of an HTML index.\n"),
    N_("       --no-passive-ftp        disable the \"passive\" transfer mode.\n"),
    N_("       --retr-symlinks         when recursing, get linked-to files (not dir).\n"),
    N_("       --preserve-permissions  preserve remote file permissions.\n"),
    N_("\n"),
    N_("Recursive download:\n"),
    N_("  -r,  --recursive          specify recursive download.\n"),
    N_("  -l,  --level=NUMBER       maximum recursion depth (inf or 0 for infinite).\n"),
    N_("       --delete-after       delete files locally after downloading them.\n"),
    N_("  -k,  --convert-links      make links in downloaded HTML point to local files.\n"),
    N_("  -K,  --backup-converted   before converting file X, back up as X.orig.\n"),
    N_("       --backups=NUMBER     keep NUMBER numbered backups of a replaced file.\n"),
    N_("  -m,  --mirror             shortcut for -N -r -l inf --no-remove-listing.\n"),
    N_("  -p,  --page-requisites    get all images, etc. needed to display HTML page.\n"),
    N_("       --strict-comments    turn on strict (SGML) handling of HTML comments.\n"),
    N_("\n"),
    N_("Recursive accept/reject:\n"),
    N_("  -A,  --accept=LIST               comma-separated list of accepted extensions.\n"),
    N_("  -R,  --reject=LIST               comma-separated list of rejected extensions.\n"),
    N_("  -D,  --domains=LIST              comma-separated list of accepted domains.\n"),
    N_("       --exclude-domains=LIST      comma-separated list of rejected domains.\n"),
    N_("       --follow-ftp                follow FTP links from HTML documents.\n"),
    N_("       --follow-tags=LIST          comma-separated list of followed HTML tags.\n"),
    N_("       --ignore-tags=LIST          comma-separated list of ignored HTML tags.\n"),
    N_("  -H,  --span-hosts                go to foreign hosts when recursive.\n"),
    N_("  -L,  --relative                  follow relative links only.\n"),
    N_("  -I,  --include-directories=LIST  list of allowed directories.\n"),
    N_("  -X,  --exclude-directories=LIST  list of excluded directories.\n"),
    N_("  -np, --no-parent                 don't ascend to the parent directory.\n"),
};

// ---------------------------------------------------------------------------
// Start-up checks.

void post_process_settings()
{
  // The user's 0 means no limit, which is -1 from here on. This has to come before the next step,
  // which uses 0 in its other sense, no depth at all.
  if (opt.reclevel == 0)
    opt.reclevel = -1;
  // Page requisites without recursion still go through the crawler, at depth 0. Directories are
  // switched on for them unless the user turned them off.
  if (opt.pagerequisites && !opt.recursive) {
    opt.reclevel = 0;
    if (!opt.dirstruct_off)
      opt.dirstruct = true;
  }
  // A value of -1 means that nothing chose a verbosity. Quiet then decides, so -q alone gives 0
  // and does not clash with a default of 1 in conflicting_settings.
  if (opt.verbose == -1)
    opt.verbose = opt.quiet ? 0 : 1;
}

// The first conflicting pair of settings, or null.
const char* conflicting_settings(int url_count)
{
  // Relies on post_process_settings having run: verbose is 1 next to quiet just when verbosity was
  // asked for outright.
  if (opt.verbose == 1 && opt.quiet)
    return _("Can't be verbose and quiet at the same time.\n");
  if (opt.timestamping && opt.noclobber)
    return _("Can't timestamp and not clobber old files at the same time.\n");
  if (opt.outputdocument && (opt.pagerequisites || opt.recursive || opt.timestamping))
    return _("Cannot specify -r, -p or -N if -O is given.\n");
  // The count covers the URLs on the command line, not those of an input file.
  if (opt.outputdocument && opt.convertlinks && url_count > 1)
    return _("Cannot specify both -k and -O if multiple URLs are given.\n");
  return nullptr;
}

#if defined(__linux__)
constexpr const char* os_type = "linux-gnu";
#else
constexpr const char* os_type = "unix";
#endif

// Opens the -O target before any retrieval, so a path that cannot be written ends the run at once.
// Without -O it succeeds and opens nothing. drav_main closes the stream at the end unless it is
// stdout.
bool open_output_document(run_shared& run)
{
  if (!opt.outputdocument)
    return true;
  const std::string& name = *opt.outputdocument;
  if (name == "-") {
    run.document = stdout;
    return true;
  }
  // With -c the bytes already there are kept and new ones go after them; otherwise the file is
  // emptied now, even if no retrieval succeeds later.
  run.document = std::fopen(name.c_str(), opt.continue_ ? "ab" : "wb");
  if (!run.document) {
    std::perror(name.c_str());
    return false;
  }
  // The open stream is asked rather than the name, so the answer is about what will be written to.
  // A device or a named pipe leaves document_is_file unset, and so does «-O -», which returned
  // earlier.
  struct stat st {};
  if (fstat(fileno(run.document), &st) == 0 && S_ISREG(st.st_mode))
    run.document_is_file = true;
  return true;
}

void install_signal_handlers()
{
  // SIGHUP is set to ignored first because that call also tells the old state. If it was ignored
  // already, as under nohup, it stays so; otherwise the handler goes in.
  if (std::signal(SIGHUP, SIG_IGN) != SIG_IGN)
    std::signal(SIGHUP, redirect_signal_handler);
  std::signal(SIGUSR1, redirect_signal_handler);
  // A write to a connection the peer has closed then fails with EPIPE, which the writer can
  // handle, instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGWINCH, gauge_note_resize);
}

// ---------------------------------------------------------------------------
// Retrieval of the run's URLs.

int retrieve_start_url(run_context& run, const std::string& url,
                       std::optional<std::string>& local_file, retrieval_report* report)
{
  // The crawls below do not fill in a file name. Leaving it empty makes the caller's
  // delete_after_download do nothing for them.
  local_file.reset();
  const bool is_ftp = scheme_from_text(url) == SCH_FTP;
  // Decides between a crawl over links and a single fetch. A direct FTP URL goes to fetch_url even
  // with -r, which passes the recursion flag along; FTP through a proxy is crawled like HTTP. The
  // proxy is asked about for FTP URLs alone.
  if ((opt.recursive || opt.pagerequisites) && (!is_ftp || url_uses_proxy(opt, url.c_str()))) {
    if (!is_ftp)
      return recursive_retrieve(run, url.c_str(), report);
    // Through a proxy the tree comes as pages whose links are FTP URLs: the
    // crawl follows them under settings of its own.
    options follow_ftp = run.set;
    follow_ftp.followftp = true;
    // A second job over the same shared part: it has its own settings but works in the same run.
    // The changed settings are a local copy, so FTP links are followed for this URL's crawl and
    // the caller's job is left as it was.
    run_context crawl_job(run.shared_part, follow_ftp);
    return recursive_retrieve(crawl_job, url.c_str(), report);
  }
  const int status =
      fetch_url(run, url.c_str(), &local_file, nullptr, nullptr, nullptr, opt.recursive, report);
  // Noted here for each URL because drav_main keeps just the last status of its loop; an earlier
  // failure would otherwise be lost from the exit status.
  run.outcome.note(status);
  return status;
}

int retrieve_input_file(run_context& run, const char* file, int& count, retrieval_report* report)
{
  return retrieve_url_file(run, file, opt.forcehtml, &count, report);
}

std::string expand_shorthand(const char* arg)
{
  std::optional<std::string> full = url_expand_shorthand(arg);
  // An argument that is no shorthand is passed on as written.
  return full ? *full : std::string(arg);
}

// Does nothing without --delete-after, without a file name, or when the file is not there. A
// failed removal is logged and leaves the exit status alone.
void delete_after_download(const std::optional<std::string>& local_file)
{
  if (!opt.deleteafter || !local_file || !path_exists(local_file->c_str()))
    return;
  debug_printf("Removing file due to --delete-after in main():\n");
  log_printf(LOGL_VERBOSE, _("Removing %s.\n"), escape_unprintable(local_file->c_str()).c_str());
  if (unlink(local_file->c_str()) != 0)
    log_printf(LOGL_NORMAL, "unlink: %s\n", std::strerror(errno));
}

// A summary needs at least one byte downloaded and a run that could cover several files: a crawl,
// page requisites, more than one URL, or an input file. A lone plain URL gets none.
bool summary_wanted(const run_context& run, int url_count)
{
  const options& set = run.set;
  return run.totals.bytes != 0 &&
         (set.recursive || set.pagerequisites || url_count > 1 || set.input.has_value());
}

// Detaching into the background: the child goes on with the name of the log
// file to use; the parent (or a failed fork) is to end with a status.
struct detached {
  // Empty in the child, which goes on; filled in the parent and after a failed fork.
  stop_status stop;
  std::optional<std::string> log_name;
};

// Without a `logfile` setting it first creates "drav-log" (or a free
// variant) for the log. A failed fork is status 1, the parent's end 0.
detached go_background()
{
  std::optional<std::string> log_name = opt.logfile;
  bool name_chosen = false;
  if (!log_name || log_name->empty()) {
    std::string name;
    // The file is created before the fork so that the name is taken and the parent can print it.
    // It is closed again here, and the child opens it by name along with the rest of the log
    // set-up.
    std::FILE* f = create_unique_file("drav-log", false, &name);
    if (f) {
      std::fclose(f);
      log_name = name;
      name_chosen = true;
    }
  }
  // Text still in the stdio buffers would be copied by the fork and could come out twice, once
  // from each process.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    return {1, std::nullopt};
  }
  if (pid > 0) {
    std::printf(_("Continuing in background, pid %d.\n"), static_cast<int>(pid));
    if (name_chosen)
      std::printf(_("Output will be written to `%s'.\n"), log_name->c_str());
    // The message is pushed out here, before the parent leaves through drav_main's return.
    std::fflush(stdout);
    return {0, std::nullopt};
  }
  ::setsid();
  // The child keeps no tie to the terminal it was started from. Without a
  // /dev/null the streams end up closed, which is as quiet.
  std::FILE* detached[] = {std::freopen("/dev/null", "r", stdin),
                           std::freopen("/dev/null", "w", stdout),
                           std::freopen("/dev/null", "w", stderr)};
  // The results are collected only so that they count as used; a failed reopening needs no
  // handling.
  static_cast<void>(detached);
  return {std::nullopt, log_name};
}

}  // namespace

void print_summary(const run_context& run, int url_count)
{
  if (!summary_wanted(run, url_count))
    return;
  const run_totals& t = run.totals;
  double seconds = t.seconds;
  if (run.set.jobs > 1) {
    // Bodies downloaded side by side: the run took at most its own time.
    std::chrono::duration<double> elapsed =
        std::chrono::steady_clock::now() - run.shared_part.started;
    // If four bodies of 10 seconds each add up to 40 while the run has lasted 12, the summary
    // shows 12 and the rate is worked out from that.
    seconds = std::min(seconds, elapsed.count());
  }
  // Taken once, so that the size and the rate in the line come from the same number.
  const std::int64_t bytes = t.bytes;
  std::string duration = summary_duration(seconds);
  log_printf(LOGL_NORMAL, _("FINISHED --%s--\nDownloaded: %d files, %s in %s (%s)\n"),
             clock_text(std::time(nullptr)).c_str(), t.files.load(), human_size(bytes).c_str(),
             duration.c_str(), rate_text(bytes, seconds).c_str());
  if (quota_exceeded(run))
    log_printf(LOGL_NORMAL, _("Download quota of %s EXCEEDED!\n"),
               human_size(run.set.quota).c_str());
}

std::string summary_duration(double seconds)
{
  // Rounds to whole seconds before splitting, so the parts carry over properly: 59.6 becomes 60
  // and prints as "1m 0s". A value of 93784 gives "1d 2h 3m 4s". Once a larger unit is shown, the
  // smaller ones are printed even when zero.
  long total = static_cast<long>(seconds + 0.5);
  long d = total / 86400;
  long h = total / 3600 % 24;
  long m = total / 60 % 60;
  long s = total % 60;
  if (d)
    return text_printf("%ldd %ldh %ldm %lds", d, h, m, s);
  if (h)
    return text_printf("%ldh %ldm %lds", h, m, s);
  if (m)
    return text_printf("%ldm %lds", m, s);
  // Under a minute the unrounded value is used, which keeps the fraction of a short download.
  return short_decimal(seconds) + "s";
}

// Derives getopt's tables from option_table in two passes: first the text of the negated names,
// then the entries. Later calls return at once, so each user of the tables can call it without
// caring who came first.
void build_option_tables()
{
  if (tables.built)
    return;
  // All the names must be in the buffer before an entry points into it, because a growing string
  // may move its text. Each name ends with its own zero byte, so the one buffer serves as a row of
  // C strings.
  for (const option_row& row : option_table)
    if (row.long_name && is_flag(row)) {
      tables.negated_names += "no-";
      tables.negated_names += row.long_name;
      tables.negated_names += '\0';
    }
  tables.letter_entry.fill(-1);
  const char* negated = tables.negated_names.c_str();
  // Walks the rows in the same order as the pass above. That is what keeps the pointer to the next
  // negated name in step with the flag rows, so both passes must pick the same rows.
  for (int i = 0; i < option_rows; ++i) {
    const option_row& row = option_table[i];
    if (!row.long_name)
      continue;
    if (row.short_letter) {
      unsigned char letter = static_cast<unsigned char>(row.short_letter);
      // Stores the position the entry is about to get, so it has to come before the push below.
      // Positions run ahead of row indexes because of the negated entries: 'b' belongs to row 3
      // but to entry 4. The first row with a letter keeps it.
      if (tables.letter_entry[letter] < 0)
        tables.letter_entry[letter] = static_cast<int>(tables.long_options.size());
      tables.short_options += row.short_letter;
      // The colon tells getopt that the letter takes an argument. Flags get none although their
      // long form may have a value: with an optional argument, «-rk» would read k as the value of
      // r.
      if (row.kind == OPTK_VALUE || (!is_flag(row) && row.arg_mode == ARG_REQUIRED))
        tables.short_options += ':';
    }
    // With a null flag pointer getopt_long returns the last field, here the row index, as its
    // result.
    tables.long_options.push_back({row.long_name, getopt_mode(row), nullptr, i});
    if (is_flag(row)) {
      // The twin takes no argument, so getopt refuses «--no-cache=x». For "cache", row 10, the
      // returned value is 10 plus NEGATED_OPTION.
      tables.long_options.push_back({negated, no_argument, nullptr, i + NEGATED_OPTION});
      negated += std::strlen(negated) + 1;
    }
  }
  tables.long_options.push_back({nullptr, 0, nullptr, 0});
  tables.built = true;
}

// Applies the options in the order getopt finds them, so a later one acts on settings an earlier
// one has made. On success optind is left at the first operand, which drav_main relies on.
stop_status scan_options(int argc, char** argv)
{
  build_option_tables();
  // Zero makes glibc start afresh, so a second scan in one process works.
  optind = 0;
  for (;;) {
    // Reset for each option, because getopt_long leaves it alone for a short one. It is the only
    // way to tell the two apart: a row index returned for a long option may equal the code of some
    // letter.
    int long_index = -1;
    int c = getopt_long(argc, argv, tables.short_options.c_str(), tables.long_options.data(),
                        &long_index);
    if (c == -1)
      break;
    // getopt sets the index only for a long option it accepted; otherwise
    // '?' is its report of a bad option (a row index can be '?' too).
    if (c == '?' && long_index == -1)
      return usage_failure(2);
    int entry = c;
    if (long_index == -1) {
      // A short letter is brought to the same form as a long option by taking the value of its
      // long entry. For 'b' this reads entry 4, whose value is row 3.
      int e = tables.letter_entry[static_cast<unsigned char>(c)];
      if (e < 0)
        return usage_failure(2);
      entry = tables.long_options[static_cast<std::size_t>(e)].val;
    }
    // The mark is tested and then stripped, which leaves the plain row index for option_table.
    bool negated = (entry & NEGATED_OPTION) != 0;
    int row = entry & ~NEGATED_OPTION;
    stop_status stop = apply_option(option_table[row], negated, optarg);
    // Blanked even when the value was refused: the process list shows it
    // for as long as the program runs, and its message is out already.
    hide_option_secret(option_table[row], optarg);
    if (stop)
      return stop;
  }
  return std::nullopt;
}

// The pointer goes into the shared tables and stays valid, since they are not rebuilt.
const char* short_option_string()
{
  build_option_tables();
  return tables.short_options.c_str();
}

int long_option_count()
{
  build_option_tables();
  // Leaves out the closing all-zero entry. The «no-» names are counted here, unlike in
  // option_row_count.
  return static_cast<int>(tables.long_options.size()) - 1;
}

int option_row_count()
{
  return option_rows;
}

const char* option_long_name(int row)
{
  // Null for an index outside the table, so a caller can probe without knowing the size.
  return row >= 0 && row < option_rows ? option_table[row].long_name : nullptr;
}

option_shape option_row_shape(int row)
{
  if (row < 0 || row >= option_rows)
    return {0, false, false};
  const option_row& r = option_table[row];
  return {r.short_letter, getopt_mode(r) == ARG_REQUIRED, is_flag(r)};
}

bool log_append_requested()
{
  return append_log;
}

// The lines were merely marked for translation in the table; they are translated here, at run
// time, after drav_main has set the locale. They are printed with fputs, so a percent sign in a
// translation has no effect.
void print_help()
{
  std::printf(_("Drav %s, a non-interactive network retriever.\n"), DRAV_VERSION);
  print_usage_line();
  for (const char* line : help_lines)
    std::fputs(_(line), stdout);
}

void print_version()
{
  std::printf("Drav %s\n\n", DRAV_VERSION);
  std::fputs(_("Copyright (C) 2026 the Drav developers.\n"
               "This program is distributed in the hope that it will be useful,\n"
               "but WITHOUT ANY WARRANTY; without even the implied warranty of\n"
               "MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.\n"),
             stdout);
}

// Serves SIGHUP and SIGUSR1: it passes the news to the log and the gauge and lets the program go
// on. The last name is a fallback for a signal it is not installed for.
void redirect_signal_handler(int sig)
{
  const char* name = sig == SIGHUP ? "SIGHUP" : sig == SIGUSR1 ? "SIGUSR1" : "WTF?!";
  log_note_signal(name);
  gauge_note_redirect();
  // Where signal() has the System V meaning, delivery resets the handler to the default, and a
  // second signal would end the program without this.
  std::signal(sig, redirect_signal_handler);
}

int drav_main(int argc, char** argv)
{
  // Comes before the first message, so that even errors from the start-up are translated.
  std::setlocale(LC_ALL, "");
  bindtextdomain("drav", DRAV_LOCALEDIR);
  textdomain("drav");
  if (argc > 0 && argv[0]) {
    // Keeps the last part of the path for messages: «/usr/bin/drav» becomes «drav». Without a
    // program name the value is left as it was.
    const char* slash = std::strrchr(argv[0], '/');
    invoked_name = slash ? slash + 1 : argv[0];
  }

  if (stop_status stop = startup_init())
    return *stop;
  build_option_tables();
  if (stop_status stop = scan_options(argc, argv))
    return *stop;
  // The scan left optind at the first operand, so what remains are the URLs.
  int url_count = argc - optind;
  std::vector<std::string> urls;
  urls.reserve(static_cast<std::size_t>(url_count));
  for (int i = optind; i < argc; ++i) {
    // The URL is copied into the list before the argument's password is blanked on the next line.
    // In the other order the retrieval would log in with asterisks.
    urls.push_back(expand_shorthand(argv[i]));
    hide_operand_password(argv[i]);
  }

  // Must come before the conflict check, which expects an undecided verbosity to be settled.
  post_process_settings();
  if (const char* conflict = conflicting_settings(url_count)) {
    std::fputs(conflict, stdout);
    print_usage_line();
    return 1;
  }
  // An input file can supply all the URLs, so their absence is an error just when -i is missing
  // too.
  if (url_count == 0 && !opt.input) {
    std::printf(_("%s: missing URL\n"), invoked_name.c_str());
    print_usage_line();
    std::printf("\n");
    std::printf(_("Try `%s --help' for more options.\n"), invoked_name.c_str());
    return 1;
  }
  std::optional<std::string> log_name = opt.logfile;
  // The fork comes before the shared state, the log and the signal watch are set up. A child has
  // only the thread that forked, so a watch started earlier would not be running in it.
  if (opt.background) {
    detached d = go_background();
    if (d.stop)
      return *d.stop;
    // The child takes the name go_background settled on, which may be a newly created file rather
    // than the setting.
    log_name = std::move(d.log_name);
  }

  run_shared shared(opt);
  // Until the entry's own job exists, its start-up lines go through a job
  // log of their own.
  job_log entry_log(shared.log);
  log_scope entry_logging(entry_log);
  shared.log.set_levels({opt.verbose > 0, opt.quiet, opt.debug});
  shared.log.set_jobs(opt.jobs);
  // With one job every line is out as soon as it is made; with several the
  // held ones must be written before a signal ends the run.
  std::optional<interrupt_watch> interrupts;
  // Made before the log is opened and before any job thread exists, since threads take their
  // blocked signals from the one that creates them. Being declared after the shared state, it is
  // also destroyed first, while the log it refers to is still there.
  if (opt.jobs > 1)
    interrupts.emplace(shared.log);
  if (!shared.log.open(log_name ? log_name->c_str() : nullptr, append_log)) {
    std::fflush(stdout);
    return 1;
  }
  if (opt.verbose > 0)
    gauge_select(shared.log, opt.progress ? opt.progress->c_str() : nullptr, opt);
  if (opt.debug)
    debug_printf("DEBUG output created by Drav %s on %s.\n\n", DRAV_VERSION, os_type);
  // The earlier returns, like this one, unwind the locals; retrieval has not begun, so nothing has
  // to be saved.
  if (!open_output_document(shared))
    return 1;
  // With one job the cache keeps one connection and counts nothing, as it
  // always did.
  if (opt.jobs > 1)
    shared.net.kept.set_limits(opt.jobs, opt.maxconnectionsperhost > 0 ? opt.maxconnectionsperhost
                                                                       : opt.jobs);
  run_context run(shared);
  // The entry's thread runs the one job (or hands the list to the workers):
  // the job's log is the thread's current.
  log_scope logging(run.log);
  retrieval_report report;
  if (opt.report && !report.open(opt.report->c_str())) {
    // Read at once, before the calls that build the message can change it.
    int saved = errno;
    std::fprintf(stderr, "%s: %s: %s\n", invoked_name.c_str(), opt.report->c_str(),
                 std::strerror(saved));
    return 1;
  }
  // A null pointer stands for no report, which is how the retrieval functions are told to write no
  // records.
  retrieval_report* reporting = report.is_open() ? &report : nullptr;
  // Comes after the log is open and the gauge is chosen, since the handlers call into both.
  install_signal_handlers();

  int status = RR_OK;
  // Every URL named on the command line is noted before the first retrieval starts, so the notes
  // do not depend on the order in which jobs finish.
  for (const std::string& url : urls)
    robots_note_named(run, url);
  // Just a plain list is spread over the jobs here. With -r or -p the start URLs are taken one
  // after another below, each crawl ending before the next begins.
  if (opt.jobs > 1 && !opt.recursive && !opt.pagerequisites) {
    status = retrieve_listed_urls(
        shared, static_cast<int>(urls.size()),
        [&](run_context& job, int index) {
          // Belongs to this one call, so jobs running side by side do not share it. The URL list
          // is shared by reference and is not changed while they run.
          std::optional<std::string> local_file;
          int result = retrieve_start_url(job, urls[index], local_file, reporting);
          delete_after_download(local_file);
          return static_cast<retr_result>(result);
        },
        nullptr, [&](int index) { return names_of_listed_url(opt, urls[index]); });
  } else {
    for (const std::string& url : urls) {
      std::optional<std::string> local_file;
      // Overwritten by each URL, so the variable ends up with the last result. Earlier failures
      // are kept in the run's outcome.
      status = retrieve_start_url(run, url, local_file, reporting);
      delete_after_download(local_file);
    }
  }
  // The file is read after the command line's URLs are done, and its result replaces theirs in the
  // status. Those results are not lost, having been noted one by one.
  if (opt.input) {
    int count = 0;
    status = retrieve_input_file(run, opt.input->c_str(), count, reporting);
    if (count == 0)
      log_printf(LOGL_NORMAL, _("No URLs found in %s.\n"),
                 escape_unprintable(opt.input->c_str()).c_str());
  }

  // A kept connection is closed here rather than left to the exit, so that a
  // TLS peer gets its closing alert and the layer's state is released.
  run.net.kept.clear();
  // Waits until the URLs and the input file are both finished, as either may still need the files.
  robots_remove_files(run);
  if (opt.recursive && opt.spider)
    run.spider.write(run.outcome);
  print_summary(run, url_count);
  if (opt.savecookies)
    run.cookies.finish(run.set);
  // Conversion waits for the last download, when it is known which pages were saved and can be
  // linked to locally. After --delete-after there would be no files left to rewrite.
  if (opt.convertlinks && !opt.deleteafter)
    convert_saved_pages(run);
  // Comes after the last step that may log; the summary and the conversion above still need the
  // log open.
  shared.log.shutdown();
  // stdout belongs to the process and is not closed here.
  if (shared.document && shared.document != stdout)
    std::fclose(shared.document);
  // A crawl or list whose own result came back fine may still hold failed
  // files; those are noted as they happen.
  run.outcome.note(status);
  return run.outcome.status;
}

}  // namespace drav
