// The toolkit-independent half of the shell, driven through a backend that records what
// it is asked to do.
#include "quillmar/desktop/shell/shell.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "reply_probe.hpp"
#include "temp_dir.hpp"

namespace quillmar::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using testing::ReplyProbe;

// Tests feed the shell's entry points directly: page messages, close requests, ended page
// processes and file requests. What comes out is read in one of three ways: as a returned value or
// verdict, as the answer a ReplyProbe caught, or as the window operations this class appended to
// `ops`. The overrides reach no toolkit, so no display or UI loop is needed, and the
// using-declarations open the entry points to the tests. The cases on escaping, MIME types, card
// pixels, page ends and software GL call their functions or classes without a shell.
class RecordingShell final : public Shell {
public:
    explicit RecordingShell(const AppContext& context) : Shell(context, {}) {}

    using Shell::on_close_request;
    using Shell::on_page_back;
    using Shell::on_page_message;
    using Shell::on_page_process_ended;

    // Operations in the order they arrived. A request the shell refuses before it reaches the
    // backend leaves no entry, so the length is checked too.
    std::vector<std::pair<std::string, WindowOp>> ops;
    // Overwritten by each operation, dragging and hiding included, so it tells of a resize only
    // when that was the last one. It starts as north so that the north_west expected later cannot
    // be a leftover default.
    ResizeEdge last_edge = ResizeEdge::north;
    // One answer for all windows, whatever the label; a test that flips it shows or hides them all
    // at once.
    bool visible = false;

protected:
    void eval_impl(std::string_view, const std::string&, bool) override {}
    void window_op_impl(std::string_view label, WindowOp op, ResizeEdge edge) override {
        // The label is copied because the entry outlives the call, while a view is good only as
        // long as the caller's text.
        ops.emplace_back(std::string(label), op);
        last_edge = edge;
    }
    bool is_visible_impl(std::string_view) const override { return visible; }
    std::uint64_t native_handle_impl(std::string_view) const override { return 0; }
    std::string current_url_impl(std::string_view) const override { return {}; }
    int run_impl() override { return 0; }
    void quit_impl(int) override {}
};

// The transparent std::less<> lets find() take a string_view without building a string for each
// lookup.
const std::map<std::string, std::string, std::less<>> kFiles = {
    {"index.html", "<p>main</p>"},
    {"js/bridge.js", "//"},
    {"css/app.css", "p{}"},
};

// The finder hands out views into kFiles, which lives as long as the program, so they stay valid
// after the call. An unknown path gives nullopt, which differs from a file that is empty. Keys
// have no leading slash, although serve() is asked for paths that have one.
AppContext test_context() {
    return app_context_build([](std::string_view path) -> std::optional<std::string_view> {
        const auto it = kFiles.find(path);
        if (it == kFiles.end()) return std::nullopt;
        return std::string_view(it->second);
    });
}

// Used as the sender in most messages, whichever window they come from: the label, not this
// address, tells the shell which window is calling.
constexpr std::string_view kMainPage = "quillmar://app/index.html";

// Expected texts include the surrounding quotes. U+1F600 less 0x10000 is 0xF600; its top ten bits,
// 0x3D, give d83d and its low ten, 0x200, give de00. The literal "a\xff" "b\xc3" is split because
// the hex escape would otherwise take the b as a digit, and the NUL case passes its length because
// a view made from a plain pointer would end at the NUL.
TEST(JsString, EscapesEverythingOutsidePrintableAscii) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
        {"line\nfeed\ttab\x01\x7f", R"("line\u000afeed\u0009tab\u0001\u007f")"},
        {"</script>", R"("</script>")"},
        {"\xc3\xa9\xe4\xb8\xad", R"("\u00e9\u4e2d")"},                  // é 中
        {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},              // line/paragraph separators
        {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},                      // 😀 as a surrogate pair
        {"a\xff" "b\xc3", R"("a\ufffdb\ufffd")"},                        // bytes that are not UTF-8
        {std::string_view("nul\0x", 5), R"("nul\u0000x")"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(js_string(in), out) << out;
}

