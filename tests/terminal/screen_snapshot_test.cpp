// The screen picture: what a terminal that is reset and then fed the picture
// shows must be what the recorded output left on the screen. The check is a
// round trip: drawing the picture's own screen again gives the same picture.
#include "internal/terminal/screen_snapshot.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vterm.h>

#include <algorithm>
#include <string>
#include <vector>

namespace terminal {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr size_t kLines = 1000;
constexpr size_t kBytes = 64 * 1024;

ScreenRecording recording(std::vector<std::string> chunks, ScreenSize size = {80, 24}) {
  ScreenRecording rec;
  rec.initial = size;
  for (auto& c : chunks) rec.chunks.push_back(std::make_shared<const std::string>(std::move(c)));
  return rec;
}

std::string render(const ScreenRecording& rec, size_t lines = kLines, size_t bytes = kBytes) {
  auto r = RenderScreenSnapshot(rec, lines, bytes);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::string();
}

// The picture drawn on a fresh terminal of the final size, pictured again.
std::string again(const std::string& picture, ScreenSize size) { return render(recording({picture}, size)); }

std::string numbered(int from, int to, const std::string& tail = "") {
  std::string out;
  for (int i = from; i <= to; i++) out += "line " + std::to_string(i) + tail + "\r\n";
  return out;
}

TEST(ScreenSnapshot, RoundTripKeepsWhatIsOnScreen) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> present;  // in the picture
    std::vector<std::string> absent;
  } cases[] = {
      // Blanks at the ends of rows are left out; the cursor says where it is.
      {"plain prompt", {"$ ls\r\nREADME  src\r\n$ "}, {"\x1b[3J$ ls\r\nREADME  src\r\n$\x1b[3G"}, {}},
      {"bold red, then plain", {"\x1b[1;31mred\x1b[0m plain"}, {"\x1b[0;1;31mred\x1b[0m plain"}, {}},
      {"16, 256 and true colours",
       {"\x1b[92;104mA\x1b[38;5;200;48;5;17mB\x1b[38;2;1;2;3;48;2;250;251;252mC\x1b[m"},
       {";92;104mA", ";38;5;200;48;5;17mB", ";38;2;1;2;3;48;2;250;251;252mC"},
       {}},
      {"italic underline blink reverse strike",
       {"\x1b[3mi\x1b[23;4mu\x1b[24;5mb\x1b[25;7mr\x1b[27;9ms\x1b[m"},
       {"\x1b[0;3mi", "\x1b[0;4mu", "\x1b[0;5mb", "\x1b[0;7mr", "\x1b[0;9ms"},
       {}},
      // Escape sequences split across chunks (characters never are: the
      // shell session sends whole characters only).
      {"split sequences", {"\x1b[3", "1mR\xc3\xa9\x1b", "[0m"}, {"\x1b[0;31mR\xc3\xa9\x1b[m"}, {}},
      {"wide and combining characters", {"\xe4\xb8\xad\xe6\x96\x87|e\xcc\x81|"}, {"\xe4\xb8\xad\xe6\x96\x87|e\xcc\x81|"}, {}},
      {"hidden cursor", {"text\x1b[?25l"}, {"\x1b[?25l"}, {}},
      {"cursor shown again", {"text\x1b[?25l", "\x1b[?25h"}, {}, {"\x1b[?25l"}},
      {"alternate screen",
       {numbered(1, 30), "\x1b[?1049h\x1b[H\x1b[2Jeditor top\x1b[10;5Hmiddle"},
       {"\x1b[?1049h", "editor top", "\x1b[10;1H    middle", "line 7\r\n"},
       {}},
      {"alternate screen left", {"\x1b[?1049hfull screen app\x1b[?1049l", "back"}, {"back"}, {"\x1b[?1049h", "full screen app"}},
      {"cleared screen", {numbered(1, 10), "\x1b[H\x1b[2Jfresh"}, {"fresh"}, {"line 3\r\n"}},
      // Answers to queries have nowhere to go and change nothing.
      {"queries", {"\x1b[6n\x1b[c\x1b]0;title\x07ok"}, {"ok"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pic = render(recording(c.chunks));
    EXPECT_THAT(pic, StartsWith("\x1b" "c\x1b[H\x1b[2J"));
    for (const auto& p : c.present) EXPECT_THAT(pic, HasSubstr(p));
    for (const auto& a : c.absent) EXPECT_THAT(pic, Not(HasSubstr(a)));
    EXPECT_EQ(again(pic, {80, 24}), pic);
  }
}

// Lines that scrolled off come before the screen, newest kept, so that the
// screen's rows land on the viewer's screen and the history in its scrollback.
TEST(ScreenSnapshot, HistoryBeforeTheScreen) {
  const std::string pic = render(recording({numbered(1, 100)}));
  // 100 lines and the empty line the cursor sits on: 77 scrolled off.
  EXPECT_THAT(pic, HasSubstr("\x1b[3Jline 1\r\nline 2\r\n"));
  EXPECT_THAT(pic, HasSubstr("line 100\r\n"));
  EXPECT_THAT(pic, EndsWith("\x1b[1G"));
  EXPECT_EQ(again(pic, {80, 24}), pic);
}

TEST(ScreenSnapshot, HistoryBounds) {
  struct Case {
    const char* name;
    std::string output;
    size_t lines, bytes;
    std::string firstKept, firstDropped, last;
  } cases[] = {
      // 3000 lines and the cursor's empty one on 24 rows: 2977 scrolled off.
      {"line count", numbered(1, 3000), 1000, 1 << 20, "\x1b[3Jline 1978\r\n", "line 1977\r\n", "line 3000"},
      {"byte budget", numbered(1, 3000, std::string(90, '.')), 1000, 64 * 1024, "", "line 1978.", "line 3000."},
      {"no history at all", numbered(1, 100), 0, 1 << 20, "\x1b[3Jline 78\r\n", "line 77\r\n", "line 100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pic = render(recording({c.output}), c.lines, c.bytes);
    EXPECT_LE(pic.size(), c.bytes);
    if (!c.firstKept.empty()) EXPECT_THAT(pic, HasSubstr(c.firstKept));
    EXPECT_THAT(pic, Not(HasSubstr(c.firstDropped)));
    EXPECT_THAT(pic, HasSubstr(c.last));  // the screen always goes in whole
  }
}

// Output is laid out at the size the terminal had when it was written.
TEST(ScreenSnapshot, ResizesApplyWhereTheyHappened) {
  const std::string wide(60, 'w');
  ScreenRecording rec = recording({wide + "\r\n", wide + "\r\n"}, {40, 10});
  rec.resizes.push_back({1, ScreenSize{80, 10}});
  const std::string pic = render(rec);
  // Written at 40 columns the first line wrapped; the second, at 80, did not.
  EXPECT_THAT(pic, HasSubstr(std::string(40, 'w') + "\r\n" + std::string(20, 'w') + "\r\n" + wide + "\r\n"));
  EXPECT_EQ(again(pic, {80, 10}), pic);

  // A resize after the last chunk still sets the picture's size: the
  // history is pushed off a screen of the new height.
  ScreenRecording grown = recording({numbered(1, 30), "x"}, {80, 24});
  grown.resizes.push_back({2, ScreenSize{100, 50}});
  const std::string big = render(grown);
  std::string feeds;
  for (int i = 1; i < 50; i++) feeds += "\r\n";
  EXPECT_THAT(big, HasSubstr("line 7\r\n" + feeds + "\x1b[H\x1b[J"));
  EXPECT_EQ(again(big, {100, 50}), big);
}

// What a viewer of its own size shows after a picture: the row the cursor is
// on and the one above it (trailing blanks cut), and the cursor's column.
struct Shown {
  std::string above, at;
  int col = 0;
};

Shown show(const std::string& picture, ScreenSize viewer) {
  VTerm* vt = vterm_new(viewer.rows, viewer.cols);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_reset(screen, 1);
  vterm_input_write(vt, picture.data(), picture.size());
  VTermPos cursor{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt), &cursor);
  auto row = [&](int r) {
    if (r < 0) return std::string();
    std::string text(4 * static_cast<size_t>(viewer.cols), '\0');
    const VTermRect rect{r, r + 1, 0, viewer.cols};
    text.resize(vterm_screen_get_text(screen, text.data(), text.size(), rect));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  };
  Shown out{row(cursor.row - 1), row(cursor.row), cursor.col};
  vterm_free(vt);
  return out;
}

// A new viewer's own size reaches the shell only after its picture: a viewer
// lower or taller than the shell's screen must still find the cursor on the
// row that holds it, the rows above it in place.
TEST(ScreenSnapshot, ViewerOfAnotherHeightFindsTheCursorOnItsRow) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    ScreenSize shell, viewer;
    Shown want;
  } cases[] = {
      // A new shell's first prompt at the top of a screen taller than the viewer.
      {"prompt at the top, lower viewer", {"# "}, {120, 40}, {99, 29}, {"", "#", 2}},
      {"prompt after a clear, lower viewer", {numbered(1, 50), "\x1b[H\x1b[2J$ ls\r\na b\r\n$ "}, {80, 24}, {80, 10},
       {"a b", "$", 2}},
      {"prompt at the bottom, lower viewer", {numbered(1, 100), "$ "}, {80, 24}, {80, 10}, {"line 100", "$", 2}},
      {"prompt at the bottom, taller viewer", {numbered(1, 100), "$ "}, {80, 24}, {80, 50}, {"line 100", "$", 2}},
      {"prompt at the top, taller viewer", {"# "}, {80, 24}, {80, 50}, {"", "#", 2}},
      // Rows below the cursor are drawn too, and the cursor is moved back up.
      {"cursor above the last row, lower viewer", {"one\r\ntwo\r\nthree\r\nfour\x1b[3;4H"}, {80, 24}, {80, 3},
       {"two", "three", 3}},
      {"same height", {numbered(1, 100), "$ "}, {80, 24}, {80, 24}, {"line 100", "$", 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Shown got = show(render(recording(c.chunks, c.shell)), c.viewer);
    EXPECT_EQ(got.at, c.want.at);
    EXPECT_EQ(got.above, c.want.above);
    EXPECT_EQ(got.col, c.want.col);
  }
}

TEST(ScreenSnapshot, EmptyRecordingIsABlankScreen) {
  const std::string pic = render(recording({}));
  EXPECT_THAT(pic, StartsWith("\x1b" "c"));
  EXPECT_THAT(pic, EndsWith("\x1b[1G"));
}

}  // namespace
}  // namespace terminal

