// Keystroke echo latency and output throughput of a shell seen from headless
// Chromium, over the agent's data channel (a room, output rate limit 0) and
// over the agent's direct WebSocket (the local connect route), in one run.
// Run it through p2p_terminal_bench.sh, which makes the private network
// namespace (veth with 198.19.x.x addresses) it needs.
//
//   node p2p_terminal_bench.mjs --agent <agent binary> [--echo 300] [--mb 20]
//
// Prints one line of JSON per measurement and a table at the end.

import { spawn } from "node:child_process";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, "..", "..");

function arg(name, fallback) {
  const i = process.argv.indexOf("--" + name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
const agentPath = arg("agent", "");
const echoCount = Number(arg("echo", "300"));
const megabytes = Number(arg("mb", "20"));
const listenPort = Number(arg("port", "20990"));
if (!agentPath) {
  console.error("usage: node p2p_terminal_bench.mjs --agent <agent binary> [--echo N] [--mb N]");
  process.exit(2);
}

// A child whose stdout lines can be waited for.
function child(cmd, args, env, onLine) {
  const p = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ["pipe", "pipe", "pipe"] });
  const lines = [];
  const waiters = [];
  const feed = (stream, name) => {
    createInterface({ input: stream }).on("line", (line) => {
      lines.push(line);
      if (onLine) onLine(name, line);
      for (const w of [...waiters]) if (w.test(line)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(line); }
    });
  };
  feed(p.stdout, "out");
  feed(p.stderr, "err");
  p.waitLine = (re, ms = 60000) => new Promise((resolve, reject) => {
    const hit = lines.find((l) => re.test(l));
    if (hit) return resolve(hit);
    const w = { test: (l) => re.test(l), resolve };
    waiters.push(w);
    setTimeout(() => reject(new Error("timed out waiting for " + re + " from " + cmd)), ms);
  });
  return p;
}

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function main() {
  const password = Math.random().toString(36).slice(2) + Math.random().toString(36).slice(2);
  const server = child("/usr/bin/python3", [join(repo, "tools/devserver/devserver.py"), "--listen", "127.0.0.1:0",
                                            "--password-env", "DEVSERVER_PASSWORD", "--app-page"],
                       { DEVSERVER_PASSWORD: password });
  const base = (await server.waitLine(/^devserver listening on /)).split(" ").pop();
  const agent = child(agentPath, [], {
    SERVER_URL: base, AGENT_ACCOUNT: "dev@example.invalid", AGENT_PASSWORD: password,
    AGENT_ENABLE_REMOTE_TERMINAL_P2P: "1", AGENT_ENABLE_LOCAL_BROWSER_TERMINAL: "1",
    AGENT_REMOTE_TERMINAL_POLL_INTERVAL: "200ms", TERMINAL_LISTEN_ADDR: "127.0.0.1:" + listenPort,
    TERMINAL_SHELL: "/bin/sh", AGENT_WEBRTC_DEBUG_LOGS: "",
  }, process.env.BENCH_VERBOSE ? (s, l) => console.error("agent: " + l.slice(0, 300)) : null);
  await agent.waitLine(/terminal bridge listening/);

  let seq = 0;
  const driver = child("node", [join(repo, "tests/system/p2p_browser_driver.mjs")], {},
                       process.env.BENCH_VERBOSE ? (s, l) => console.error("driver " + s + ": " + l.slice(0, 300)) : null);
  await driver.waitLine(/^\{"ev":"ready"\}/);
  const call = async (cmd, ms = 300000) => {
    cmd.seq = ++seq;
    const re = new RegExp('^\\{"seq":' + cmd.seq + ",");
    const wait = driver.waitLine(re, ms);
    driver.stdin.write(JSON.stringify(cmd) + "\n");
    return JSON.parse(await wait);
  };

  const results = [];
  const measure = async (label, id) => {
    // Warm up: a prompt and a few keystrokes.
    await call({ cmd: "input", id, data: "\r" });
    await call({ cmd: "echobench", id, count: 20 });
    const echo = await call({ cmd: "echobench", id, count: echoCount });
    const lat = echo.latencies.slice().sort((a, b) => a - b);
    const bytes = Math.round(megabytes * 1024 * 1024);
    const tput = await call({ cmd: "throughput", id, bytes, ms: 240000 });
    const r = {
      path: label, echo_n: lat.length, echo_p50_ms: +percentile(lat, 50).toFixed(3),
      echo_p90_ms: +percentile(lat, 90).toFixed(3), echo_p99_ms: +percentile(lat, 99).toFixed(3),
      printed_mb: megabytes, received_mb: +(tput.received / 1048576).toFixed(2), messages: tput.messages,
      seconds: +(tput.ms / 1000).toFixed(2), mb_per_s: +((tput.received / 1048576) / (tput.ms / 1000)).toFixed(2),
      complete: tput.ok,
    };
    console.log(JSON.stringify(r));
    results.push(r);
  };

  const app = await call({ cmd: "open", id: "room", url: base + "/app?autoconnect=1&slot=1" });
  if (!app.ok) throw new Error("room did not connect: " + JSON.stringify(app));
  await measure("datachannel (room, rate 0)", "room");
  const ws = await call({ cmd: "openws", id: "ws", url: base + "/app",
                          ws: "ws://127.0.0.1:" + listenPort + "/terminal/local/connect?slot=2" });
  if (!ws.ok) throw new Error("websocket did not open: " + JSON.stringify(ws));
  await measure("websocket (local connect)", "ws");

  console.log("\n| path | echo p50 ms | p90 ms | p99 ms | printed MB | received MB | s | MB/s | complete |");
  console.log("|---|---|---|---|---|---|---|---|---|");
  for (const r of results) {
    console.log(`| ${r.path} | ${r.echo_p50_ms} | ${r.echo_p90_ms} | ${r.echo_p99_ms} | ${r.printed_mb} | ` +
                `${r.received_mb} | ${r.seconds} | ${r.mb_per_s} | ${r.complete} |`);
  }
  driver.stdin.write(JSON.stringify({ cmd: "quit" }) + "\n");
  agent.kill("SIGTERM");
  server.kill("SIGTERM");
  setTimeout(() => process.exit(0), 3000).unref();
}

main().catch((err) => {
  console.error("p2p terminal bench failed: " + (err && err.stack ? err.stack : err));
  process.exit(1);
});