// The extension is what follows the last dot of the file name, in any case: "logo.SVG" matches,
// while the dot in "dir.d/file" belongs to the folder. It must match whole, so "x.htm" is not
// taken for html and gets the fallback type, as a name without a dot does.
TEST(MimeType, ByExtension) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"index.html", "text/html"},
        {"js/bridge.js", "text/javascript"},
        {"css/app.css", "text/css"},
        {"locales/zh-tw.json", "application/json"},
        {"logo.SVG", "image/svg+xml"},
        {"img/logo.png", "image/png"},
        {"README", "application/octet-stream"},
        {"dir.d/file", "application/octet-stream"},
        {"x.htm", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(mime_type_for(path), type) << path;
}

// ---- a window's shape ----

// X's shape coordinates: 16 bits.
constexpr PhysicalRect kShapeRange{-32768, -32768, 65535, 65535};

// Whether the point lies in the rectangle 0..w x 0..h whose corners are rounded by r (r at
// most half the shorter side); touching the curve counts.
bool in_rounded(double x, double y, double w, double h, double r) {
    // The clamp finds the nearest point of the inner rectangle that lies r from each side; the
    // point is in the card when it is within r of that. With 60 x 30 and r 14, (0,0) clamps to
    // (14,14), and 392 > 196 puts it outside, while (0,15) clamps to (14,15), and 196 <= 196 keeps
    // it. A larger r than half the shorter side would give clamp a low end above its high end.
    const double cx = std::clamp(x, r, w - r), cy = std::clamp(y, r, h - r);
    // The small allowance keeps points exactly on the curve from being lost to floating-point
    // rounding.
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r + 1e-9;
}

// The rounded card's pixels, each whole inside it, and every pixel whole inside it among
// them, once: nothing its corners cut only in part shows black without a compositor.
TEST(PageRectPixels, HoldExactlyThePixelsWhollyInsideTheRoundedCard) {
    struct Case {
        PageRect rect;
        int scale;
        double radius;  // in physical pixels, as the card is drawn
    };
    // The last column is worked out by hand, not taken from the rectangle: a page radius of 7 at
    // scale 2 is drawn as 14 pixels, and 999 on a 41 x 25 card is limited to 25 / 2 = 12.5. Radius
    // 0 is the plain rectangle.
    const Case cases[] = {
        {{8, 8, 60, 30, 14}, 1, 14},
        {{0, 0, 41, 25, 999}, 1, 12.5},  // a pill: the radius is half the height
        {{3, 5, 40, 20, 7}, 2, 14},
        {{0, 0, 9, 9, 0}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::vector{c.rect.x, c.rect.y, c.rect.width,
                                                          c.rect.height, c.rect.radius, c.scale}));
        // These cards lie well inside the range, so nothing is cut off and the result depends on
        // the rounding alone.
        const auto rects = page_rect_pixels(c.rect, c.scale, kShapeRange);
        const int w = c.rect.width * c.scale, h = c.rect.height * c.scale;
        // A count for each pixel rather than a flag, so that two overlapping rectangles show up as
        // 2.
        std::vector<int> held(static_cast<std::size_t>(w * h), 0);
        for (const PhysicalRect& r : rects)
            for (int y = r.y; y < r.y + r.height; ++y)
                for (int x = r.x; x < r.x + r.width; ++x) {
                    // Back from window pixels to the card's own: in the third case the card starts
                    // at 3 * 2 = 6, 5 * 2 = 10, so pixel (6,10) becomes (0,0).
                    const int px = x - c.rect.x * c.scale, py = y - c.rect.y * c.scale;
                    // Must come before the count below: a negative position cast to size_t would
                    // index far outside the vector. A failed ASSERT leaves the test at once.
                    ASSERT_TRUE(px >= 0 && px < w && py >= 0 && py < h) << x << "," << y;
                    ++held[static_cast<std::size_t>(py * w + px)];
                }
        for (int py = 0; py < h; ++py)
            for (int px = 0; px < w; ++px) {
                // A rounded rectangle is convex, so a pixel whose four corners are inside lies
                // inside as a whole.
                const bool whole = in_rounded(px, py, w, h, c.radius) &&
                                   in_rounded(px + 1, py, w, h, c.radius) &&
                                   in_rounded(px, py + 1, w, h, c.radius) &&
                                   in_rounded(px + 1, py + 1, w, h, c.radius);
                ASSERT_EQ(held[static_cast<std::size_t>(py * w + px)], whole ? 1 : 0)
                    << "pixel " << px << "," << py;
            }
        // Rows that cross a corner may each need a rectangle of their own, but the straight middle
        // must be one. Radius 14 allows at most 14 + 14 + 1 = 29, and radius 0 exactly one for the
        // whole card.
        EXPECT_LT(rects.size(), 2u * static_cast<std::size_t>(c.radius) + 2);
    }
}

