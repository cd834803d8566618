// Headless Chromium for the tests of the two browser pages (the agent's local
// terminal page and the development server's app page), driven line by line.
// Run it only inside a network namespace the caller made for it.
//
// Commands on stdin, one JSON object per line, each naming a page "id":
//   {"cmd":"open","id":"p","url":"http://127.0.0.1:P/terminal?key=K","w":900,"h":600}
//   {"cmd":"eval","id":"p","js":"term.cols"}                answers "value"
//   {"cmd":"wait","id":"p","js":"pageTest.row(0) === 'x'","ms":20000}
//   {"cmd":"type","id":"p","text":"echo hi"}                 real key events
//   {"cmd":"press","id":"p","key":"Control+C"}
//   {"cmd":"viewport","id":"p","w":700,"h":400}
//   {"cmd":"shot","id":"p","path":"/abs/file.png"}
//   {"cmd":"heap","id":"p"}                                   answers "bytes" (JS heap in use, after a GC)
//   {"cmd":"click","id":"p","selector":"#connect"}
//   {"cmd":"close","id":"p"}
//   {"cmd":"quit"}
// Events on stdout: {"ev":"ready"}, {"ev":"skip","why":...}, {"ev":"pageerror",...}
// and one answer per command: {"seq":N,"ev":"<cmd>","ok":true|false,...}.
// Every page gets `pageTest`: the emulator's screen read through its buffer
// API, and `sent`, the messages the page wrote to its socket or channel.
// Exit status 77: Chromium or playwright-core is missing.

import { createInterface } from "node:readline";

import { emit, launchChromium } from "./chromium_launch.mjs";

// Runs in every page before its own scripts.
function pageHooks() {
  const sent = [];
  const sockets = [];
  const NativeWebSocket = window.WebSocket;
  window.WebSocket = function (url, protocols) {
    sockets.push(String(url));
    return protocols === undefined ? new NativeWebSocket(url) : new NativeWebSocket(url, protocols);
  };
  window.WebSocket.prototype = NativeWebSocket.prototype;
  for (const k of ["CONNECTING", "OPEN", "CLOSING", "CLOSED"]) window.WebSocket[k] = NativeWebSocket[k];
  const wsSend = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    sent.push(String(data));
    return wsSend.call(this, data);
  };
  const dcSend = RTCDataChannel.prototype.send;
  RTCDataChannel.prototype.send = function (data) {
    sent.push(String(data));
    return dcSend.call(this, data);
  };
  const emulator = () => window.term || (window.app && window.app.term);
  window.pageTest = {
    sent,
    sockets,
    messages: () => sent.map((s) => { try { return JSON.parse(s); } catch (e) { return null; } }),
    // Row `y` of the screen (0 is the top visible row), trailing blanks cut.
    row: (y) => {
      const b = emulator().buffer.active;
      const line = b.getLine(b.viewportY + y);
      // Programs that paint the screen write blanks too; trim those as well.
      return line ? line.translateToString(true).replace(/\s+$/, "") : "";
    },
    rows: () => {
      const t = emulator();
      const out = [];
      for (let y = 0; y < t.rows; y++) out.push(window.pageTest.row(y));
      return out;
    },
    screen: () => window.pageTest.rows().join("\n"),
    // The row the cursor is on, trailing blanks cut.
    cursorRow: () => {
      const b = emulator().buffer.active;
      return b.getLine(b.baseY + b.cursorY).translateToString(true).replace(/\s+$/, "");
    },
    // A shell prompt waits at the cursor.
    atPrompt: () => /[#$]$/.test(window.pageTest.cursorRow()),
    // The cell at screen row y, column x (both from 0).
    cell: (y, x) => {
      const b = emulator().buffer.active;
      const c = b.getLine(b.viewportY + y).getCell(x);
      return { chars: c.getChars(), fg: c.getFgColor(), fgPalette: c.isFgPalette() === true,
               fgRGB: c.isFgRGB() === true, fgDefault: c.isFgDefault() === true, bold: c.isBold() !== 0 };
    },
    // Where `text` first appears on the screen: {y, x}, or null.
    find: (text) => {
      const rows = window.pageTest.rows();
      for (let y = 0; y < rows.length; y++) {
        const x = rows[y].indexOf(text);
        if (x >= 0) return { y, x };
      }
      return null;
    },
  };
}

