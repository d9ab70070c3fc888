#pragma once
// Runs a piece of a test in a child process, so that it may drop privileges or lower limits
// without touching the test's own process, and hands back the text the child made.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace kro::testing {

// What `body` returned in a child process; "pipe failed" where no child could be asked.
inline std::string in_child(const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        const std::string text = body();
        (void)!::write(pipe_fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return text;
}

}  // namespace kro::testing