// Whatever a page sends (the largest and smallest values, at a scale that multiplies them
// past 32 bits) the arithmetic neither overflows nor runs long, and what comes out lies
// within the bounds, cut where the page's rectangle is.
TEST(PageRectPixels, TakeAnyPageValuesAndStayWithinTheBounds) {
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    struct Case {
        PageRect rect;
        int scale;
        std::vector<PhysicalRect> expected;  // empty: checked only against the bounds
    };
    // The first card runs from -40000 to 10000; cut at -32768, it keeps 10000 + 32768 = 42768 of
    // its width. The range ends at -32768 + 65535 = 32767, which is what remains of the card that
    // starts at 0 and is doubled. A negative radius counts as square corners, and a negative width
    // or height gives no rectangles.
    const std::vector<Case> cases = {
        {{-40000, 10, 50000, 20, 0}, 1, {{-32768, 10, 42768, 20}}},
        {{kMax, kMax, kMax, kMax, kMax}, 3, {}},
        {{kMin, kMin, kMax, kMax, kMax}, 3, {}},
        {{kMin, 0, kMax, 100, 0}, 3, {}},
        {{0, 0, kMax, kMax, 0}, 2, {{0, 0, 32767, 32767}}},
        {{10, 10, kMin, 40, 0}, 1, {}},
        {{10, 10, 40, -1, 0}, 1, {}},
        {{0, 0, 100, 40, kMin}, 1, {{0, 0, 100, 40}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::vector{c.rect.x, c.rect.y, c.rect.width,
                                                          c.rect.height, c.rect.radius, c.scale}));
        const auto rects = page_rect_pixels(c.rect, c.scale, kShapeRange);
        for (const PhysicalRect& r : rects) {
            EXPECT_GE(r.x, kShapeRange.x);
            EXPECT_GE(r.y, kShapeRange.y);
            EXPECT_GT(r.width, 0);
            EXPECT_GT(r.height, 0);
            // Added in 64 bits so that a wrong, very large rectangle fails the check instead of
            // overflowing inside it.
            EXPECT_LE(std::int64_t{r.x} + r.width, std::int64_t{kShapeRange.x} + kShapeRange.width);
            EXPECT_LE(std::int64_t{r.y} + r.height, std::int64_t{kShapeRange.y} + kShapeRange.height);
        }
        // An empty `expected` is itself asserted only when the page's width or height is not
        // positive, where no rectangle may come out. For the other cases it means that just the
        // bounds checks above apply.
        if (!c.expected.empty() || c.rect.width <= 0 || c.rect.height <= 0) {
            EXPECT_EQ(rects, c.expected);
        }
    }
    // The bands of a card far larger than the bounds stay as few as the bounds' rows.
    const auto huge = page_rect_pixels({kMin, kMin, kMax, kMax, kMax}, 3, kShapeRange);
    // Half the card's side, about 1.07 billion, times 3 is over three billion rows of corner; work
    // must follow the 65535 rows of the bounds and not the rows of the card.
    EXPECT_LE(huge.size(), 2u * 65535u + 1);
}

TEST(ShellPolicy, OnlyOwnPagesLoadInPlace) {
    const AppContext context = test_context();
    RecordingShell shell(context);
    EXPECT_EQ(shell.page_url(context.windows[0]), kMainPage);
    EXPECT_TRUE(shell.is_own_page("quillmar://app/overlay.html?x#y"));
    EXPECT_FALSE(shell.is_own_page("quillmar://app.evil.example/index.html"));
    EXPECT_FALSE(shell.is_own_page("quillmar://app"));
    EXPECT_FALSE(shell.is_own_page("http://127.0.0.1:1420/index.html"));

    struct Case {
        std::string_view url;
        bool link_click;
        bool new_window;
        NavigationVerdict verdict;
    };
    // The same web address gets different verdicts: a clicked link goes to the outside, while a
    // navigation without a click is refused. Even an own page is refused when it asks for a new
    // window. Only web schemes leave for the outside, compared without regard to case, so a
    // clicked file:, javascript: or data: link is refused.
    const Case cases[] = {
        {"quillmar://app/tray.html", false, false, NavigationVerdict::allow},
        {"quillmar://app/tray.html", true, true, NavigationVerdict::refuse},
        {"https://example.org/", true, false, NavigationVerdict::open_external},
        {"HTTP://example.org/", true, true, NavigationVerdict::open_external},
        {"https://example.org/", false, false, NavigationVerdict::refuse},
        {"file:///etc/passwd", true, false, NavigationVerdict::refuse},
        {"javascript:alert(1)", true, false, NavigationVerdict::refuse},
        {"data:text/html,hi", true, false, NavigationVerdict::refuse},
        {"about:blank", false, false, NavigationVerdict::refuse},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell.navigation_verdict(c.url, c.link_click, c.new_window), c.verdict) << c.url;
}

