// Headless Chromium as the companion app, driven line by line by a test or a
// benchmark. It opens the development control server's app page (which asks
// for a room, offers a data channel and signals as role "app"), or a plain
// WebSocket to the agent's local connect route, and reports what each shows.
// Run it only inside a network namespace the caller made for it.
//
// Commands on stdin, one JSON object per line; every one names a page "id":
//   {"cmd":"open","id":"a","url":"http://127.0.0.1:P/app?slot=3&autoconnect=1"}
//   {"cmd":"openws","id":"w","url":"http://127.0.0.1:P/app","ws":"ws://127.0.0.1:Q/terminal/local/connect?slot=3"}
//   {"cmd":"input","id":"a","data":"echo hi\r"}
//   {"cmd":"waitline","id":"a","line":"hi","ms":20000}     a whole line of the output (after a prompt "# " or "$ ")
//   {"cmd":"waitstate","id":"a","states":["closed"],"ms":20000}
//   {"cmd":"text","id":"a"}
//   {"cmd":"disconnect","id":"a"}                             the app closes its channel
//   {"cmd":"closepage","id":"a"}                              closes the page (and its connection)
//   {"cmd":"capturestart","id":"a"}                           keeps the raw text of every output from now on
//   {"cmd":"capturewait","id":"a","begin":"B","end":"E","ms":60000}
//       waits for a line "B" and a later line "E" in it; answers the text
//       between them ("body", pty line ends turned back into "\n")
//   {"cmd":"echobench","id":"a","count":200}
//   {"cmd":"throughput","id":"a","bytes":10485760,"ms":120000}
//   {"cmd":"quit"}
// Events on stdout: {"ev":"ready"}, {"ev":"skip","why":...}, and one answer
// per command: {"seq":<the command's "seq">,"ev":"<cmd>","id":...,"ok":true|false,...}.
// Exit status 77: Chromium or playwright-core is missing.

import { createInterface } from "node:readline";

import { emit, launchChromium } from "./clients/chromium_launch.mjs";