namespace terminal {
namespace {

// A model kept between pictures reads only what is new, and draws what a
// fresh model that read the same output from the start draws: when the
// recording grew, was resized in between or after its last chunk, and when
// its oldest chunks (already read) have left it. When chunks it never read
// have left, it starts afresh from the recording.
TEST(ScreenModel, LaterPicturesMatchFreshOnes) {
  std::vector<std::string> all;
  for (int i = 1; i <= 300; i++) {
    all.push_back((i % 7 == 0 ? "\x1b[32m" : "") + std::string("row ") + std::to_string(i) + "\x1b[m\r\n");
  }
  auto slice = [&](size_t from, size_t to, std::vector<std::pair<size_t, ScreenSize>> resizes = {}) {
    ScreenRecording rec = recording(std::vector<std::string>(all.begin() + from, all.begin() + to), {80, 24});
    rec.firstChunk = from;
    for (auto& [at, size] : resizes) rec.resizes.push_back({at - from, size});
    return rec;
  };
  ScreenModel model;
  struct Step {
    const char* name;
    ScreenRecording rec, same;
  } steps[] = {
      {"first 100", slice(0, 100), slice(0, 100)},
      {"grown to 150", slice(0, 150), slice(0, 150)},
      {"same again", slice(0, 150), slice(0, 150)},
      {"oldest 20 gone, grown to 180, resized at 160", slice(20, 180, {{160, ScreenSize{60, 10}}}),
       slice(0, 180, {{160, ScreenSize{60, 10}}})},
      {"resized after the last chunk", slice(20, 180, {{160, ScreenSize{60, 10}}, {180, ScreenSize{70, 12}}}),
       slice(0, 180, {{160, ScreenSize{60, 10}}, {180, ScreenSize{70, 12}}})},
      {"unread chunks gone: starts afresh", slice(250, 300), slice(250, 300)},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    auto got = model.Render(s.rec, kLines, kBytes);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, render(s.same));
  }