// Setting dev_url replaces the built-in origin rather than adding to it, so the quillmar: address
// becomes foreign. Port 14200 begins with the text of port 1420; the slash that follows the port
// tells them apart.
TEST(ShellPolicy, DevServerPagesAreTheOwnPagesOfADevBuild) {
    AppContext context = test_context();
    context.dev_url = "http://127.0.0.1:1420/";
    RecordingShell shell(context);
    EXPECT_EQ(shell.page_url(context.windows[3]), "http://127.0.0.1:1420/tray.html");
    EXPECT_TRUE(shell.is_own_page("http://127.0.0.1:1420/index.html"));
    EXPECT_FALSE(shell.is_own_page("http://127.0.0.1:14200/index.html"));
    EXPECT_FALSE(shell.is_own_page("quillmar://app/index.html"));
    EXPECT_EQ(shell.navigation_verdict("http://127.0.0.1:1420/overlay.html", false, false),
              NavigationVerdict::allow);
}

// "/" stands for index.html. Dots in a path are not resolved: "/js/../index.html" would lead to a
// file that does exist, and still it is not found.
TEST(ShellPolicy, ServesFrontEndFilesWithTheirTypes) {
    const AppContext context = test_context();
    RecordingShell shell(context);
    const auto root = shell.serve("/");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->bytes, "<p>main</p>");
    EXPECT_EQ(root->mime_type, "text/html");
    const auto script = shell.serve("/js/bridge.js");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->mime_type, "text/javascript");
    EXPECT_FALSE(shell.serve("/js/../index.html"));
    EXPECT_FALSE(shell.serve("/missing.html"));
}

TEST(ShellBridge, RoutesCommandsToTheHandler) {
    const AppContext context = test_context();
    RecordingShell shell(context);
    std::vector<std::string> seen;
    // Returning false says the command is not the handler's, and the shell then refuses the call
    // by name. Names are compared exactly, so get_Config with a capital C ends there.
    shell.set_command_handler([&](CommandCall& call) {
        if (call.name != "get_config") return false;
        seen.push_back(call.window + " " + call.args.dump());
        call.reply.resolve(R"({"version":6})");
        return true;
    });

    ReplyProbe ok, unknown, no_args;
    shell.on_page_message("overlay", kMainPage, R"({"kind":"invoke","cmd":"get_config","args":{"a":1}})",
                          ok.reply());
    shell.on_page_message("main", kMainPage, R"({"kind":"invoke","cmd":"get_config"})",
                          no_args.reply());
    shell.on_page_message("main", kMainPage, R"({"kind":"invoke","cmd":"get_Config","args":{}})",
                          unknown.reply());

    // Arguments reach the handler as an object even when the message had none: the second call
    // shows {}. The misspelt command left no entry.
    EXPECT_THAT(seen, ElementsAre(R"(overlay {"a":1})", "main {}"));
    ASSERT_TRUE(ok.answer());
    EXPECT_TRUE(ok.answer()->ok);
    EXPECT_EQ(ok.answer()->text, R"({"version":6})");
    ASSERT_TRUE(unknown.answer());
    EXPECT_FALSE(unknown.answer()->ok);
    EXPECT_EQ(unknown.answer()->text, "Command get_Config not found");
}

