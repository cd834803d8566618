// Keystroke echo latency and output throughput of a shell seen from headless
// Chromium, over the agent's data channel (a room, output rate limit 0) and
// over the agent's direct WebSocket (the local connect route), in one run.
// Run it through p2p_terminal_bench.sh, which makes the private network
// namespace (veth with 198.19.x.x addresses) it needs.
//
//   node p2p_terminal_bench.mjs --agent <agent binary> [--echo 300] [--mb 20]
//
// Prints one line of JSON per measurement and a table at the end.

import { arg, percentile, startDriver, startServerAndAgent, stop } from "./p2p_harness.mjs";

const agentPath = arg("agent", "");
const echoCount = Number(arg("echo", "300"));
const megabytes = Number(arg("mb", "20"));
const listenPort = Number(arg("port", "20990"));
if (!agentPath) {
  console.error("usage: node p2p_terminal_bench.mjs --agent <agent binary> [--echo N] [--mb N]");
  process.exit(2);
}

async function main() {
  const { server, agent, appURL, localKey } = await startServerAndAgent(agentPath, listenPort);
  const driver = await startDriver();
  const call = driver.call;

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

  const app = await call({ cmd: "open", id: "room", url: appURL("autoconnect=1&slot=1") });
  if (!app.ok) throw new Error("room did not connect: " + JSON.stringify(app));
  await measure("datachannel (room, rate 0)", "room");
  const ws = await call({ cmd: "openws", id: "ws", url: appURL(),
                          ws: "ws://127.0.0.1:" + listenPort + "/terminal/local/connect?slot=2&key=" +
                                encodeURIComponent(localKey) });
  if (!ws.ok) throw new Error("websocket did not open: " + JSON.stringify(ws));
  await measure("websocket (local connect)", "ws");

  console.log("\n| path | echo p50 ms | p90 ms | p99 ms | printed MB | received MB | s | MB/s | complete |");
  console.log("|---|---|---|---|---|---|---|---|---|");
  for (const r of results) {
    console.log(`| ${r.path} | ${r.echo_p50_ms} | ${r.echo_p90_ms} | ${r.echo_p99_ms} | ${r.printed_mb} | ` +
                `${r.received_mb} | ${r.seconds} | ${r.mb_per_s} | ${r.complete} |`);
  }
  stop(driver, agent, server);
}

main().catch((err) => {
  console.error("p2p terminal bench failed: " + (err && err.stack ? err.stack : err));
  process.exit(1);
});
