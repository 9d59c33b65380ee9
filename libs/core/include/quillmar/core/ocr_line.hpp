// The result records of one OCR call, shared by every OCR engine and by the chat reader.
//
// Coordinates are pixels of the image that was handed to recognition (the chat-region
// crop), also when an engine worked on a scaled copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillmar/core/color.hpp"

namespace quillmar {

// One word as an engine read it.
struct OcrWord {
    std::string text;
    float x = 0;  // left edge
    float width = 0;
    bool operator==(const OcrWord&) const = default;
};

// A line divided at the edge of its coloured speaker name; either part may be empty.
struct OcrSplit {
    std::string speaker;
    std::string message;
    bool operator==(const OcrSplit&) const = default;
};

// The coloured speaker name found at the start of a line's row.
struct NameColorSpan {
    float start_x = 0;   // first column of the name
    float end_x = 0;     // just past the last column of the name run
    float split_x = 0;   // middle of the colon after the name: where the message begins
    float strength = 0;  // colour strength (0 to 1) of the text after the colon
    Rgb rgb;             // mean colour of the name
    bool operator==(const NameColorSpan&) const = default;
};

struct OcrRect {
    float x = 0;  // left
    float y = 0;  // top
    float w = 0;
    float h = 0;
    bool operator==(const OcrRect&) const = default;
};

// One recognised line.
struct OcrLine {
    std::string text;
    std::string lang;            // which engine language read the line
    std::vector<OcrWord> words;  // empty for a line assembled from speaker and message parts
    std::optional<OcrSplit> split;
    std::optional<NameColorSpan> name_color;
    OcrRect rect;
    // The row shows chat colour; such a line is never joined to the line above it.
    bool flag = false;
    bool operator==(const OcrLine&) const = default;
};

// The result of one OCR call; lines top to bottom.
struct OcrOutput {
    std::vector<OcrLine> lines;
    std::uint64_t elapsed_ms = 0;
    bool operator==(const OcrOutput&) const = default;
};

}  // namespace quillmar