TEST(ShellBridge, HandlerThatKeepsTheReplyAnswersLater) {
    const AppContext context = test_context();
    RecordingShell shell(context);
    Reply kept;
    shell.set_command_handler([&](CommandCall& call) {
        // Moving the reply out is what keeps the call open. Returning true says the command was
        // taken, not that it was answered, and the emptied call.reply no longer has an answer to
        // give when it is destroyed.
        kept = std::move(call.reply);
        return true;
    });
    ReplyProbe probe;
    shell.on_page_message("main", kMainPage, R"({"kind":"invoke","cmd":"account_me"})", probe.reply());
    EXPECT_FALSE(probe.answer());
    kept.resolve("null");
    ASSERT_TRUE(probe.answer());
    EXPECT_EQ(probe.answer()->text, "null");
}

TEST(ShellBridge, RefusesForeignSendersAndMalformedMessages) {
    const AppContext context = test_context();
    RecordingShell shell(context);
    int handled = 0;
    // Accepts any command, so a count of 0 at the end proves that the refusals were made before
    // the handler was asked.
    shell.set_command_handler([&](CommandCall& call) {
        ++handled;
        call.reply.resolve("null");
        return true;
    });
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"https://evil.example/", R"({"kind":"invoke","cmd":"get_config"})"},
        {"quillmar://app.evil/", R"({"kind":"invoke","cmd":"get_config"})"},
        {kMainPage, "not json"},
        {kMainPage, R"(["invoke","get_config"])"},
        {kMainPage, R"({"kind":"invoke","cmd":7})"},
        {kMainPage, R"({"kind":"other"})"},
    };
    // Each refusal must still be an answer; a message dropped in silence would leave the page's
    // call waiting.
    for (const auto& [sender, text] : cases) {
        ReplyProbe probe;
        shell.on_page_message("main", sender, text, probe.reply());
        ASSERT_TRUE(probe.answer()) << text;
        EXPECT_FALSE(probe.answer()->ok) << text;
    }
    EXPECT_EQ(handled, 0);
}

TEST(ShellBridge, WindowOperationsOnTheCallersWindow) {
    const AppContext context = test_context();
    RecordingShell shell(context);
    ReplyProbe drag, resize, no_edge, unknown;
    shell.on_page_message("overlay", kMainPage, R"({"kind":"window","op":"start_dragging"})",
                          drag.reply());
    shell.on_page_message("overlay", kMainPage,
                          R"({"kind":"window","op":"start_resizing","edge":"north_west"})",
                          resize.reply());
    // A resize without an edge is refused before the backend sees it, so `ops` holds two entries
    // below and last_edge still shows the resize before it.
    shell.on_page_message("overlay", kMainPage, R"({"kind":"window","op":"start_resizing"})",
                          no_edge.reply());
    shell.on_page_message("main", kMainPage, R"({"kind":"window","op":"set_size"})",
                          unknown.reply());

    EXPECT_THAT(shell.ops, ElementsAre(Pair("overlay", WindowOp::start_dragging),
                                       Pair("overlay", WindowOp::start_resizing)));
    EXPECT_EQ(shell.last_edge, ResizeEdge::north_west);
    EXPECT_TRUE(drag.answer() && drag.answer()->ok && drag.answer()->text == "null");
    EXPECT_TRUE(resize.answer() && resize.answer()->ok);
    EXPECT_TRUE(no_edge.answer() && !no_edge.answer()->ok);
    ASSERT_TRUE(unknown.answer());
    EXPECT_EQ(unknown.answer()->text, R"(window operation "set_size" is not allowed)");
}

TEST(ShellBridge, CloseRequestHidesUnlessHandled) {
    const AppContext context = test_context();
    RecordingShell shell(context);
    shell.on_close_request("composer");
    EXPECT_THAT(shell.ops, ElementsAre(Pair("composer", WindowOp::hide)));
    std::string closed;
    shell.set_close_handler([&](std::string_view label) { closed = label; });
    // With a handler set, the decision is the handler's alone: the shell adds no hide of its own,
    // so `ops` stays at the one entry from the composer.
    shell.on_close_request("main");
    EXPECT_EQ(closed, "main");
    EXPECT_EQ(shell.ops.size(), 1u);
}