async function main() {
  const { context, cleanup } = await launchChromium({ profilePrefix: "page-driver-", extraArgs: ["--allow-loopback-in-peer-connection", "--enable-precise-memory-info", "--js-flags=--expose-gc"], extraPermissions: ["clipboard-read", "clipboard-write"] });
  await context.addInitScript(pageHooks);
  const pages = new Map();

  emit({ ev: "ready" });
  const rl = createInterface({ input: process.stdin });
  for await (const line of rl) {
    if (!line.trim()) continue;
    let cmd;
    try { cmd = JSON.parse(line); } catch (e) { emit({ ev: "error", error: "bad command" }); continue; }
    const reply = { seq: cmd.seq, ev: cmd.cmd, id: cmd.id, ok: true };
    try {
      if (cmd.cmd === "quit") break;
      let page = pages.get(cmd.id);
      if (cmd.cmd === "open") {
        page = await context.newPage();
        page.on("pageerror", (err) => emit({ ev: "pageerror", id: cmd.id, error: String(err) }));
        page.on("console", (msg) => {
          if (msg.type() === "error") emit({ ev: "console", id: cmd.id, text: msg.text() });
        });
        pages.set(cmd.id, page);
        await page.setViewportSize({ width: cmd.w || 900, height: cmd.h || 600 });
        const started = Date.now();
        const response = await page.goto(cmd.url);
        reply.status = response ? response.status() : 0;
        reply.loadMs = Date.now() - started;
      } else if (!page) {
        reply.ok = false;
        reply.error = "no page " + cmd.id;
      } else if (cmd.cmd === "eval") {
        // A string is evaluated by the debugging protocol, outside the page's
        // content policy, which forbids building code from text.
        reply.value = await page.evaluate(cmd.js);
      } else if (cmd.cmd === "wait") {
        const until = Date.now() + (cmd.ms || 20000);
        for (;;) {
          let value = false;
          try { value = await page.evaluate(cmd.js); } catch (e) { reply.error = String(e).split("\n")[0]; }
          if (value) break;
          if (Date.now() > until) {
            reply.ok = false;
            try { reply.screen = await page.evaluate("window.pageTest.screen()"); } catch (e) { /* no emulator */ }
            break;
          }
          await new Promise((r) => setTimeout(r, 50));
        }
      } else if (cmd.cmd === "type") {
        await page.keyboard.type(cmd.text);
      } else if (cmd.cmd === "press") {
        await page.keyboard.press(cmd.key);
      } else if (cmd.cmd === "click") {
        await page.click(cmd.selector);
      } else if (cmd.cmd === "viewport") {
        await page.setViewportSize({ width: cmd.w, height: cmd.h });
      } else if (cmd.cmd === "shot") {
        await page.screenshot({ path: cmd.path });
      } else if (cmd.cmd === "heap") {
        const cdp = await context.newCDPSession(page);
        await cdp.send("HeapProfiler.collectGarbage");
        const usage = await cdp.send("Runtime.getHeapUsage");
        reply.bytes = usage.usedSize;
        await cdp.detach();
      } else if (cmd.cmd === "close") {
        pages.delete(cmd.id);
        await page.close();
      } else {
        reply.ok = false;
        reply.error = "unknown command";
      }
    } catch (err) {
      reply.ok = false;
      reply.error = String(err && err.message ? err.message : err);
    }
    emit(reply);
  }
  await cleanup();
}

main().then(() => process.exit(0), (err) => {
  emit({ ev: "error", error: String(err && err.stack ? err.stack : err) });
  process.exit(1);
});
