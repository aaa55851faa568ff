/*
 * Writes text straight to the standard error descriptor, resuming after partial writes and
 * interrupted calls and giving up silently on other errors.
 */
#include "base/diagnostic.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace mirelo {

void write_stderr(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

void write_stderr_line(std::string_view line) {
    // Text and newline are joined first so they normally leave in one write.
    std::string out;
    out.reserve(line.size() + 1);
    out.append(line);
    out += '\n';
    write_stderr(out);
}

}  // namespace mirelo
