// Headless Chromium offers a data channel labelled "terminal"; the agent's
// peer (a helper process speaking JSON lines on stdin/stdout) answers. Run it
// inside a network namespace with a 198.19.x.x veth, never on a real network.
//
//   node interop.mjs --agent <helper> --scenario exchange|kill|bench [--agent-netns NAME]
//
// exchange: text, binary and a 200 KB message both ways, then Chromium closes
//           its connection and the agent must report done.
// kill:     Chromium is killed once the channel is open; the agent must report
//           done when ICE gives up.
// bench:    round-trip time and throughput between Chromium and the agent.
// Prints "RESULT <json>" and exits 0 on success, 1 on failure, 77 when a
// prerequisite is missing.

import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, "..", "..", "..");
const chromiumPath = "/usr/bin/chromium";
const SKIP = 77;

function arg(name, fallback) {
  const i = process.argv.indexOf("--" + name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
const agentPath = arg("agent", "");
const scenario = arg("scenario", "exchange");
const stepMs = Number(arg("step-ms", "20000"));
const doneMs = Number(arg("done-ms", "90000"));
// The agent may run in another namespace (the other end of a veth pair).
const agentNetns = arg("agent-netns", "");
const benchBytes = Number(arg("bench-bytes", String(64 * 1024 * 1024)));

function skip(why) {
  console.log("RESULT " + JSON.stringify({ skipped: why }));
  process.exit(SKIP);
}
if (!existsSync(chromiumPath)) skip("no " + chromiumPath);
if (!agentPath) skip("no --agent");
let chromium;
try {
  chromium = createRequire(join(repo, "tools", "package.json"))("playwright-core").chromium;
} catch (err) {
  skip("playwright-core is not installed in tools/");
}

// The agent helper: commands in, events out, one JSON object per line.
class Agent {
  constructor(path) {
    const [cmd, args] = agentNetns ? ["ip", ["netns", "exec", agentNetns, path]] : [path, []];
    this.child = spawn(cmd, args, {
      env: { ...process.env, WEBRTC_TEST_AGENT_HELPER: "1" },
      stdio: ["pipe", "pipe", "inherit"],
    });
    this.waiters = [];
    this.events = [];
    this.exited = false;
    this.child.on("exit", () => {
      this.exited = true;
      this.flush();
    });
    createInterface({ input: this.child.stdout }).on("line", (line) => {
      let ev;
      try {
        ev = JSON.parse(line);
      } catch {
        return;
      }
      if (this.onEvent) this.onEvent(ev);
      if (ev.event === "candidate") return;
      this.events.push(ev);
      this.flush();
    });
  }
  send(cmd) {
    if (!this.exited) this.child.stdin.write(JSON.stringify(cmd) + "\n");
  }
  flush() {
    this.waiters = this.waiters.filter((w) => {
      const i = this.events.findIndex(w.match);
      if (i >= 0) {
        const [ev] = this.events.splice(i, 1);
        clearTimeout(w.timer);
        w.resolve(ev);
        return false;
      }
      if (this.exited) {
        clearTimeout(w.timer);
        w.reject(new Error("agent helper exited while waiting for " + w.what));
        return false;
      }
      return true;
    });
  }
  // The next event that matches, taken out of the backlog.
  next(what, match, ms = stepMs) {
    return new Promise((resolve, reject) => {
      const w = { what, match, resolve, reject };
      w.timer = setTimeout(() => {
        this.waiters = this.waiters.filter((x) => x !== w);
        reject(new Error("timed out waiting for agent " + what));
      }, ms);
      this.waiters.push(w);
      this.flush();
    });
  }
  async stop() {
    this.send({ cmd: "quit" });
    const t = setTimeout(() => this.child.kill("SIGKILL"), 5000);
    if (!this.exited) await new Promise((r) => this.child.on("exit", r));
    clearTimeout(t);
  }
}

// Polls a condition in the page (page.waitForFunction stalled in headless runs).
async function waitInPage(page, fn, arg, ms, what) {
  const until = Date.now() + ms;
  for (;;) {
    if (await page.evaluate(fn, arg)) return;
    if (Date.now() > until) throw new Error("timed out: " + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Every Chromium process of our profile, killed at once: the browser vanishes
// without closing anything.
function killChromium(profileDir) {
  for (const pid of readdirSync("/proc")) {
    if (!/^[0-9]+$/.test(pid)) continue;
    let cmd = "";
    try {
      cmd = readFileSync(join("/proc", pid, "cmdline"), "utf8");
    } catch {
      continue;
    }
    if (cmd.includes(profileDir)) {
      try {
        process.kill(Number(pid), "SIGKILL");
      } catch {}
    }
  }
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error("timed out: " + what)), ms); }),
  ]);
}