// A page whose web process ends is loaded again until its process has ended three times
// within a minute; ends further apart never add up.
TEST(PageEndsTest, ThreeEndsWithinAMinuteStopTheReloads) {
    using namespace std::chrono_literals;
    // Times are passed in and not read from a clock, so minutes go by without waiting. The shell's
    // own test below does the same.
    const PageEnds::Clock::time_point t0{};
    // An end exactly 60 s old no longer counts. At 60 s the ends at 30 s and 60 s make two, so the
    // page reloads; at 59.999 s the one at 0 still counts and makes three. With one every 40 s, no
    // minute holds more than two.
    const struct {
        const char* name;
        std::vector<std::chrono::milliseconds> at;
        std::vector<bool> reload;
    } cases[] = {
        {"three quick ends", {0ms, 1s, 2s}, {true, true, false}},
        {"the third within the minute", {0ms, 30s, 59'999ms}, {true, true, false}},
        {"the first a minute old", {0ms, 30s, 60s}, {true, true, true}},
        {"one every 40 s", {0ms, 40s, 80s, 120s, 160s}, {true, true, true, true, true}},
        {"stopped stays stopped", {0ms, 1s, 2s, 3s}, {true, true, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case, since record() remembers earlier ends and its answers depend on them.
        PageEnds ends;
        std::vector<bool> got;
        for (const auto at : c.at) got.push_back(ends.record(t0 + at));
        EXPECT_EQ(got, c.reload);
    }
}

// Each end is told to the page handler as a loss, and what becomes of the page follows the
// count and the window: a hidden page loaded on demand waits for its next showing.
TEST(PageEndsTest, TheShellReloadsTellsAndGivesUp) {
    using namespace std::chrono_literals;
    const AppContext context = test_context();
    RecordingShell shell(context);
    std::vector<std::pair<std::string, PageChange>> told;
    shell.set_page_handler(
        [&](std::string_view label, PageChange change) { told.emplace_back(label, change); });
    const PageEnds::Clock::time_point t0{};

    EXPECT_EQ(shell.on_page_process_ended("main", "crashed", t0), PageEndVerdict::reload);
    // Coming back does not clear the count: the end at 2 s below is still main's third and stops
    // the reloads.
    shell.on_page_back("main");
    EXPECT_EQ(shell.on_page_process_ended("main", "crashed", t0 + 1s), PageEndVerdict::reload);
    // Each page counts its own ends.
    EXPECT_EQ(shell.on_page_process_ended("overlay", "crashed", t0 + 1s), PageEndVerdict::reload);
    EXPECT_EQ(shell.on_page_process_ended("main", "crashed", t0 + 2s), PageEndVerdict::give_up);
    // The end that gives up is told as a loss like the others, so the handler cannot tell from the
    // change alone that no reload follows.
    EXPECT_THAT(told, ElementsAre(Pair("main", PageChange::lost), Pair("main", PageChange::back),
                                  Pair("main", PageChange::lost), Pair("overlay", PageChange::lost),
                                  Pair("main", PageChange::lost)));

    // The recorded shell reports every window as hidden here, yet main and overlay were reloaded
    // above; waiting for the next showing is for pages loaded on demand.
    EXPECT_EQ(shell.on_page_process_ended("tray", "crashed", t0), PageEndVerdict::load_when_needed);
    shell.visible = true;
    // Now that the window counts as visible, the page is needed at once. This is the tray's second
    // end within the minute, still below the limit.
    EXPECT_EQ(shell.on_page_process_ended("tray", "crashed", t0 + 1s), PageEndVerdict::reload);
}

// The first answer wins and later ones are ignored. A reply destroyed while still pending answers
// with a failure, so the page's call ends. A move hands that duty on: the source is no longer
// pending, and destroying both objects still gives one answer.
TEST(ReplyTest, AnswersOnceAndNeverHangs) {
    ReplyProbe first;
    {
        Reply r = first.reply();
        r.resolve("1");
        r.reject("too late");
    }
    EXPECT_EQ(first.answers(), 1);
    EXPECT_TRUE(first.answer()->ok);

    ReplyProbe dropped;
    { Reply r = dropped.reply(); }
    ASSERT_TRUE(dropped.answer());
    EXPECT_FALSE(dropped.answer()->ok);

    ReplyProbe moved;
    {
        Reply a = moved.reply();
        Reply b = std::move(a);
        EXPECT_FALSE(a.pending());
        b.resolve("2");
    }
    EXPECT_EQ(moved.answers(), 1);
    EXPECT_EQ(moved.answer()->text, "2");
}

TEST(AppContextTest, FourWindowsAsTheShellCreatesThem) {
    const AppContext context = test_context();
    EXPECT_EQ(context.identifier, "com.quillmarai.desktop");
    EXPECT_EQ(context.version, "0.1.3");
    // The indexes below need all four windows. Their order matters to other tests too, which take
    // windows[0] for main and windows[3] for the tray.
    ASSERT_EQ(context.windows.size(), 4u);
    const char* labels[] = {"main", "overlay", "composer", "tray"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(context.windows[i].label, labels[i]);
        EXPECT_TRUE(context.windows[i].title.starts_with(context.product_name));
        EXPECT_EQ(context.windows[i].visible, i == 0);
        EXPECT_FALSE(context.windows[i].decorations);
    }
    const WindowSpec* overlay = context.window("overlay");
    ASSERT_NE(overlay, nullptr);
    EXPECT_EQ(overlay->placement, WindowPlacement::at);
    EXPECT_EQ(overlay->position.x, 60);
    EXPECT_EQ(overlay->position.y, 400);
    EXPECT_TRUE(overlay->transparent && overlay->always_on_top && !overlay->taskbar);
    EXPECT_EQ(context.window("main")->min_size->width, 360);
    EXPECT_FALSE(context.window("tray")->resizable);
    EXPECT_EQ(context.window("tray")->background->b, 45);
    // An unknown label gives a null pointer, so callers must check before they use the result.
    EXPECT_EQ(context.window("settings"), nullptr);
    EXPECT_TRUE(context.page_may(WindowOp::start_resizing));
    EXPECT_EQ(context.updater.version_bound_signatures, true);
    EXPECT_TRUE(context.updater.endpoint.empty() || context.updater.endpoint.ends_with("/stable/latest.json"));
}

// Software GL is told by the render nodes this user may open, or by the player forcing it
// with a value Mesa takes as true: 1, or true, yes or y in any case.
TEST(SoftwareGl, ToldByTheRenderNodesAndTheSoftwareSwitch) {
    struct Case {
        const char* name;
        std::vector<const char*> nodes;  // files in the folder; none: no folder at all
        std::optional<std::string> forced;
        bool software;
    };
    // The switch can only turn software on: "0", "2", "on" or an empty value leaves the answer to
    // the nodes. A card node alone does not count as a GPU; a render node must be there.
    const std::vector<Case> cases = {
        {"no folder (no GPU passed to this machine)", {}, std::nullopt, true},
        {"a display node but no render node", {"card0"}, std::nullopt, true},
        {"a render node", {"card0", "renderD128"}, std::nullopt, false},
        {"a render node, software forced", {"renderD128"}, "1", true},
        {"a render node, software forced with a word", {"renderD128"}, "true", true},
        {"a render node, software forced with a word in capitals", {"renderD128"}, "TRUE", true},
        {"a render node, software forced with yes", {"renderD128"}, "Yes", true},
        {"a render node, software forced with y", {"renderD128"}, "y", true},
        {"a render node, the switch off", {"renderD128"}, "0", false},
        {"a render node, the switch off with a word", {"renderD128"}, "false", false},
        {"a render node, the switch off with n", {"renderD128"}, "n", false},
        {"a render node, the switch off with off", {"renderD128"}, "off", false},
        {"a render node, the switch on with on (not a word Mesa takes)", {"renderD128"}, "on", false},
        {"a render node, a number other than 1", {"renderD128"}, "2", false},
        {"a render node, the switch empty", {"renderD128"}, "", false},
    };
    for (const Case& c : cases) {
        const test::TempDir dir("quillmar-dri");
        const std::filesystem::path dri = dir.path() / "dri";
        // With no nodes listed the folder is not made at all, so that case is about a missing
        // folder, not an empty one.
        if (!c.nodes.empty()) std::filesystem::create_directories(dri);
        // Opening the stream creates the file, and the temporary closes it at the end of the
        // statement. A plain file is enough to stand for a device node here.
        for (const char* node : c.nodes) std::ofstream(dri / node) << "";
        // Stands in for the process environment, so a variable set on the machine that runs the
        // tests cannot change the outcome. Any other name reads as unset.
        const EnvLookup getenv = [&](const char* name) -> std::optional<std::string> {
            return std::string_view(name) == "LIBGL_ALWAYS_SOFTWARE" ? c.forced : std::nullopt;
        };
        EXPECT_EQ(gl_is_software(dri, getenv), c.software) << c.name;
    }
}

}  // namespace
}  // namespace quillmar::desktop
