// Program entry and main flow, and the command-line options.
#pragma once

#include <string>

#include "driver/init.h"
#include "settings/settings.h"

namespace drav {

struct run_context;

// Runs one invocation and returns its exit status (0, 1 or 2).
int drav_main(int argc, char** argv);

// ---------------------------------------------------------------------------
// Command-line options: each option is a front end to a settings command.

enum option_kind : int {
  OPTK_VALUE,         // the command with the option's argument
  OPTK_FLAG,          // the command with "1", "0" for --no-..., or the argument
  OPTK_CALL,          // help or version
  OPTK_APPEND_LOG,    // logfile, appending
  OPTK_CLOBBER,       // noclobber, inverted
  OPTK_KEEP_LISTING,  // removelisting off
  OPTK_EXECUTE,       // one settings command line
  OPTK_NO_LETTERS,    // the -n letter group
  OPTK_PARENT,        // noparent, inverted
  OPTK_IGNORED,       // accepted and dropped (--egd-file, --random-file)
};

enum option_arg_mode : int {
  ARG_BY_KIND = -1,  // value: required; flag: optional
  ARG_NONE = 0,
  ARG_REQUIRED = 1,
  ARG_OPTIONAL = 2,
};

inline constexpr int NEGATED_OPTION = 1024;

// Builds the getopt tables from the option table; idempotent.
void build_option_tables();

// Applies every option of ARGV in order; leaves `optind` at the first
// argument that is not an option (getopt permutes them to the end). Stops at
// the first option that ends the run and gives its status: a bad option (2,
// or 1 for a bad -n letter), a refused value (2), --help and --version (0).
[[nodiscard]] stop_status scan_options(int argc, char** argv);

// The derived tables, for tests: the short-option string and the number of
// long entries.
const char* short_option_string();
int long_option_count();
// Long names of the option table, in table order (duplicates included).
int option_row_count();
const char* option_long_name(int row);
// What the shell completions need of a row: its letter (0: none), whether it
// must have an argument, and whether a --no- form exists.
struct option_shape {
  char short_letter;
  bool needs_argument;
  bool negatable;
};
option_shape option_row_shape(int row);

// Whether --append-output asked for the log to be appended to.
bool log_append_requested();

// The help and version texts on standard output.
void print_help();
void print_version();

// The duration in the FINISHED summary: «1d 2h 3m 4s», «2h 0m 5s», «3m 4s»,
// or «12.3s» with the unrounded seconds below a minute.
std::string summary_duration(double seconds);

// The FINISHED lines after a run of URL_COUNT command-line URLs (when the run
// downloaded anything and was more than one download), and the quota notice
// that only makes sense beside them.
void print_summary(const run_context& run, int url_count);

// SIGHUP/SIGUSR1: asks the log (and the gauge) to move into a file later.
void redirect_signal_handler(int sig);

}  // namespace drav
