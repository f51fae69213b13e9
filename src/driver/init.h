// Settings commands, startup files and the defaults of the settings record
// (settings/settings.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "settings/settings.h"
#include "url/url.h"

namespace drav {

// Resets `opt` to the defaults (including `noproxy` from "no_proxy").
void load_defaults();

// ---------------------------------------------------------------------------
// Settings commands and startup files. A settings command is a name and a
// text value, looked up in the sorted table of commands and applied by the
// value parser of its row. Parsers print their own message on standard error
// ("INVOKED: NAME: ...") and return false on failure.

enum setting_line_result : int {
  LINE_OK = 0,       // name, value and row index handed back
  LINE_EMPTY = 1,    // blank line or comment
  LINE_SYNTAX = 2,   // no "=" after the name
  LINE_UNKNOWN = 3,  // name and value handed back, no such command
};

// The settings the start-up fills in: the command line, the startup files
// and the environment write it, and nothing below the entry sees it except
// as the const reference the entry passes down.
extern options opt;

// Path of the system startup file; a build setting, and tests point it into
// their own directories.
extern std::string system_startup_file;

// On only while a startup file is read: path values starting with "~/" then
// get the home directory.
extern bool tilde_expansion_on;

// Number of rows of the command table, and the row of a canonical command
// name (compared without regard to case), or -1.
int command_count();
int find_command(std::string_view name);
const char* command_name(int index);

// Splits one startup-file line. NAME is the name as written (dashes and
// underscores kept), VALUE the trimmed rest after "=". INDEX is set only
// with LINE_OK.
[[nodiscard]] setting_line_result parse_setting_line(std::string_view line, std::string& name,
                                                     std::string& value, int& index);

// Applies row INDEX with VALUE; NAME_AS_WRITTEN is used in the messages.
// Returns the parser's success. An index outside the table is a bug.
bool apply_setting(int index, std::string_view name_as_written, std::string_view value);

// Reads one startup file; true when every line was good, also when the file
// cannot be opened (that is only reported).
bool run_startup_file(const std::string& path);

// What a start-up step leaves the entry: none to go on, or the status the
// program is to end with, its messages written. Only the entry ends it.
using stop_status = std::optional<int>;

// The user startup file into PATH: "DRAVRC", else "~/.dravrc" when it
// exists, else none. False (reported) when DRAVRC names a missing file,
// which ends the program with status 1.
[[nodiscard]] bool user_startup_file(std::optional<std::string>& path);

// Defaults, then the system and user startup files; status 2 after all
// lines of both were read when any had errors, 1 for a missing DRAVRC.
[[nodiscard]] stop_status startup_init();

// Applies canonical command COMMAND for the option "--LONG_NAME"; false
// (reported) when the value is refused, which ends the program with status 2.
[[nodiscard]] bool set_option_value(std::string_view command, std::string_view value,
                                    std::string_view long_name);

// Where the secret in the value of an option lies, so that the entry can
// overwrite it in its own arguments, which the process list shows to every
// user: all of a password, the credentials after the colon of an
// Authorization header, the password of any URL's user-info. COMMAND is a
// canonical command; none when the value holds no secret.
std::optional<text_span> option_secret_span(std::string_view command, std::string_view value);
// The same for an --execute argument TEXT («httppassword = x»), as an offset
// into TEXT.
std::optional<text_span> execute_secret_span(std::string_view text);

// Applies one --execute argument as a startup-file line (without tilde
// expansion); false (reported) on any refusal, status 2 for the program.
[[nodiscard]] bool run_execute_command(std::string_view text);

}  // namespace drav
