#include "quillmar/desktop/app.hpp"

int main() { return quillmar::desktop::app_main(); }
