#include "internal/terminal/screen_snapshot.hpp"
#include "internal/terminal/session_limits.hpp"

#include <vterm.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>

#include "internal/base/error.hpp"

namespace terminal {
namespace {

constexpr uint32_t kWideCharContinuation = 0xFFFFFFFFu;

struct vtermDeleter {
  void operator()(VTerm* vt) const { vterm_free(vt); }
};

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x110000) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out += "\xEF\xBF\xBD";
  }
}

// The parts of a cell's look that SGR sets.
struct pen {
  VTermScreenCellAttrs attrs{};
  VTermColor fg{};
  VTermColor bg{};

  static pen of(const VTermScreenCell& c) {
    pen p;
    p.attrs = c.attrs;
    p.fg = c.fg;
    p.bg = c.bg;
    return p;
  }
  static pen plain() {
    pen p;
    p.fg.type = VTERM_COLOR_DEFAULT_FG;
    p.bg.type = VTERM_COLOR_DEFAULT_BG;
    return p;
  }
};

bool sameColor(const VTermColor& a, const VTermColor& b, uint8_t defaultFlag) {
  const bool ad = (a.type & defaultFlag) != 0;
  const bool bd = (b.type & defaultFlag) != 0;
  if (ad || bd) return ad == bd;
  if (VTERM_COLOR_IS_INDEXED(&a) != VTERM_COLOR_IS_INDEXED(&b)) return false;
  if (VTERM_COLOR_IS_INDEXED(&a)) return a.indexed.idx == b.indexed.idx;
  return a.rgb.red == b.rgb.red && a.rgb.green == b.rgb.green && a.rgb.blue == b.rgb.blue;
}

bool samePen(const pen& a, const pen& b) {
  return a.attrs.bold == b.attrs.bold && a.attrs.underline == b.attrs.underline && a.attrs.italic == b.attrs.italic &&
         a.attrs.blink == b.attrs.blink && a.attrs.reverse == b.attrs.reverse && a.attrs.strike == b.attrs.strike &&
         sameColor(a.fg, b.fg, VTERM_COLOR_DEFAULT_FG) && sameColor(a.bg, b.bg, VTERM_COLOR_DEFAULT_BG);
}

void appendColor(std::string& out, const VTermColor& c, bool background) {
  if (VTERM_COLOR_IS_DEFAULT_FG(&c) && !background) return;
  if (VTERM_COLOR_IS_DEFAULT_BG(&c) && background) return;
  if (VTERM_COLOR_IS_INDEXED(&c)) {
    const int idx = c.indexed.idx;
    if (idx < 8) {
      out += ';' + std::to_string((background ? 40 : 30) + idx);
    } else if (idx < 16) {
      out += ';' + std::to_string((background ? 100 : 90) + idx - 8);
    } else {
      out += (background ? ";48;5;" : ";38;5;") + std::to_string(idx);
    }
    return;
  }
  out += (background ? ";48;2;" : ";38;2;") + std::to_string(c.rgb.red) + ';' + std::to_string(c.rgb.green) + ';' +
         std::to_string(c.rgb.blue);
}

// One SGR sequence that sets exactly `p`, starting from the default look.
void appendPen(std::string& out, const pen& p) {
  out += "\x1b[0";
  if (p.attrs.bold) out += ";1";
  if (p.attrs.italic) out += ";3";
  if (p.attrs.underline == VTERM_UNDERLINE_DOUBLE) {
    out += ";21";
  } else if (p.attrs.underline) {
    out += ";4";
  }
  if (p.attrs.blink) out += ";5";
  if (p.attrs.reverse) out += ";7";
  if (p.attrs.strike) out += ";9";
  appendColor(out, p.fg, false);
  appendColor(out, p.bg, true);
  out += 'm';
}

// A cell that shows nothing: no character and nothing a blank would show.
bool isBlank(const VTermScreenCell& c) {
  if (c.chars[0] != 0 && c.chars[0] != ' ') return false;
  return !c.attrs.reverse && !c.attrs.underline && !c.attrs.strike && VTERM_COLOR_IS_DEFAULT_BG(&c.bg);
}

