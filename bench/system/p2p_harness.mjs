// What the browser benchmarks share: argument lookup, child processes whose
// output lines can be awaited, the development control server with the agent
// (P2P on), the Chromium driver of tests/system, and /proc figures of a process.

import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

export const repo = join(dirname(fileURLToPath(import.meta.url)), "..", "..");

export function arg(name, fallback) {
  const i = process.argv.indexOf("--" + name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

// A child whose output lines can be waited for.
export function child(cmd, args, env, onLine) {
  const p = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ["pipe", "pipe", "pipe"] });
  const lines = [];
  const waiters = [];
  const feed = (stream, name) => {
    createInterface({ input: stream }).on("line", (line) => {
      lines.push(line);
      if (lines.length > 10000) lines.splice(0, 5000);
      if (onLine) onLine(name, line);
      for (const w of [...waiters]) if (w.test(line)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(line); }
    });
  };
  feed(p.stdout, "out");
  feed(p.stderr, "err");
  p.lines = lines;
  p.waitLine = (re, ms = 60000) => new Promise((resolve, reject) => {
    const hit = lines.find((l) => re.test(l));
    if (hit) return resolve(hit);
    const w = { test: (l) => re.test(l), resolve };
    waiters.push(w);
    setTimeout(() => reject(new Error("timed out waiting for " + re + " from " + cmd)), ms);
  });
  return p;
}

export function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

const verbose = (who) => (process.env.BENCH_VERBOSE ? (s, l) => console.error(who + " " + s + ": " + l.slice(0, 300)) : null);

// The control server and the agent, both on loopback; the agent polls rooms
// every 200 ms and also serves the local WebSocket route on listenPort.
// appURL(query) is the app page's address with the server's secret.
export async function startServerAndAgent(agentPath, listenPort, extraEnv = {}) {
  const password = Math.random().toString(36).slice(2) + Math.random().toString(36).slice(2);
  const secret = randomBytes(24).toString("base64url");
  const server = child("/usr/bin/python3", [join(repo, "tools/devserver/devserver.py"), "--listen", "127.0.0.1:0",
                                            "--password-env", "DEVSERVER_PASSWORD", "--app-page",
                                            "--secret-env", "DEVSERVER_SECRET"],
                       { DEVSERVER_PASSWORD: password, DEVSERVER_SECRET: secret }, verbose("server"));
  const base = (await server.waitLine(/^devserver listening on /)).split(" ").pop();
  const appURL = (query = "") => base + "/app?secret=" + secret + (query ? "&" + query : "");
  const agent = child(agentPath, [], {
    SERVER_URL: base, AGENT_ACCOUNT: "dev@example.invalid", AGENT_PASSWORD: password,
    AGENT_ENABLE_REMOTE_TERMINAL_P2P: "1", AGENT_ENABLE_LOCAL_BROWSER_TERMINAL: "1",
    AGENT_REMOTE_TERMINAL_POLL_INTERVAL: "200ms", TERMINAL_LISTEN_ADDR: "127.0.0.1:" + listenPort,
    TERMINAL_SHELL: "/bin/sh", AGENT_WEBRTC_DEBUG_LOGS: "", ...extraEnv,
  }, verbose("agent"));
  // The local route's key is shown once, in the URL line that comes first.
  const urlLine = await agent.waitLine(/local browser terminal url=/);
  const localKey = new URL(urlLine.slice(urlLine.indexOf("url=") + 4)).searchParams.get("key");
  await agent.waitLine(/terminal bridge listening/);
  return { server, agent, base, appURL, localKey };
}

// tests/system/p2p_browser_driver.mjs; call(cmd) sends one command and
// resolves with its answer.
export async function startDriver() {
  let seq = 0;
  const driver = child("node", [join(repo, "tests/system/p2p_browser_driver.mjs")], {}, verbose("driver"));
  await driver.waitLine(/^\{"ev":"(ready|skip)"/);
  if (driver.lines.some((l) => l.startsWith('{"ev":"skip"'))) throw new Error("driver: " + driver.lines.join(" "));
  driver.call = async (cmd, ms = 300000) => {
    cmd.seq = ++seq;
    const re = new RegExp('^\\{"seq":' + cmd.seq + ",");
    const wait = driver.waitLine(re, ms);
    driver.stdin.write(JSON.stringify(cmd) + "\n");
    return JSON.parse(await wait);
  };
  return driver;
}

// Resident memory, open fds, threads and CPU seconds so far of process `pid`.
export function usage(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const rss = Number((status.match(/VmRSS:\s+(\d+)/) || [])[1] || 0);
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  const ticks = Number(fields[11]) + Number(fields[12]);  // utime + stime
  return {
    rss_kib: rss,
    fds: readdirSync(`/proc/${pid}/fd`).length,
    threads: readdirSync(`/proc/${pid}/task`).length,
    cpu_s: ticks / 100,
  };
}

export function stop(...procs) {
  for (const p of procs) {
    if (p.call) p.stdin.write(JSON.stringify({ cmd: "quit" }) + "\n");
    else p.kill("SIGTERM");
  }
  setTimeout(() => process.exit(0), 3000).unref();
}
