// The zsh and fish completion scripts of doc/, written from the option table
// and the help text. The checked-in scripts must equal what these return; a
// drift test compares them and rewrites them when asked to.
#pragma once

#include <string>

namespace drav::test {

// HELP is the --help text; it lends each option its description and the
// name of its argument (FILE, DIR... pick the shell's completer).
std::string zsh_completion(const std::string& help);
std::string fish_completion(const std::string& help);

}  // namespace drav::test