  // Read in small steps (resizes between them and after the last chunk),
  // then drawn: the same as drawn in one go.
  ScreenModel stepped;
  const ScreenRecording rec = slice(0, 200, {{50, ScreenSize{60, 10}}, {200, ScreenSize{90, 30}}});
  for (int i = 0; stepped.Fed() < 200 && i < 100; i++) ASSERT_FALSE(stepped.Feed(rec, kLines, 7));
  EXPECT_EQ(stepped.Fed(), 200u);
  auto got = stepped.Render(rec, kLines, kBytes);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, render(rec));
}

}  // namespace
}  // namespace terminal

#include "internal/terminal/message.hpp"
#include "internal/terminal/session_limits.hpp"

namespace terminal {
namespace {

// `text` as a shell's reads of at most 4 KiB would bring it.
std::vector<std::string> pieces(const std::string& text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size(); i += 4096) out.push_back(text.substr(i, 4096));
  return out;
}

// A terminal fed some text: what its rows show, and the lines it pushed into
// its scrollback, as a viewer's terminal would have them.
class Terminal {
 public:
  explicit Terminal(ScreenSize size) : size_(size), vt_(vterm_new(size.rows, size.cols)) {
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    callbacks_.sb_pushline = [](int cols, const VTermScreenCell* cells, void* user) {
      auto* self = static_cast<Terminal*>(user);
      std::string line;
      for (int c = 0; c < cols; c++) {
        if (cells[c].chars[0] == 0xFFFFFFFFu) continue;
        line += cells[c].chars[0] == 0 ? std::string(" ") : utf8(cells[c]);
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      self->scrollback.push_back(line);
      return 1;
    };
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    vterm_screen_reset(screen_, 1);
  }
  ~Terminal() { vterm_free(vt_); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // In pieces of a shell's read: libvterm takes no single write of megabytes.
  void feed(const std::string& text) {
    for (const std::string& piece : pieces(text)) vterm_input_write(vt_, piece.data(), piece.size());
  }

  // Each row's characters, blanks at its end left out.
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (int r = 0; r < size_.rows; r++) {
      std::string text(4 * 6 * static_cast<size_t>(size_.cols), '\0');
      text.resize(vterm_screen_get_text(screen_, text.data(), text.size(), VTermRect{r, r + 1, 0, size_.cols}));
      while (!text.empty() && text.back() == ' ') text.pop_back();
      out.push_back(text);
    }
    return out;
  }

  // Each cell's boldness, inversion and colours, as text.
  std::string looks() const {
    std::string out;
    for (int r = 0; r < size_.rows; r++) {
      for (int c = 0; c < size_.cols; c++) {
        VTermScreenCell cell{};
        vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell);
        auto color = [](const VTermColor& k) {
          if (VTERM_COLOR_IS_DEFAULT_FG(&k) || VTERM_COLOR_IS_DEFAULT_BG(&k)) return std::string("d");
          if (VTERM_COLOR_IS_INDEXED(&k)) return std::to_string(k.indexed.idx);
          return std::to_string(k.rgb.red) + "." + std::to_string(k.rgb.green) + "." + std::to_string(k.rgb.blue);
        };
        out += std::to_string(cell.attrs.bold) + std::to_string(cell.attrs.reverse) + color(cell.fg) + "/" +
               color(cell.bg) + " ";
      }
    }
    return out;
  }