// Installed in every page: collects the terminal's output as plain text and
// lets waiters hear of each output message.
function installTap() {
  if (window.tap) return;
  const tap = window.tap = { text: "", outputs: 0, bytes: 0, listeners: new Set(), send: null, state: "", lean: false };
  const plain = (text) => text
    .replace(/\x1b\][^\x07\x1b]*(\x07|\x1b\\)/g, "")
    .replace(/\x1b\[[0-9;?]*[ -\/]*[@-~]/g, "")
    .replace(/\x1b[@-Z\\-_]/g, "")
    .replace(/\r\n/g, "\n")
    .replace(/\r/g, "");
  tap.onMessage = (msg) => {
    if (!msg || msg.type !== "output") return;
    const t = msg.text || msg.data || "";
    tap.outputs++;
    tap.bytes += t.length;
    // Keep the tail only: a throughput run prints megabytes. During one the
    // listeners see every message and the tail is left alone, so that the
    // page's own work per message stays small next to the connection's.
    if (!tap.lean) tap.text = (tap.text + plain(t)).slice(-65536);
    for (const l of [...tap.listeners]) l(msg, t);
  };
  // Raw capture for byte-exact checks: the text of each output message, as sent.
  tap.captureStart = () => {
    const parts = [];
    tap.capture = parts;
    tap.listeners.add((msg, t) => parts.push(t));
  };
  tap.captureWait = async (begin, end, ms) => {
    const until = performance.now() + ms;
    for (;;) {
      const text = tap.capture.join("").replace(/\r\n/g, "\n");
      const b = text.indexOf(begin + "\n");
      const e = b < 0 ? -1 : text.indexOf("\n" + end, b);
      if (e >= 0) return { ok: true, body: text.slice(b + begin.length + 1, e) };
      if (performance.now() > until) return { ok: false, received: text.length };
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  tap.lines = () => tap.text.split("\n").map((l) => l.replace(/\s+$/, ""));
  if (window.app) {
    // The app page records every message it receives in app.received.
    // During a throughput run the page draws nothing (app.quiet) and keeps no
    // message list: the page, not the connection, would be the bottleneck.
    const received = window.app.received;
    received.push = function (...items) {
      if (tap.lean) this.length = 0;
      const n = Array.prototype.push.apply(this, items);
      for (const m of items) tap.onMessage(m);
      return n;
    };
    tap.send = (obj) => window.app.send(obj);
  }
  // The page's state: the app's, or the WebSocket's once one was opened.
  tap.stateOf = () => (tap.close ? tap.state : window.app.state);

  // Times `count` single keystrokes from sending to the first output after it.
  tap.echoBench = async (count) => {
    const latencies = [];
    for (let i = 0; i < count; i++) {
      const got = new Promise((resolve) => {
        const l = () => { tap.listeners.delete(l); resolve(); };
        tap.listeners.add(l);
      });
      const t0 = performance.now();
      tap.send({ type: "input", data: "x" });
      await got;
      latencies.push(performance.now() - t0);
    }
    tap.send({ type: "input", data: "\x15" });  // clear the typed line
    return latencies;
  };

  // Prints `bytes` characters in the shell and counts what arrives until the
  // end marker does. The marker's last part is computed by the shell, so the
  // typed command itself never matches it.
  tap.throughput = async (bytes, ms) => {
    const marker = "TPUT-END-" + Math.floor(Math.random() * 1e9);
    tap.lean = true;
    if (window.app) window.app.quiet = true;  // the page stops drawing output
    let received = 0;
    let messages = 0;
    const started = performance.now();
    const done = new Promise((resolve) => {
      let tail = "";
      const l = (msg, t) => {
        received += t.length;
        messages++;
        tail = (tail + t).slice(-200);
        if (tail.includes(marker + "-2")) { tap.listeners.delete(l); resolve(true); }
      };
      tap.listeners.add(l);
      setTimeout(() => { tap.listeners.delete(l); resolve(false); }, ms);
    });
    tap.send({ type: "input", data: "head -c " + bytes + " /dev/zero | tr '\\0' x; echo " + marker + "-$((1+1))\r" });
    const ok = await done;
    tap.lean = false;
    if (window.app) window.app.quiet = false;
    return { ok, received, messages, ms: performance.now() - started };
  };
}

function openWebSocket(url) {
  return new Promise((resolve) => {
    const tap = window.tap;
    const ws = new WebSocket(url);
    tap.state = "connecting";
    tap.send = (obj) => { if (ws.readyState === 1) ws.send(JSON.stringify(obj)); };
    tap.close = () => ws.close();
    ws.onopen = () => { tap.state = "connected"; resolve("connected"); };
    ws.onclose = () => { tap.state = "closed"; resolve("closed"); };
    ws.onmessage = (ev) => {
      try { tap.onMessage(JSON.parse(ev.data)); } catch (e) { /* not ours */ }
    };
  });
}

async function main() {
  const { context, cleanup } = await launchChromium({ profilePrefix: "p2p-driver-" });
  const pages = new Map();

  emit({ ev: "ready" });
  const rl = createInterface({ input: process.stdin });
  for await (const line of rl) {
    if (!line.trim()) continue;
    let cmd;
    try { cmd = JSON.parse(line); } catch (e) { emit({ ev: "error", error: "bad command" }); continue; }
    const reply = { seq: cmd.seq, ev: cmd.cmd, id: cmd.id };
    try {
      if (cmd.cmd === "quit") break;
      let page = pages.get(cmd.id);
      if (cmd.cmd === "open" || cmd.cmd === "openws") {
        page = await context.newPage();
        page.on("pageerror", (err) => emit({ ev: "pageerror", id: cmd.id, error: String(err) }));
        pages.set(cmd.id, page);
        if (cmd.cmd === "open") {
          await page.goto(cmd.url);
          await page.evaluate(installTap);
          await page.waitForFunction(() => ["connected", "failed", "closed"].includes(window.app.state),
                                     null, { timeout: cmd.ms || 30000 });
          Object.assign(reply, await page.evaluate(() => ({ state: window.app.state, roomId: window.app.roomId,
                                                            errors: window.app.errors })));
        } else {
          await page.goto(cmd.url);
          await page.evaluate(installTap);
          reply.state = await page.evaluate(openWebSocket, cmd.ws);
        }
        reply.ok = reply.state === "connected";
      } else if (!page) {
        reply.ok = false;
        reply.error = "no page " + cmd.id;
      } else if (cmd.cmd === "input") {
        await page.evaluate((data) => window.tap.send({ type: "input", data }), cmd.data);
        reply.ok = true;
      } else if (cmd.cmd === "waitline") {
        try {
          // A line typed before the shell's first prompt is echoed at once, so
          // that prompt can end up in front of the command's output line.
          await page.waitForFunction((want) => window.tap.lines().some((l) => l.replace(/^[#$] /, "") === want),
                                     cmd.line,
                                     { timeout: cmd.ms || 20000 });
          reply.ok = true;
        } catch (e) {
          reply.ok = false;
          reply.text = await page.evaluate(() => window.tap.text);
        }
      } else if (cmd.cmd === "waitstate") {
        try {
          await page.waitForFunction((states) => states.includes(window.tap.stateOf()), cmd.states,
                                     { timeout: cmd.ms || 20000 });
          reply.ok = true;
        } catch (e) {
          reply.ok = false;
        }
        reply.state = await page.evaluate(() => window.tap.stateOf());
      } else if (cmd.cmd === "text") {
        reply.text = await page.evaluate(() => window.tap.text);
        reply.ok = true;
      } else if (cmd.cmd === "disconnect") {
        await page.evaluate(() => (window.tap.close ? window.tap.close() : window.app.disconnect()));
        reply.ok = true;
      } else if (cmd.cmd === "closepage") {
        pages.delete(cmd.id);
        await page.close();
        reply.ok = true;
      } else if (cmd.cmd === "capturestart") {
        await page.evaluate(() => window.tap.captureStart());
        reply.ok = true;
      } else if (cmd.cmd === "capturewait") {
        Object.assign(reply, await page.evaluate(([b, e, ms]) => window.tap.captureWait(b, e, ms),
                                                 [cmd.begin, cmd.end, cmd.ms || 60000]));
      } else if (cmd.cmd === "echobench") {
        reply.latencies = await page.evaluate((n) => window.tap.echoBench(n), cmd.count || 100);
        reply.ok = true;
      } else if (cmd.cmd === "throughput") {
        Object.assign(reply, await page.evaluate(([b, ms]) => window.tap.throughput(b, ms), [cmd.bytes, cmd.ms || 120000]));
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
  process.exit(0);
}

main().catch((err) => {
  emit({ ev: "error", error: String(err && err.stack ? err.stack : err) });
  process.exit(1);
});
