#include <unistd.h>

#include <cstdlib>

#include "quillmar/core/support/thread.hpp"
#include "quillmar/desktop/app/app.hpp"
#include "quillmar/desktop/shell/shell.hpp"
#include "quillmar/win/platform.hpp"

int main(int, char** argv) {
    // Tesseract's OpenMP threads slow each read down and take the game's cores; libgomp reads
    // its thread limit only when it is loaded, so the limit must be in the environment at
    // exec: set it and start again, before anything else runs. Should the new start fail,
    // this one goes on without the limit.
    if (!std::getenv("OMP_THREAD_LIMIT") && ::setenv("OMP_THREAD_LIMIT", "1", 1) == 0)
        ::execv("/proc/self/exe", argv);
    // The system names a process after the file it ran, and the start again above ran
    // "/proc/self/exe": without this, process lists and monitors show the program as "exe".
    // Threads started from here on take the name until they name themselves.
    quillmar::set_current_thread_name("quillmar");
    quillmar::desktop::shell_environment_prepare();
    // Before any other X call: capture and input threads use X connections of their own.
    quillmar::win::platform_threads_init();
    return quillmar::desktop::app_main();
}
