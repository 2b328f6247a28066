// Gives a closed standard descriptor /dev/null before anything else opens a descriptor, as
// daemons do: otherwise the first socket, pipe or file of the program would take its number, the
// wait for Enter would read the program's own socket, log lines would go into it, and libuv, which
// never closes a standard descriptor, would abort at shutdown with the rules left installed.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/logging.h"

namespace {

void OpenClosedStandardDescriptors(int /*argc*/, char** /*argv*/, char** /*envp*/) {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower ones are open, so the lowest free number is this one.
    const int opened = open("/dev/null", (fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_NOCTTY);
    if (opened == fd) continue;
    static constexpr char kMessage[] =
        "FATAL: a standard descriptor is closed and /dev/null cannot be opened in its place\n";
    (void)!write(STDERR_FILENO, kMessage, sizeof(kMessage) - 1);
    _exit(util::kFatalExitCode);
  }
}

}  // namespace

// The executable's pre-initialisation array runs before the constructors of every library and of
// the program itself, any of which may open a descriptor.
__attribute__((section(".preinit_array"), used)) void (*const kOpenClosedStandardDescriptors)(
    int, char**, char**) = OpenClosedStandardDescriptors;
