#include "internal/terminal/browser_ui.hpp"

namespace terminal {

namespace {

// Everything up to the script's first statement.
constexpr std::string_view kPageHead = R"HTML(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Talvek Terminal</title>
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
  #status { margin-left: auto; color: #9aaa95; }
  #terminal {
    flex: 1;
    overflow: auto;
    white-space: pre-wrap;
    overflow-wrap: anywhere;
    padding: 14px;
    font-size: 15px;
    line-height: 1.35;
    outline: none;
  }
  #cursor {
    display: inline-block;
    width: 9px;
    height: 18px;
    background: #f7c84b;
    vertical-align: text-bottom;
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
  <span id="status">未连接</span>
</div>
<div id="terminal" tabindex="0"><span id="cursor"></span></div>
<script>
)HTML";

// The rest of the script and the document end.
constexpr std::string_view kPageTail = R"HTML(
let ws = null;
let terminalText = "";
const taskEl = document.getElementById("task");
const statusEl = document.getElementById("status");
const terminalEl = document.getElementById("terminal");

function setStatus(text) {
  statusEl.textContent = text;
}

function normalizeOutput(text) {
  if (!text) return "";
  return text
    .replace(/\x1b\][\s\S]*?(?:\x07|\x1b\\)/g, "")
    .replace(/\x1b\[[\x30-\x3f]*[\x20-\x2f]*[\x40-\x7e]/g, "")
    .replace(/\x1b[\x40-\x5a\x5c-\x5f]/g, "")
    .replace(/\r\n/g, "\n")
    .replace(/\r/g, "\n")
    .replace(/\f/g, "\n")
    .replace(/[\x00-\x08\x0b\x0e-\x1f\x7f]/g, "");
}

function newCursor() {
  const cursor = document.createElement("span");
  cursor.id = "cursor";
  return cursor;
}

function appendOutput(text) {
  const clean = normalizeOutput(text);
  if (!clean) return;
  terminalText += clean;
  terminalEl.textContent = terminalText;
  terminalEl.appendChild(newCursor());
  terminalEl.scrollTop = terminalEl.scrollHeight;
}

function clearOutput() {
  terminalText = "";
  terminalEl.textContent = "";
  terminalEl.appendChild(newCursor());
}

function isOpen() {
  return ws !== null && ws.readyState === WebSocket.OPEN;
}

function send(message) {
  if (!isOpen()) return;
  ws.send(JSON.stringify(message));
}

function sendSize() {
  const cols = Math.max(40, Math.floor(terminalEl.clientWidth / 9));
  const rows = Math.max(10, Math.floor(terminalEl.clientHeight / 20));
  send({ type: "resize", cols: cols, rows: rows });
}

function connect() {
  if (ws !== null) ws.close();
  const slot = taskEl.value;
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  const socket = new WebSocket(scheme + "//" + location.host + connectPath + "?slot=" + encodeURIComponent(slot));
  ws = socket;
  setStatus("连接中");
  // A replaced socket's late events must not overwrite the status of the current one.
  socket.onopen = () => {
    if (ws !== socket) return;
    setStatus("已连接");
    terminalEl.focus();
    sendSize();
  };
  socket.onclose = () => {
    if (ws === socket) setStatus("已断开");
  };
  socket.onerror = () => {
    if (ws === socket) setStatus("连接错误");
  };
  socket.onmessage = (event) => {
    let msg;
    try {
      msg = JSON.parse(event.data);
    } catch (e) {
      return;
    }
    if (!msg || msg.type !== "output") return;
    appendOutput(msg.text || msg.data || "");
  };
}

terminalEl.addEventListener("keydown", (event) => {
  if (!isOpen()) return;
  let text = null;
  if (event.key === "Enter") {
    text = "\r";
  } else if (event.key === "Backspace") {
    text = "\b";
  } else if (event.key.length === 1) {
    text = event.key;
  }
  if (text === null) return;
  event.preventDefault();
  send({ type: "input", text: text });
});

document.getElementById("connect").addEventListener("click", connect);
document.getElementById("clear").addEventListener("click", clearOutput);
window.addEventListener("resize", sendSize);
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
  page.reserve(kPageHead.size() + kPageTail.size() + connectPath.size() + 32);
  page.append(kPageHead);
  page.append("const connectPath = `");
  page.append(htmlEscape(connectPath));
  page.append("`;");
  page.append(kPageTail);
  return page;
}

}  // namespace terminal
