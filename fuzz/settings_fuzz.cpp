// Startup-file lines and settings values: the line splitter and every value
// parser of the command table. The first byte picks a row whose parser also
// gets the rest of the input as its value, so each parser sees hostile text
// even when no line names its command.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "driver/init.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  std::string_view input(reinterpret_cast<const char*>(data), size);
  drav::load_defaults();

  std::string name;
  std::string value;
  int index = -1;
  switch (drav::parse_setting_line(input, name, value, index)) {
    case drav::LINE_OK:
      if (index < 0 || index >= drav::command_count())
        fuzz::fail("row outside the table", input);
      if (drav::find_command(drav::command_name(index)) != index)
        fuzz::fail("row name does not find its row", input);
      if (!value.empty() && (value.front() == ' ' || value.back() == ' '))
        fuzz::fail("value not trimmed", input);
      static_cast<void>(drav::apply_setting(index, name, value));
      break;
    case drav::LINE_UNKNOWN:
    case drav::LINE_EMPTY:
    case drav::LINE_SYNTAX:
      break;
    default:
      fuzz::fail("result outside the enumeration", input);
  }

  if (size > 0) {
    int row = data[0] % drav::command_count();
    std::string_view rest = input.substr(1);
    static_cast<void>(drav::apply_setting(row, drav::command_name(row), rest));
  }

  // Numbers that the rest of the program uses as sizes and counts.
  if (drav::opt.tries < 0 || drav::opt.quota < 0 || drav::opt.limitrate < 0 ||
      drav::opt.cutdirs < 0 || drav::opt.backups < 0)
    fuzz::fail("negative count or size accepted", input);
  // A row of dots holds dotbytes times dotsinline bytes.
  if (drav::opt.dotsinline > 0 &&
      drav::opt.dotbytes > std::numeric_limits<std::int64_t>::max() / drav::opt.dotsinline)
    fuzz::fail("a dot row of more bytes than 64 bits hold", input);
  return 0;
}