  std::vector<std::string> scrollback;

 private:
  static std::string utf8(const VTermScreenCell& cell) {
    std::string out;
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; i++) {
      const uint32_t cp = cell.chars[i];
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        out += {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
      } else if (cp < 0x10000) {
        out += {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                static_cast<char>(0x80 | (cp & 0x3F))};
      } else {
        out += {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
      }
    }
    return out;
  }

  ScreenSize size_;
  VTerm* vt_;
  VTermScreen* screen_ = nullptr;
  VTermScreenCallbacks callbacks_{};
};

// `rows` rows of `cells` each, every cell one of `pattern` in turn; the
// cursor stays on the last row, so nothing scrolls.
std::string filled(ScreenSize size, const std::vector<std::string>& pattern, int cellsPerRow) {
  std::string out;
  for (int r = 0; r < size.rows; r++) {
    if (r > 0) out += "\r\n";
    for (int c = 0; c < cellsPerRow; c++) out += pattern[static_cast<size_t>(r + c) % pattern.size()];
  }
  return out + "\x1b[m";
}

std::string colouredLines(int count, int width) {
  std::string out;
  for (int i = 1; i <= count; i++) {
    const std::string text = "line " + std::to_string(i) + " ";
    out += "\x1b[" + std::to_string(31 + i % 7) + "m" + text + std::string(static_cast<size_t>(width) - text.size(), '=') +
           "\x1b[m\r\n";
  }
  return out + "\x1b[1;33m$\x1b[m ";
}

// However much the screen holds, its picture travels in one bounded message,
// and a viewer that draws it sees the characters the shell's screen has and
// the newest lines of its history; only colours and older history may go,
// and only past the bound. When the screen's characters alone do not fit,
// they still go whole, without any looks or history.
TEST(ScreenSnapshot, PictureMessageIsBoundedAndShowsTheScreensText) {
  const ScreenSize largest{kMaxTerminalCols, kMaxTerminalRows};
  const std::string wide = "\xe4\xb8\xad";  // two columns
  struct Case {
    const char* name;
    ScreenSize size;
    std::string output;
    bool looksKept;       // on the screen
    bool textOverBound;   // the screen's characters alone carry more than the bound
    size_t historyAtLeast;
  } cases[] = {
      {"plain prompt", {80, 24}, "$ ls\r\nREADME  src\r\n\x1b[1;32m$\x1b[m ", true, false, 0},
      {"alternating looks on every cell of the largest screen", largest,
       filled(largest, {"\x1b[1;31mA", "\x1b[0;44mb"}, largest.cols), false, true, 0},
      {"alternating colours on blanks of the largest screen", largest,
       filled(largest, {"\x1b[41m ", "\x1b[42m "}, largest.cols) + "\x1b[H$ ", false, false, 0},
      {"long coloured history", {250, 24}, colouredLines(3000, 200), true, false, 200},
      {"wide characters with colours on the largest screen", largest,
       filled(largest, {"\x1b[35m" + wide, "\x1b[36m" + wide}, largest.cols / 2), false, true, 0},
      {"wide characters with colours", {80, 24}, filled({80, 24}, {"\x1b[35m" + wide, "\x1b[36m" + wide}, 40), true,
       false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal shell(c.size);
    shell.feed(c.output);
    const std::string pic = render(recording(pieces(c.output), c.size), kSnapshotHistoryLines, kMaxSnapshotBytes);

    OutputMessage msg;
    msg.Data = pic;
    msg.Text = pic;
    msg.SessionID = "0f8fad5b-d9cb-469f-a165-70867728950e";
    msg.TaskID = "7c9e6679-7425-40de-944c-e07fc1f90ae7";
    msg.Snapshot = true;
    auto encoded = EncodeOutputMessage(msg);
    ASSERT_TRUE(encoded.ok());
    const std::vector<std::string> shown = shell.rows();
    if (c.textOverBound) {
      // The screen's characters and the few escapes that place them, twice.
      size_t text = 0;
      for (const std::string& row : shown) text += row.size() + 4;
      EXPECT_LE(encoded->size(), 2 * (text + 256) + 256);
      EXPECT_THAT(pic, Not(HasSubstr("\x1b[0;")));
    } else {
      EXPECT_LE(encoded->size(), kMaxSnapshotBytes);
    }

    Terminal viewer(c.size);
    viewer.feed(pic);
    EXPECT_EQ(viewer.rows(), shown);
    if (c.looksKept) {
      EXPECT_EQ(viewer.looks(), shell.looks());
    }
    // The viewer's scrollback is the newest part of the shell's.
    ASSERT_LE(viewer.scrollback.size(), shell.scrollback.size());
    EXPECT_GE(viewer.scrollback.size(), c.historyAtLeast);
    EXPECT_TRUE(std::equal(viewer.scrollback.rbegin(), viewer.scrollback.rend(), shell.scrollback.rbegin()));
  }
}

}  // namespace
}  // namespace terminal
