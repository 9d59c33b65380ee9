#include <cstdio>

#include "quillmar/version.hpp"

int main() {
    std::printf("Quillmar AI %s\n", quillmar::kVersion);
    return 0;
}
