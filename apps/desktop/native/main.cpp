#include "quillmar/desktop/app.hpp"
#include "quillmar/win/platform.hpp"

int main() {
    // Before any other X call: capture and input threads use X connections of their own.
    quillmar::win::platform_threads_init();
    return quillmar::desktop::app_main();
}
