// OpenCV would otherwise spread its work over every core, which the game needs more. Every
// module that calls OpenCV calls this first.
#pragma once

#include <mutex>
#include <opencv2/core.hpp>

namespace quillmar::win {

inline void opencv_single_threaded() {
    static std::once_flag once;
    std::call_once(once, [] { cv::setNumThreads(1); });
}

}  // namespace quillmar::win
