#include "internal/terminal/browser_ui.hpp"

#include "internal/terminal/browser_assets.hpp"

namespace terminal {

namespace {

// The document up to the emulator's style sheet.
constexpr std::string_view kPageHead = R"HTML(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Talvek Terminal</title>
<style>
)HTML";

// The page's own style, the body, and the opening of the emulator's script.
constexpr std::string_view kPageBody = R"HTML(</style>
<style>
  html, body { margin: 0; height: 100%; }
  body {
    display: flex;
    flex-direction: column;
    background: #050805;
    color: #dce8d8;
    font-family: ui-monospace, SFMono-Regular, Consolas, monospace;
  }
  #toolbar {
    display: flex;
    align-items: center;
    gap: 8px;
    padding: 10px;
    background: #0a100a;
    border-bottom: 1px solid #213421;
  }
  #toolbar select, #toolbar button {
    background: #111b11;
    color: #f7c84b;
    border: 1px solid #365036;
    border-radius: 6px;
    padding: 8px 10px;
    font: inherit;
  }
  #state { margin-left: auto; display: flex; align-items: center; gap: 8px; }
  #status { color: #9aaa95; }
  #status-dot {
    width: 10px;
    height: 10px;
    border-radius: 50%;
    background: #5d6b59;
  }
  #status-dot[data-state="connected"] { background: #3fbf5f; }
  #status-dot[data-state="connecting"] { background: #f7c84b; }
  #status-dot[data-state="stalled"] { background: #f08a24; }
  #status-dot[data-state="disconnected"], #status-dot[data-state="error"] { background: #e0463c; }
  #terminal {
    flex: 1;
    min-height: 0;
    padding: 14px;
    background: #050805;
    outline: none;
  }
</style>
</head>
<body>
<div id="toolbar">
  <select id="task">
    <option value="1" selected>codex</option>
    <option value="2">ssh</option>
    <option value="3">shell</option>
    <option value="4">claude</option>
    <option value="5">other</option>
  </select>
  <button id="connect" type="button">连接</button>
  <button id="clear" type="button">清空</button>
  <span id="state"><span id="status-dot" data-state="idle" title="not connected"></span><span id="status">未连接</span></span>
</div>
<div id="terminal" tabindex="0"></div>
<script>
)HTML";

constexpr std::string_view kBetweenScripts = "\n</script>\n<script>\n";

// The page's script after its first statement, and the document end.
constexpr std::string_view kPageTail = R"HTML(
// Lines kept above the screen: enough to scroll back through a command's
// output, few enough that a flood of output leaves the tab's memory flat.
const SCROLLBACK_LINES = 5000;
const RECONNECT_FIRST_MS = 1000;
const RECONNECT_MAX_MS = 30000;
const PING_EVERY_MS = 10000;
const PONG_WITHIN_MS = 5000;

// Chinese label on the page, English for the dot's tooltip (readable without CJK fonts).
const STATES = {
  idle: ["未连接", "not connected"],
  connecting: ["连接中", "connecting"],
  connected: ["已连接", "connected"],
  disconnected: ["已断开", "disconnected"],
  error: ["连接错误", "connection error"],
  stalled: ["无响应", "stalled: the agent has not answered a ping for 5 s"],
};

const taskEl = document.getElementById("task");
const statusEl = document.getElementById("status");
const dotEl = document.getElementById("status-dot");
const terminalEl = document.getElementById("terminal");
const pageKey = new URLSearchParams(location.search).get("key");

const term = new Terminal({
  scrollback: SCROLLBACK_LINES,
  fontFamily: "ui-monospace, SFMono-Regular, Consolas, monospace",
  fontSize: 15,
  cursorBlink: true,
  theme: { background: "#050805", foreground: "#dce8d8", cursor: "#f7c84b", cursorAccent: "#050805",
           selectionBackground: "#365036" },
});
const fit = new FitAddon.FitAddon();
term.loadAddon(fit);
term.open(terminalEl);
// The emulator, for scripts that read its screen.
window.term = term;

let ws = null;
let state = "idle";
let retryTimer = null;
let retryDelay = RECONNECT_FIRST_MS;
let pingTimer = null;
let pongTimer = null;

function setStatus(next, detail, detailEnglish) {
  state = next;
  const [label, english] = STATES[next];
  statusEl.textContent = detail ? label + " · " + detail : label;
  dotEl.dataset.state = next;
  dotEl.title = detailEnglish ? english + "; " + detailEnglish : english;
}

function isOpen() {
  return ws !== null && ws.readyState === WebSocket.OPEN;
}

function send(message) {
  if (!isOpen()) return;
  ws.send(JSON.stringify(message));
}

function sendSize() {
  send({ type: "resize", cols: term.cols, rows: term.rows });
}

function stopPing() {
  clearInterval(pingTimer);
  clearTimeout(pongTimer);
  pingTimer = null;
  pongTimer = null;
}

