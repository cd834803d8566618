// Rooms under load and over time, from headless Chromium:
//   1. --rooms N rooms (slots 1..N) connected at once, each timing --echo
//      keystroke echoes while all are open; the agent's RSS, fds, threads
//      and CPU recorded before, with all open, and after they closed.
//   2. --cycles N room cycles on one slot (open, echo a line, the app closes
//      its channel, the page goes): the agent's fds, threads and RSS after
//      the cycles against a baseline taken after a warm-up cycle.
// Run it through p2p_rooms_soak.sh, which makes the private network namespace.
//
//   node p2p_rooms_soak.mjs --agent <agent binary> [--rooms 20] [--echo 50] [--cycles 100]

import { arg, percentile, startDriver, startServerAndAgent, stop, usage } from "./p2p_harness.mjs";

const agentPath = arg("agent", "");
const rooms = Number(arg("rooms", "20"));
const echoCount = Number(arg("echo", "50"));
const cycles = Number(arg("cycles", "100"));
const listenPort = Number(arg("port", "20991"));
if (!agentPath) {
  console.error("usage: node p2p_rooms_soak.mjs --agent <agent binary> [--rooms N] [--echo N] [--cycles N]");
  process.exit(2);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Samples until fds and threads are back at `base` (or 20 s went by): a
// room's teardown finishes shortly after the page sees its channel close.
async function settle(pid, base) {
  let now = usage(pid);
  for (let i = 0; i < 200 && (now.fds > base.fds || now.threads > base.threads); i++) {
    await sleep(100);
    now = usage(pid);
  }
  return now;
}

async function main() {
  const { server, agent, appURL } = await startServerAndAgent(agentPath, listenPort);
  const driver = await startDriver();
  const call = driver.call;
  const pid = agent.pid;
  const result = { rooms, echo_per_room: echoCount, cycles };

  // 1. Rooms at once.
  const idle = usage(pid);
  const started = Date.now();
  for (let i = 1; i <= rooms; i++) {
    const r = await call({ cmd: "open", id: "r" + i, url: appURL("autoconnect=1&slot=" + i), ms: 60000 });
    if (!r.ok) throw new Error("room " + i + " did not connect: " + JSON.stringify(r));
  }
  result.open_all_s = +((Date.now() - started) / 1000).toFixed(1);
  const latencies = [];
  let served = 0;
  for (let i = 1; i <= rooms; i++) {
    await call({ cmd: "input", id: "r" + i, data: "\r" });
    const e = await call({ cmd: "echobench", id: "r" + i, count: echoCount });
    if (e.ok && e.latencies.length === echoCount) served++;
    latencies.push(...e.latencies);
  }
  const open = usage(pid);
  for (let i = 1; i <= rooms; i++) {
    await call({ cmd: "disconnect", id: "r" + i });
    await call({ cmd: "waitstate", id: "r" + i, states: ["closed"], ms: 20000 });
    await call({ cmd: "closepage", id: "r" + i });
  }
  // Each slot keeps its shell for the next attachment, so the figures stay
  // above idle by the shells' share.
  await sleep(2000);
  const closed = usage(pid);
  latencies.sort((a, b) => a - b);
  Object.assign(result, {
    rooms_served: served, echoes: latencies.length,
    echo_p50_ms: +percentile(latencies, 50).toFixed(2), echo_p99_ms: +percentile(latencies, 99).toFixed(2),
    idle, all_open: open, after_close: closed,
  });
  console.log(JSON.stringify({ phase: "rooms", ...result }));

  // 2. Cycles on one slot, after a warm-up cycle.
  const cycle = async (n) => {
    const id = "c" + n;
    const r = await call({ cmd: "open", id, url: appURL("autoconnect=1&slot=" + (rooms + 1)), ms: 60000 });
    let ok = r.ok;
    if (ok) {
      await call({ cmd: "input", id, data: "echo cycle-$((" + n + "+1))\r" });
      ok = (await call({ cmd: "waitline", id, line: "cycle-" + (n + 1), ms: 20000 })).ok;
      await call({ cmd: "disconnect", id });
      ok = (await call({ cmd: "waitstate", id, states: ["closed"], ms: 20000 })).ok && ok;
    }
    await call({ cmd: "closepage", id });
    return ok;
  };
  await cycle(0);
  const before = await settle(pid, usage(pid));
  const t0 = Date.now();
  let failures = 0;
  for (let n = 1; n <= cycles; n++) if (!(await cycle(n))) failures++;
  const after = await settle(pid, before);
  Object.assign(result, {
    cycle_failures: failures, cycles_s: +((Date.now() - t0) / 1000).toFixed(1), before_cycles: before,
    after_cycles: after, rss_growth_kib: after.rss_kib - before.rss_kib,
    agent_cpu_s: +(usage(pid).cpu_s - idle.cpu_s).toFixed(2),
  });
  console.log(JSON.stringify({ phase: "cycles", ...result }));
  const errors = agent.lines.filter((l) => /error|failed|panic/i.test(l) && !/error_code=0|record event failed/.test(l));
  console.log(JSON.stringify({ agent_error_lines: errors.length, first: errors.slice(0, 5) }));
  stop(driver, agent, server);
}

main().catch((err) => {
  console.error("p2p rooms soak failed: " + (err && err.stack ? err.stack : err));
  process.exit(1);
});