// One row of cells as text that starts and ends with the default look;
// blanks at its end are left out.
template <class CellAt>
std::string renderRow(int cols, CellAt cellAt) {
  int end = cols;
  while (end > 0 && isBlank(cellAt(end - 1))) end--;
  std::string out;
  pen current = pen::plain();
  for (int col = 0; col < end; col++) {
    const VTermScreenCell c = cellAt(col);
    if (c.chars[0] == kWideCharContinuation) continue;
    const pen p = pen::of(c);
    if (!samePen(p, current)) {
      appendPen(out, p);
      current = p;
    }
    if (c.chars[0] == 0) {
      out.push_back(' ');
    } else {
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i] != 0; i++) appendUTF8(out, c.chars[i]);
    }
    if (c.width == 2) col++;
  }
  if (!samePen(current, pen::plain())) out += "\x1b[m";
  return out;
}

// What the screen callbacks collect while the recording is fed in.
struct model {
  std::deque<std::string> history;
  size_t maxHistory = 0;
  bool altScreen = false;
  bool cursorVisible = true;
};

int pushLine(int cols, const VTermScreenCell* cells, void* user) {
  auto* m = static_cast<model*>(user);
  if (m->maxHistory == 0) return 1;
  m->history.push_back(renderRow(cols, [cells](int col) { return cells[col]; }));
  if (m->history.size() > m->maxHistory) m->history.pop_front();
  return 1;
}

int setTermProp(VTermProp prop, VTermValue* val, void* user) {
  auto* m = static_cast<model*>(user);
  if (prop == VTERM_PROP_ALTSCREEN) m->altScreen = val->boolean != 0;
  if (prop == VTERM_PROP_CURSORVISIBLE) m->cursorVisible = val->boolean != 0;
  return 1;
}

// Answers the terminal would send back (device attributes, cursor reports)
// have nowhere to go.
void discardOutput(const char*, size_t, void*) {}

ScreenSize usable(ScreenSize s) {
  if (s.cols < 1) s.cols = 1;
  if (s.rows < 1) s.rows = 1;
  // A picture larger than any real terminal only costs memory.
  s.cols = std::min(s.cols, kMaxTerminalCols);
  s.rows = std::min(s.rows, kMaxTerminalRows);
  return s;
}

}  // namespace

struct ScreenModel::state {
  std::unique_ptr<VTerm, vtermDeleter> vt;
  VTermScreen* screen = nullptr;
  VTermScreenCallbacks callbacks{};
  model m;
  ScreenSize size;
  uint64_t fed = 0;  // number of the next chunk to read

  base::Error start(ScreenSize initial, size_t maxHistory, uint64_t firstChunk) {
    size = usable(initial);
    vt.reset(vterm_new(size.rows, size.cols));
    if (!vt) return base::NewError("screen model: out of memory");
    vterm_set_utf8(vt.get(), 1);
    vterm_output_set_callback(vt.get(), discardOutput, nullptr);
    screen = vterm_obtain_screen(vt.get());
    m = model();
    m.maxHistory = maxHistory;
    callbacks = VTermScreenCallbacks{};
    callbacks.sb_pushline = pushLine;
    callbacks.settermprop = setTermProp;
    vterm_screen_set_callbacks(screen, &callbacks, &m);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
    fed = firstChunk;
    return base::Error();
  }

  void resize(ScreenSize to) {
    to = usable(to);
    if (to == size) return;
    size = to;
    vterm_set_size(vt.get(), size.rows, size.cols);
  }

  std::string draw(size_t maxBytes) const {
    std::vector<std::string> rows;
    rows.reserve(static_cast<size_t>(size.rows));
    for (int r = 0; r < size.rows; r++) {
      rows.push_back(renderRow(size.cols, [this, r](int col) {
        VTermScreenCell cell{};
        vterm_screen_get_cell(screen, VTermPos{r, col}, &cell);
        return cell;
      }));
    }
    VTermPos cursor{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt.get()), &cursor);

