// Runs a test body in a child process whose files may not grow past a size, so that a write
// can be made to fail part way (the write gets EFBIG; SIGXFSZ is ignored there).
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>

namespace mirelo::file_size_limit {

// True when the body returned true in the child. The body reports its own diagnostics (on
// standard error): assertions made in the child do not reach the parent's test.
inline bool run(std::size_t bytes, const std::function<bool()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{bytes, bytes};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            ::_exit(2);
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace mirelo::file_size_limit