// A socket can stay open while the agent is frozen; only an answer shows it is alive.
function ping() {
  send({ type: "ping", timestamp: Date.now() });
  if (pongTimer === null) {
    pongTimer = setTimeout(() => {
      pongTimer = null;
      if (isOpen()) setStatus("stalled");
    }, PONG_WITHIN_MS);
  }
}

function heardFromAgent() {
  // Back-off starts over only once the agent has answered, so a connection
  // that is accepted and dropped at once does not retry every second.
  retryDelay = RECONNECT_FIRST_MS;
}

function onMessage(event) {
  let msg;
  try {
    msg = JSON.parse(event.data);
  } catch (e) {
    return;
  }
  if (!msg) return;
  if (msg.type === "output") {
    heardFromAgent();
    // A snapshot redraws the whole screen: what is shown now is stale.
    if (msg.snapshot === true) term.reset();
    term.write(msg.text || msg.data || "");
  } else if (msg.type === "pong") {
    heardFromAgent();
    clearTimeout(pongTimer);
    pongTimer = null;
    if (state === "stalled") setStatus("connected");
  }
}

function scheduleReconnect() {
  const delay = retryDelay;
  retryDelay = Math.min(retryDelay * 2, RECONNECT_MAX_MS);
  const seconds = Math.round(delay / 1000);
  setStatus("disconnected", seconds + " 秒后重连", "reconnecting in " + seconds + " s");
  retryTimer = setTimeout(() => {
    retryTimer = null;
    open();
  }, delay);
}

function open() {
  if (ws !== null) {
    const old = ws;
    ws = null;
    old.close();
  }
  stopPing();
  const slot = taskEl.value;
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  let url = scheme + "//" + location.host + connectPath + "?slot=" + encodeURIComponent(slot);
  if (pageKey !== null) url += "&key=" + encodeURIComponent(pageKey);
  const socket = new WebSocket(url);
  ws = socket;
  setStatus("connecting");
  // A replaced socket's late events must not touch the current one's state.
  socket.addEventListener("open", () => {
    if (ws !== socket) return;
    setStatus("connected");
    term.focus();
    fit.fit();
    sendSize();
    pingTimer = setInterval(ping, PING_EVERY_MS);
  });
  socket.addEventListener("close", () => {
    if (ws !== socket) return;
    ws = null;
    stopPing();
    scheduleReconnect();
  });
  socket.addEventListener("error", () => {
    if (ws === socket) setStatus("error");
  });
  socket.addEventListener("message", (event) => {
    if (ws === socket) onMessage(event);
  });
}

// The connect button retries at once and starts the back-off over.
function connect() {
  clearTimeout(retryTimer);
  retryTimer = null;
  retryDelay = RECONNECT_FIRST_MS;
  open();
}

// Everything the emulator produces for keys, paste and mouse goes to the shell.
term.onData((data) => send({ type: "input", text: data }));
term.onBinary((data) => send({ type: "input", text: data }));
term.onResize(() => sendSize());

// Ctrl+C with a selection, and Ctrl+Shift+C, copy; Ctrl+V and Ctrl+Shift+V are
// left to the browser's paste, which the emulator turns into input.
term.attachCustomKeyEventHandler((event) => {
  if (event.type !== "keydown" || !(event.ctrlKey || event.metaKey) || event.altKey) return true;
  const key = event.key.toLowerCase();
  if (key === "c" && (event.shiftKey || term.hasSelection())) return false;
  if (key === "v") return false;
  return true;
});

let fitPending = false;
new ResizeObserver(() => {
  if (fitPending) return;
  fitPending = true;
  requestAnimationFrame(() => {
    fitPending = false;
    fit.fit();
  });
}).observe(terminalEl);

terminalEl.addEventListener("focus", (event) => {
  if (event.target === terminalEl) term.focus();
});
document.getElementById("connect").addEventListener("click", connect);
document.getElementById("clear").addEventListener("click", () => {
  term.clear();
  term.focus();
});
fit.fit();
connect();
</script>
</body>
</html>
)HTML";

}  // namespace

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string LocalBrowserTerminalHTML(std::string_view connectPath) {
  if (connectPath.empty()) connectPath = kDefaultLocalConnectPath;
  std::string page;
  page.reserve(kPageHead.size() + assets::kXtermStyle.size() + kPageBody.size() + assets::kXtermScript.size() +
               assets::kFitScript.size() + 2 * kBetweenScripts.size() + kPageTail.size() + connectPath.size() + 32);
  page.append(kPageHead);
  page.append(assets::kXtermStyle);
  page.append(kPageBody);
  page.append(assets::kXtermScript);
  page.append(kBetweenScripts);
  page.append(assets::kFitScript);
  page.append(kBetweenScripts);
  page.append("const connectPath = `");
  page.append(htmlEscape(connectPath));
  page.append("`;");
  page.append(kPageTail);
  return page;
}

}  // namespace terminal