    // Reset, then clear the screen and the viewer's own scrollback.
    std::string head = "\x1b" "c\x1b[H\x1b[2J\x1b[3J";
    std::string tail;
    if (m.altScreen) {
      // The main screen's rows are out of reach while the alternate one
      // shows; blank rows push the history into the viewer's scrollback.
      for (int r = 1; r < size.rows; r++) tail += "\r\n";
      tail += "\x1b[?1049h\x1b[H\x1b[2J";
      for (int r = 0; r < size.rows; r++) {
        if (rows[static_cast<size_t>(r)].empty()) continue;
        tail += "\x1b[" + std::to_string(r + 1) + ";1H" + rows[static_cast<size_t>(r)];
      }
      tail += "\x1b[" + std::to_string(cursor.row + 1) + ';' + std::to_string(cursor.col + 1) + 'H';
    } else {
      // A new viewer's own size reaches the shell only after its picture, so
      // nothing here may count on the viewer having the shell's height:
      // trailing blank rows would scroll a prompt at the top off a lower
      // viewer, and a cursor placed from the top misses its row on a taller
      // one. The history is pushed off by line feeds before the rows, the
      // rows end with the last one that shows something or holds the cursor,
      // and the cursor is placed from there. A viewer of the shell's height
      // still gets the exact screen.
      if (!m.history.empty()) {
        for (int r = 1; r < size.rows; r++) tail += "\r\n";
        tail += "\x1b[H\x1b[J";
      }
      int last = cursor.row;
      for (int r = size.rows - 1; r > last; r--) {
        if (!rows[static_cast<size_t>(r)].empty()) {
          last = r;
          break;
        }
      }
      for (int r = 0; r <= last; r++) {
        if (r > 0) tail += "\r\n";
        tail += rows[static_cast<size_t>(r)];
      }
      if (last > cursor.row) tail += "\x1b[" + std::to_string(last - cursor.row) + 'A';
      tail += "\x1b[" + std::to_string(cursor.col + 1) + 'G';
    }
    if (!m.cursorVisible) tail += "\x1b[?25l";

    // The newest history lines that fit.
    size_t used = head.size() + tail.size();
    size_t first = m.history.size();
    while (first > 0) {
      const size_t cost = m.history[first - 1].size() + 2;
      if (used + cost > maxBytes) break;
      used += cost;
      first--;
    }
    std::string out;
    out.reserve(used);
    out += head;
    for (size_t i = first; i < m.history.size(); i++) {
      out += m.history[i];
      out += "\r\n";
    }
    out += tail;
    return out;
  }
};

ScreenModel::ScreenModel() : s_(std::make_unique<state>()) {}
ScreenModel::~ScreenModel() = default;

base::Error ScreenModel::Feed(const ScreenRecording& rec, size_t maxHistoryLines, size_t maxChunks) {
  const uint64_t firstChunk = rec.firstChunk;
  const uint64_t end = firstChunk + rec.chunks.size();
  // What the model has read must be the start of this recording's chunks;
  // otherwise (chunks it never saw have left the replay) it starts afresh.
  if (!s_->vt || s_->fed < firstChunk || s_->fed > end || s_->m.maxHistory != maxHistoryLines) {
    if (base::Error err = s_->start(rec.initial, maxHistoryLines, firstChunk)) return err;
  }
  const size_t from = static_cast<size_t>(s_->fed - firstChunk);
  const size_t to = from + std::min(maxChunks, rec.chunks.size() - from);
  size_t nextResize = 0;
  // Resizes before `from` were applied when those chunks were read.
  while (nextResize < rec.resizes.size() && rec.resizes[nextResize].first < from) nextResize++;
  for (size_t i = from; i < to; i++) {
    while (nextResize < rec.resizes.size() && rec.resizes[nextResize].first <= i) {
      s_->resize(rec.resizes[nextResize++].second);
    }
    const OutputChunk& c = rec.chunks[i];
    if (c && !c->empty()) vterm_input_write(s_->vt.get(), c->data(), c->size());
  }
  // Resizes after the last chunk count once everything has been read.
  if (to == rec.chunks.size()) {
    while (nextResize < rec.resizes.size()) s_->resize(rec.resizes[nextResize++].second);
  }
  s_->fed = firstChunk + to;
  return base::Error();
}

uint64_t ScreenModel::Fed() const { return s_->vt ? s_->fed : 0; }

base::Result<std::string> ScreenModel::Render(const ScreenRecording& rec, size_t maxHistoryLines, size_t maxBytes) {
  if (base::Error err = Feed(rec, maxHistoryLines, rec.chunks.size())) return err;
  return s_->draw(maxBytes);
}

base::Result<std::string> RenderScreenSnapshot(const ScreenRecording& rec, size_t maxHistoryLines, size_t maxBytes) {
  ScreenModel model;
  return model.Render(rec, maxHistoryLines, maxBytes);
}

}  // namespace terminal
