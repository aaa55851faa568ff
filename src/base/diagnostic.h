// Diagnostics on standard error: trace lines and warnings. A diagnostic never changes what a
// statement does, so a failed write (a closed or broken stream) is dropped, never reported or
// thrown; the standard streams' own printers raise on such a failure, hence these helpers.
#pragma once

#include <string_view>

namespace mirelo {

// Writes the bytes as they are.
void write_stderr(std::string_view text);
// Writes the line and a newline.
void write_stderr_line(std::string_view line);

}  // namespace mirelo
