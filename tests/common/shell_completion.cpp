#include "common/shell_completion.h"

#include <map>
#include <regex>
#include <sstream>
#include <vector>

#include "driver/main.h"

namespace drav::test {
namespace {

struct help_entry {
  std::string meta;  // FILE, DIR, LIST...; empty for flags
  std::string text;  // without the closing full stop
};

// «  -A,  --accept=LIST   comma-separated ...» and its indented follow-up lines.
std::map<std::string, help_entry> parse_help(const std::string& help)
{
  static const std::regex option_line(
      R"(^  (?:-[A-Za-z0-9]{1,2},|   )\s+--([a-z][a-z0-9.-]*)(?:=([A-Z]+))?\s+(\S.*)$)");
  static const std::regex follow_line(R"(^ {20,}(\S.*)$)");
  std::map<std::string, help_entry> entries;
  std::istringstream in(help);
  std::string line;
  help_entry* last = nullptr;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, option_line)) {
      last = &entries[m[1].str()];
      last->meta = m[2].str();
      last->text = m[3].str();
    } else if (last && std::regex_match(line, m, follow_line)) {
      last->text += " " + m[1].str();
    } else {
      last = nullptr;
    }
  }
  for (auto& [name, e] : entries)
    if (!e.text.empty() && e.text.back() == '.')
      e.text.pop_back();
  // The help shows the letter group only through its members (-nv, -nc...).
  entries["no"] = {"LETTERS", "switch off by letter: v verbose, H host directories, "
                              "d directories, c clobber, p parent"};
  return entries;
}

// Arguments from a fixed set; the settings that take them refuse anything else.
const char* argument_values(const std::string& name)
{
  if (name == "progress")
    return "bar bar:force dot dot:default dot:binary dot:mega dot:giga";
  if (name == "dot-style")
    return "default binary mega giga";
  if (name == "prefer-family")
    return "IPv4 IPv6 none";
  if (name == "compression")
    return "auto gzip none";
  if (name == "proxy")  // the -Y letter
    return "on off";
  return nullptr;
}

struct option_entry {
  std::string name;       // long name; empty for a letter without one
  std::string help_name;  // the name the help text describes it under
  char letter = 0;
  bool needs_argument = false;
  bool negatable = false;
};

// One entry per long name, in table order; a row that only carries a letter
// («proxy__compat») becomes a letter of its own.
std::vector<option_entry> table_entries()
{
  std::vector<option_entry> entries;
  for (int i = 0; i < option_row_count(); ++i) {
    std::string name = option_long_name(i);
    option_shape shape = option_row_shape(i);
    std::size_t mark = name.find("__");
    if (mark != std::string::npos) {
      entries.push_back(
          {"", name.substr(0, mark), shape.short_letter, shape.needs_argument, false});
      continue;
    }
    bool merged = false;
    for (option_entry& e : entries)
      if (e.name == name) {
        if (!e.letter)
          e.letter = shape.short_letter;
        merged = true;
      }
    if (!merged)
      entries.push_back({name, name, shape.short_letter, shape.needs_argument, shape.negatable});
  }
  return entries;
}

// Text inside single quotes of a shell word.
std::string single_quoted(const std::string& s, const char* quote_escape)
{
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += quote_escape;
    else
      out += c;
  }
  return out + "'";
}

std::string zsh_description(const std::string& text)
{
  std::string out;
  for (char c : text) {
    if (c == '[' || c == ']' || c == '\\')
      out += '\\';
    out += c;
  }
  return out;
}

std::string zsh_action(const std::string& name, const std::string& meta)
{
  if (const char* values = argument_values(name)) {
    std::string list = "(";
    for (const char* p = values; *p; ++p) {
      if (*p == ':')
        list += '\\';
      list += *p;
    }
    return list + ")";
  }
  if (meta == "FILE")
    return "_files";
  if (meta == "DIR" || meta == "PREFIX")
    return "_files -/";
  return "";
}

}  // namespace

std::string zsh_completion(const std::string& help)
{
  std::map<std::string, help_entry> described = parse_help(help);
  std::vector<std::string> arg_specs;
  auto add = [&](const std::string& form, bool argument, const std::string& help_name,
                 const std::string& action_name) {
    const help_entry& h = described[help_name];
    std::string arg_spec = form;
    // A flag that the help shows with a value («--backups=NUMBER») takes
    // it only after an equals sign.
    bool optional = !argument && !h.meta.empty() && form.size() > 2;
    if (argument)
      arg_spec += form.size() == 2 ? "+" : "=";
    else if (optional)
      arg_spec += "=-";
    std::string text = h.text;
    if (text.empty() && help_name.starts_with("no-"))
      text = "undo --" + help_name.substr(3);
    arg_spec += "[" + zsh_description(text) + "]";
    if (argument || optional) {
      std::string meta = h.meta.empty() ? "VALUE" : h.meta;
      arg_spec += ":" + meta + ":" + zsh_action(action_name, meta);
    }
    arg_specs.push_back(single_quoted(arg_spec, "'\\''"));
  };
  for (const option_entry& e : table_entries()) {
    if (e.letter)
      add(std::string("-") + e.letter, e.needs_argument, e.help_name, e.help_name);
    if (e.name.empty())
      continue;
    add("--" + e.name, e.needs_argument, e.name, e.name);
    if (e.negatable)
      add("--no-" + e.name, false, "no-" + e.name, "");
  }
  std::string out = "#compdef drav\n"
                    "# zsh completion for drav: its options, with file and directory names or\n"
                    "# the allowed values after the options that take them. Written from the\n"
                    "# option table and the help text by tests/support/shell_completion.cpp:\n"
                    "# do not edit by hand.\n"
                    "\n"
                    "_arguments -s -S \\\n";
  for (const std::string& arg_spec : arg_specs)
    out += "  " + arg_spec + " \\\n";
  out += "  '*:URL:_urls'\n";
  return out;
}

std::string fish_completion(const std::string& help)
{
  std::map<std::string, help_entry> described = parse_help(help);
  std::string out = "# fish completion for drav: its options, with file and directory names or\n"
                    "# the allowed values after the options that take them. Written from the\n"
                    "# option table and the help text by tests/support/shell_completion.cpp:\n"
                    "# do not edit by hand.\n"
                    "\n";
  auto line = [&](const option_entry& e, bool negated) {
    const std::string help_name = negated ? "no-" + e.name : e.help_name;
    const help_entry& h = described[help_name];
    std::string l = "complete -c drav";
    if (e.letter && !negated)
      l += std::string(" -s ") + e.letter;
    if (!e.name.empty())
      l += " -l " + (negated ? help_name : e.name);
    if (e.needs_argument && !negated) {
      if (const char* values = argument_values(e.help_name))
        l += " -x -a " + single_quoted(values, "\\'");
      else if (h.meta == "FILE")
        l += " -r -F";
      else if (h.meta == "DIR" || h.meta == "PREFIX")
        l += " -x -a '(__fish_complete_directories)'";
      else
        l += " -x";
    }
    std::string described_as = h.text;
    if (described_as.empty() && negated)
      described_as = "undo --" + e.name;
    if (!described_as.empty()) {
      std::string text;
      for (char c : described_as)
        text += c == '\\' ? std::string("\\\\") : std::string(1, c);
      l += " -d " + single_quoted(text, "\\'");
    }
    out += l + "\n";
  };
  for (const option_entry& e : table_entries()) {
    line(e, false);
    if (e.negatable)
      line(e, true);
  }
  return out;
}

}  // namespace drav::test
