// Checks a recording folder file by file, as someone reading it later would rely on it:
// every JSON file and line in its sorted form with the keys it must have, events from
// "start" to "stop" in time order with the stop's numbers equal to summary.json, every
// image listed by its event decoding at the listed size with opaque pixels, full-window
// shots stored at most 1600 wide, console lines aligned, no file left half-written, and no
// secret text in any file. Link opencv_imgcodecs to use it.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quillmar::test {

struct RecordingExpect {
    std::string game;                                 // meta's and the start event's game
    std::optional<std::vector<std::string>> console;  // the console lines, in order
    std::vector<std::string> secrets;                 // texts no file may hold
    bool pipeline_meta = true;  // meta.json is the one a pipeline start writes
};

inline std::string recording_file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<nlohmann::json> recording_events(const std::filesystem::path& dir) {
    std::vector<nlohmann::json> events;
    std::istringstream in(recording_file_text(dir / "events.jsonl"));
    for (std::string line; std::getline(in, line);)
        events.push_back(nlohmann::json::parse(line, nullptr, false));
    return events;
}

// Every problem found, one text each; empty when the folder is sound.
inline std::vector<std::string> recording_check(const std::filesystem::path& dir,
                                                const RecordingExpect& expect) {
    namespace fs = std::filesystem;
    std::vector<std::string> problems;
    const auto problem = [&](std::string text) { problems.push_back(std::move(text)); };
    const auto keys_of = [](const nlohmann::json& object) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : object.items()) keys.push_back(key);
        return keys;
    };
    // A JSON file or line exactly as its parsed value prints: keys sorted at every level.
    const auto parse_sorted = [&](const std::string& text, int indent,
                                  const std::string& where) -> nlohmann::json {
        auto value = nlohmann::json::parse(text, nullptr, false);
        if (value.is_discarded() || !value.is_object()) {
            problem(where + ": not a JSON object");
            return nlohmann::json();
        }
        if (value.dump(indent) != text) problem(where + ": not in its sorted form");
        return value;
    };

    const auto meta = parse_sorted(recording_file_text(dir / "meta.json"), 2, "meta.json");
    const std::vector<std::string> meta_keys = {"app_version", "auto_send",
                                                "console_log", "console_log_candidates",
                                                "draft_roi",   "expected_langs",
                                                "game",        "menu_roi",
                                                "my_name",     "ocr",
                                                "overlay",     "roi",
                                                "sources",     "started_at",
                                                "translation", "user_lang"};
    if (meta.is_object() && expect.pipeline_meta) {
        if (keys_of(meta) != meta_keys) problem("meta.json: keys " + meta.dump());
        if (meta.value("game", "") != expect.game) problem("meta.json: game");
        if (!std::regex_match(
                meta.value("started_at", ""),
                std::regex(
                    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)")))
            problem("meta.json: started_at " + meta.value("started_at", ""));
    }

    const auto summary = parse_sorted(recording_file_text(dir / "summary.json"), 2, "summary.json");
    const std::vector<std::string> summary_keys = {
        "console_lines", "failed",   "frames",   "frames_dropped", "full_frames", "lines",
        "marks",         "ocr_runs", "outgoing", "seconds",        "translated"};
    if (summary.is_object()) {
        if (keys_of(summary) != summary_keys) problem("summary.json: keys " + summary.dump());
        for (const auto& [key, value] : summary.items())
            if (!value.is_number_unsigned()) problem("summary.json: " + key + " not a count");
    }

    // events.jsonl: start first, stop last, time never going back.
    std::istringstream lines(recording_file_text(dir / "events.jsonl"));
    std::vector<nlohmann::json> events;
    for (std::string line; std::getline(lines, line);)
        events.push_back(
            parse_sorted(line, -1, "events.jsonl line " + std::to_string(events.size() + 1)));
    std::uint64_t last_t = 0;
    for (const auto& e : events) {
        if (!e.is_object() || !e.contains("type") || !e["t"].is_number_unsigned()) {
            problem("events.jsonl: an event without type or t: " + e.dump());
            continue;
        }
        if (e["t"].get<std::uint64_t>() < last_t)
            problem("events.jsonl: t goes back at " + e.dump());
        last_t = e["t"].get<std::uint64_t>();
    }
    if (events.empty() || events.front().value("type", "") != "start" ||
        events.front().value("game", "") != expect.game)
        problem("events.jsonl: the first event is not the start");
    if (events.empty() || events.back().value("type", "") != "stop") {
        problem("events.jsonl: the last event is not the stop");
    } else if (summary.is_object()) {
        nlohmann::json numbers = events.back();
        numbers.erase("t");
        numbers.erase("type");
        if (numbers != summary) problem("events.jsonl: the stop's numbers are not the summary's");
    }

    // Images: each listed one decodes at its size with opaque pixels; nothing else is there.
    std::set<fs::path> listed;
    const auto check_png = [&](const fs::path& file, int width, int height) {
        listed.insert(file);
        if (!fs::exists(file)) return problem(file.string() + ": missing");
        const cv::Mat image = cv::imread(file.string(), cv::IMREAD_UNCHANGED);
        if (image.empty()) return problem(file.string() + ": does not decode");
        if (image.cols != width || image.rows != height)
            problem(file.string() + ": " + std::to_string(image.cols) + "x" +
                    std::to_string(image.rows) + ", expected " + std::to_string(width) + "x" +
                    std::to_string(height));
        if (image.channels() != 4 || image.depth() != CV_8U)
            return problem(file.string() + ": not 8-bit RGBA");
        std::vector<cv::Mat> channels;
        cv::split(image, channels);
        double low = 0;
        cv::minMaxLoc(channels[3], &low);
        if (low != 255) problem(file.string() + ": not opaque");
    };
    std::uint64_t frames = 0, full_frames = 0;
    for (const auto& e : events) {
        const std::string type = e.value("type", "");
        if (type == "ocr" && e.contains("frame") && e["frame"].is_string()) {
            ++frames;
            const fs::path png = dir / e["frame"].get<std::string>();
            check_png(png, e["size"][0], e["size"][1]);
            fs::path text = png;
            text.replace_extension("ocr.txt");
            listed.insert(text);
            std::string joined;
            for (const auto& l : e["lines"])
                joined += (joined.empty() ? "" : "\n") + l["text"].get<std::string>();
            if (e["lines"].size() > 0 && recording_file_text(text) != joined)
                problem(text.string() + ": not the pass's OCR text");
        } else if (type == "full_frame") {
            ++full_frames;
            const int w = e["size"][0], h = e["size"][1];
            // Wider than 1616: scaled to 1600 (a factor within 0.01 of 1 keeps the size).
            const bool scaled = w > 1616;
            check_png(
                dir / e["file"].get<std::string>(), scaled ? 1600 : w,
                scaled ? static_cast<int>(std::lround(h * (1600.0f / static_cast<float>(w)))) : h);
        }
    }
    if (summary.is_object()) {
        if (summary.value("frames", 0u) != frames) problem("summary.json: frames");
        if (summary.value("full_frames", 0u) != full_frames) problem("summary.json: full_frames");
    }
    for (const char* sub : {"frames", "full"}) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir / sub, ec))
            if (!listed.contains(entry.path())) problem(entry.path().string() + ": not listed");
    }

    // Console lines: the offset right-aligned in 9 columns, growing, then the line.
    std::istringstream console(recording_file_text(dir / "console.log.txt"));
    std::vector<std::string> texts;
    std::uint64_t last_ms = 0;
    for (std::string line; std::getline(console, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, std::regex(R"(( *)(\d+) (.*))")) ||
            m[1].length() + m[2].length() < 9 ||
            (m[1].length() > 0 && m[1].length() + m[2].length() != 9)) {
            problem("console.log.txt: not aligned: " + line);
            continue;
        }
        const std::uint64_t ms = std::stoull(m[2]);
        if (ms < last_ms) problem("console.log.txt: time goes back at " + line);
        last_ms = ms;
        texts.push_back(m[3]);
    }
    if (summary.is_object() && summary.value("console_lines", 0u) != texts.size())
        problem("summary.json: console_lines");
    if (expect.console && texts != *expect.console) problem("console.log.txt: not the lines read");

    // No secret anywhere, in any file.
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
        if (!entry.is_regular_file()) continue;
        const std::string bytes = recording_file_text(entry.path());
        for (const std::string& secret : expect.secrets)
            if (bytes.find(secret) != std::string::npos)
                problem(entry.path().string() + ": holds a secret");
    }
    return problems;
}

}  // namespace quillmar::test
