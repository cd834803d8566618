#include "internal/terminal/screen_snapshot.hpp"
#include "internal/terminal/session_limits.hpp"

#include <vterm.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/terminal/message.hpp"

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

// A cell without a character, whatever its look.
bool isEmpty(const VTermScreenCell& c) { return c.chars[0] == 0 || c.chars[0] == ' '; }

// One row of cells as text that starts and ends with the default look;
// blanks at its end are left out. Without `styled` only the characters are
// written, every cell in the default look.
template <class CellAt>
std::string renderRow(int cols, CellAt cellAt, bool styled = true) {
  int end = cols;
  while (end > 0 && (styled ? isBlank(cellAt(end - 1)) : isEmpty(cellAt(end - 1)))) end--;
  std::string out;
  pen current = pen::plain();
  for (int col = 0; col < end; col++) {
    const VTermScreenCell c = cellAt(col);
    if (c.chars[0] == kWideCharContinuation) continue;
    const pen p = styled ? pen::of(c) : pen::plain();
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

// A row of renderRow's without its SGR sequences (the only escapes it
// writes, each ending in 'm'), and without the blanks at its end that only
// their look had kept.
std::string withoutPens(std::string_view row) {
  std::string out;
  out.reserve(row.size());
  for (size_t i = 0; i < row.size();) {
    if (row[i] == '\x1b') {
      const size_t m = row.find('m', i);
      i = m == std::string_view::npos ? row.size() : m + 1;
      continue;
    }
    out.push_back(row[i++]);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// What `text` adds to the output message that carries a picture: escaped for
// a JSON string, and written twice, as "data" and as "text". `scratch` is
// the buffer the escaping is measured in.
size_t carriedSize(std::string_view text, std::string& scratch) {
  scratch.clear();
  AppendJSONEscaped(scratch, text);
  return 2 * scratch.size();
}

// A history line's own line break, as carried.
constexpr size_t kCarriedLineBreak = 2 * 4;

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

  // The screen's rows, with their looks when `styled`; nothing when, so
  // drawn, they alone would carry more than `budget`.
  std::optional<std::vector<std::string>> drawRows(bool styled, size_t budget, std::string& scratch) const {
    std::vector<std::string> rows;
    rows.reserve(static_cast<size_t>(size.rows));
    size_t carried = 0;
    for (int r = 0; r < size.rows; r++) {
      rows.push_back(renderRow(
          size.cols,
          [this, r](int col) {
            VTermScreenCell cell{};
            vterm_screen_get_cell(screen, VTermPos{r, col}, &cell);
            return cell;
          },
          styled));
      carried += carriedSize(rows.back(), scratch) + kCarriedLineBreak;
      if (styled && carried > budget) return std::nullopt;
    }
    return rows;
  }

  // Everything after the history: the screen's rows and the cursor.
  std::string drawScreen(const std::vector<std::string>& rows, VTermPos cursor) const {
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
    return tail;
  }

  std::string draw(size_t maxBytes) const {
    // What the picture's text may carry once the message's keys and ids
    // have their room.
    const size_t budget = maxBytes > kSnapshotEnvelopeBytes ? maxBytes - kSnapshotEnvelopeBytes : 0;
    std::string scratch;
    VTermPos cursor{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt.get()), &cursor);

    // Reset, then clear the screen and the viewer's own scrollback.
    const std::string head = "\x1b" "c\x1b[H\x1b[2J\x1b[3J";
    // The screen keeps its looks while they fit by themselves; otherwise its
    // characters alone go, whatever they carry: a viewer must see the screen
    // the shell has, only its colours may be lost.
    std::optional<std::vector<std::string>> rows = drawRows(true, budget, scratch);
    if (!rows) rows = drawRows(false, budget, scratch);
    const std::string tail = drawScreen(*rows, cursor);
    rows.reset();

    // The history in what is left: with its looks when all of it fits so,
    // else as plain text, newest lines first, the oldest left out.
    size_t used = carriedSize(head, scratch) + carriedSize(tail, scratch);
    size_t styledFirst = m.history.size();
    while (styledFirst > 0) {
      const size_t cost = carriedSize(m.history[styledFirst - 1], scratch) + kCarriedLineBreak;
      if (used + cost > budget) break;
      used += cost;
      styledFirst--;
    }
    std::vector<std::string> plain;
    if (styledFirst > 0) {
      used = carriedSize(head, scratch) + carriedSize(tail, scratch);
      for (size_t i = m.history.size(); i > 0; i--) {
        std::string line = withoutPens(m.history[i - 1]);
        const size_t cost = carriedSize(line, scratch) + kCarriedLineBreak;
        if (used + cost > budget) break;
        used += cost;
        plain.push_back(std::move(line));
      }
      std::reverse(plain.begin(), plain.end());
    }

    std::string out = head;
    if (styledFirst == 0) {
      for (const std::string& line : m.history) {
        out += line;
        out += "\r\n";
      }
    } else {
      for (const std::string& line : plain) {
        out += line;
        out += "\r\n";
      }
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
