// Link conversion: rewrites the links of the saved pages from what the
// download registries know.
#pragma once

#include <string>
#include <string_view>

#include "retrieve/outcome.h"
#include "settings/settings.h"

namespace drav {

struct run_context;

// ---------------------------------------------------------------------------
// Link conversion.

// Rewrites the links of every downloaded HTML file and style sheet: to the
// relative path of the local copy when the target was downloaded, else to
// the full URL.
// Each file is handled on its own; failures are reported and skipped, a
// file that cannot be written makes RUN's outcome a local-file error.
void convert_saved_pages(run_context& run);

// The relative path from the file BASE to the file TARGET
// («h/a/b.html», «h/img/x.png» → «../img/x.png»).
std::string relative_link_path(std::string_view base, std::string_view target);

}  // namespace drav