const bigText = "0123456789abcdef".repeat(200 * 1024 / 16);
const result = { scenario };
let browser, agent, profile, pageRef;
let failed = false;

try {
  profile = mkdtempSync(join(tmpdir(), "webrtc-interop-"));
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--host-resolver-rules=MAP * ~NOTFOUND",
    ],
  });
  const context = browser;
  // Real IPv4 host candidates instead of mDNS names.
  await context.grantPermissions(["microphone", "camera"]);
  const page = pageRef = await context.newPage();
  page.on("console", (m) => { if (m.type() === "error") console.error("page: " + m.text()); });

  agent = new Agent(agentPath);
  await page.exposeFunction("toAgent", (cmd) => agent.send(cmd));
  // The agent's trickled candidates, held until Chromium has the answer.
  let early = [];
  const addCandidate = (p) => page.evaluate((p) => window.app.pc.addIceCandidate(JSON.parse(p)), p).catch(() => {});
  agent.onEvent = (ev) => {
    if (ev.event !== "candidate") return;
    if (early) early.push(ev.payload);
    else addCandidate(ev.payload);
  };

  const offer = await page.evaluate(async () => {
    const pc = new RTCPeerConnection();
    const app = window.app = { pc, received: [], opened: false, closed: false };
    pc.onicecandidate = (e) => {
      if (e.candidate && e.candidate.candidate) window.toAgent({ cmd: "candidate", payload: JSON.stringify(e.candidate.toJSON()) });
    };
    const dc = app.dc = pc.createDataChannel("terminal");
    dc.binaryType = "arraybuffer";
    dc.onopen = () => { app.opened = true; };
    dc.onclose = () => { app.closed = true; };
    dc.onmessage = (e) => {
      if (typeof e.data === "string") app.received.push({ text: e.data, binary: false });
      else app.received.push({ text: new TextDecoder().decode(e.data), binary: true });
    };
    const o = await pc.createOffer();
    await pc.setLocalDescription(o);
    return JSON.stringify({ type: o.type, sdp: o.sdp });
  });
  agent.send({ cmd: "offer", payload: offer });
  const answer = await agent.next("answer", (e) => e.event === "answer" || e.event === "error");
  if (answer.event === "error") throw new Error("agent: " + answer.error);
  await page.evaluate((p) => window.app.pc.setRemoteDescription(JSON.parse(p)), answer.payload);
  for (const p of early) await addCandidate(p);
  early = null;
  const open = await agent.next("open", (e) => e.event === "open" || e.event === "error");
  if (open.event === "error") throw new Error("agent: " + open.error);
  result.label = open.label;
  await waitInPage(page, () => window.app.dc.readyState === "open", null, stepMs, "chromium channel open");
  // The channel can open before the statistics name the pair it runs on
  // (seen on a loaded machine), so they are asked again until they do.
  result.selectedPair = await page.evaluate(async (waitMs) => {
    const end = Date.now() + waitMs;
    for (;;) {
      const stats = await window.app.pc.getStats();
      let pair = null;
      for (const s of stats.values()) {
        if (s.type === "transport" && s.selectedCandidatePairId) pair = stats.get(s.selectedCandidatePairId);
      }
      for (const s of stats.values()) {
        if (!pair && s.type === "candidate-pair" && s.nominated && s.state === "succeeded") pair = s;
      }
      if (pair) {
        const l = stats.get(pair.localCandidateId), r = stats.get(pair.remoteCandidateId);
        return `${l.address}:${l.port} ${l.candidateType} <-> ${r.address}:${r.port} ${r.candidateType}`;
      }
      if (Date.now() > end) return "";
      await new Promise((done) => setTimeout(done, 50));
    }
  }, stepMs);

  if (scenario === "exchange") {
    const textIn = "hello from chromium ✓ 終端";
    const binIn = "binary from chromium ✓";
    await page.evaluate(([t, b, big]) => {
      const dc = window.app.dc;
      dc.send(t);
      dc.send(new TextEncoder().encode(b));
      dc.send(new Uint8Array([0xff, 0xfe, 0xfd]));  // not UTF-8: the agent drops it
      dc.send(big);
    }, [textIn, binIn, bigText]);
    const m1 = await agent.next("message 1", (e) => e.event === "message");
    const m2 = await agent.next("message 2", (e) => e.event === "message");
    const m3 = await agent.next("message 3", (e) => e.event === "message");
    result.agentReceived = [m1.data, m2.data, m3.data.length];
    if (m1.data !== textIn || m2.data !== binIn || m3.data !== bigText) throw new Error("agent received wrong messages");

    agent.send({ cmd: "send", data: "hello from agent ✓" });
    agent.send({ cmd: "sendBinary", data: "binary from agent ✓" });
    agent.send({ cmd: "send", data: bigText });
    await waitInPage(page, () => window.app.received.length >= 3, null, stepMs, "chromium messages");
    const got = await page.evaluate(() => window.app.received.map((m) => ({ len: m.text.length, binary: m.binary, text: m.text.slice(0, 40) })));
    result.chromiumReceived = got;
    if (got[0].text !== "hello from agent ✓" || got[0].binary) throw new Error("chromium: wrong text message");
    if (got[1].text !== "binary from agent ✓" || !got[1].binary) throw new Error("chromium: wrong binary message");
    if (got[2].len !== bigText.length) throw new Error("chromium: wrong large message");

    const t0 = Date.now();
    await page.evaluate(() => window.app.pc.close());
    await agent.next("done after close", (e) => e.event === "done", doneMs);
    result.doneAfterCloseMs = Date.now() - t0;
  } else if (scenario === "kill") {
    agent.send({ cmd: "send", data: "still there?" });
    await waitInPage(page, () => window.app.received.length >= 1, null, stepMs, "chromium message");
    const t0 = Date.now();
    killChromium(profile);
    browser = undefined;
    await agent.next("done after kill", (e) => e.event === "done", doneMs);
    result.doneAfterKillMs = Date.now() - t0;
  } else if (scenario === "bench") {
    // Round trips: Chromium sends, the agent echoes (the helper's echo mode).
    agent.send({ cmd: "echo" });
    await agent.next("echo on", (e) => e.event === "echo");
    result.rtt = await page.evaluate(async () => {
      const dc = window.app.dc;
      const times = [];
      for (let i = 0; i < 200; i++) {
        const t = performance.now();
        const got = new Promise((r) => { dc.onmessage = () => r(); });
        dc.send("ping " + i);
        await got;
        times.push(performance.now() - t);
      }
      times.sort((a, b) => a - b);
      return { n: times.length, p50ms: times[100], p90ms: times[180], maxms: times[199] };
    });
    // Chromium to agent throughput: 16 KB text messages, the agent counts bytes.
    agent.send({ cmd: "count" });
    await agent.next("count on", (e) => e.event === "count");
    const chunk = "x".repeat(16384);
    const total = benchBytes;
    const t0 = Date.now();
    await page.evaluate(async ([chunk, total]) => {
      const dc = window.app.dc;
      dc.bufferedAmountLowThreshold = 1 << 20;
      let sent = 0;
      while (sent < total) {
        if (dc.bufferedAmount > 4 << 20) await new Promise((r) => { dc.onbufferedamountlow = r; });
        dc.send(chunk);
        sent += chunk.length;
      }
    }, [chunk, total]);
    const counted = await agent.next("count done", (e) => e.event === "counted" && e.bytes >= total, 120000);
    const secs = (Date.now() - t0) / 1000;
    result.chromiumToAgentMBps = +(total / secs / 1e6).toFixed(1);
    // Agent to Chromium throughput.
    await page.evaluate(() => { window.app.bytes = 0; window.app.dc.onmessage = (e) => { window.app.bytes += e.data.length; }; });
    const t1 = Date.now();
    agent.send({ cmd: "blast", bytes: total, chunk: Number(process.env.BLAST_CHUNK || 16384) });
    await waitInPage(page, (t) => window.app.bytes >= t, total, 120000, "agent to chromium");
    result.agentToChromiumMBps = +(total / ((Date.now() - t1) / 1000) / 1e6).toFixed(1);
    void counted;
  }
} catch (err) {
  failed = true;
  result.error = String(err && err.message ? err.message : err);
  if (pageRef) {
    result.chromiumState = await pageRef.evaluate(() => {
      const a = window.app;
      if (!a) return null;
      return {
        connection: a.pc.connectionState, ice: a.pc.iceConnectionState,
        dtls: a.pc.sctp && a.pc.sctp.transport.state, sctp: a.pc.sctp && a.pc.sctp.state, channel: a.dc.readyState,
        received: a.received.map((m) => ({ len: m.text.length, binary: m.binary })),
      };
    }).catch(() => null);
  }
  if (agent) result.agentBacklog = agent.events.slice(0, 20);
} finally {
  if (agent) await agent.stop().catch(() => {});
  if (browser) await browser.close().catch(() => {});
  if (profile) rmSync(profile, { recursive: true, force: true });
}
console.log("RESULT " + JSON.stringify(result));
process.exit(failed ? 1 : 0);
