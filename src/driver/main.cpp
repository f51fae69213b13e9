#include "driver/main.h"

#include <clocale>
#include <cstring>

#include "driver/init.h"
#include "log/log.h"

namespace drav {

std::string invoked_name = "drav";
FILE* document_stream = nullptr;
bool document_stream_is_file = false;
std::int64_t run_total_bytes = 0;
double run_total_seconds = 0;

int drav_main(int argc, char** argv)
{
  std::setlocale(LC_ALL, "");
  bindtextdomain("drav", DRAV_LOCALEDIR);
  textdomain("drav");
  if (argc > 0 && argv[0]) {
    const char* slash = std::strrchr(argv[0], '/');
    invoked_name = slash ? slash + 1 : argv[0];
  }
  load_defaults();
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("Drav %s\n", DRAV_VERSION);
    return 0;
  }
  return 1;
}

}  // namespace drav
