// The app's browser killed while its shell floods the room: the agent must
// notice (ICE consent stops), end the room, keep serving, and let a new
// browser attach to the same shell. Run through in_netns.sh:
//   sh bench/system/in_netns.sh bench/system/p2p_browser_kill.mjs <agent binary>

import { execSync } from "node:child_process";
import { arg, startDriver, startServerAndAgent, stop, usage } from "./p2p_harness.mjs";

const agentPath = arg("agent", "");
const listenPort = Number(arg("port", "20992"));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function main() {
  const { server, agent, appURL } = await startServerAndAgent(agentPath, listenPort);
  const pid = agent.pid;
  const idle = usage(pid);
  let driver = await startDriver();
  const r = await driver.call({ cmd: "open", id: "a", url: appURL("autoconnect=1&slot=7"), ms: 60000 });
  if (!r.ok) throw new Error("room did not connect: " + JSON.stringify(r));
  await driver.call({ cmd: "input", id: "a", data: "export KEPT=kept-$((40+2)); i=0; while [ $i -lt 2000 ]; do cat /etc/services; i=$((i+1)); done\r" });
  await sleep(2000);
  const flooding = usage(pid);
  // The driver's Chromium (its child), without warning; its renderers go with it.
  execSync(`pkill -9 -P ${driver.pid} || true`);
  const killedAt = Date.now();
  await agent.waitLine(/remote terminal p2p bridge stopping reason=/, 120000);
  const noticedMs = Date.now() - killedAt;
  await sleep(1000);
  const afterKill = usage(pid);
  driver.kill("SIGKILL");

  driver = await startDriver();
  const b = await driver.call({ cmd: "open", id: "b", url: appURL("autoconnect=1&slot=7"), ms: 60000 });
  if (!b.ok) throw new Error("second room did not connect: " + JSON.stringify(b));
  await driver.call({ cmd: "input", id: "b", data: "echo again-$KEPT\r" });
  const again = await driver.call({ cmd: "waitline", id: "b", line: "again-kept-42", ms: 30000 });
  const stopLines = agent.lines.filter((l) => /bridge stopping|handler|data channel error|association/.test(l));
  console.log(JSON.stringify({
    agent_noticed_ms: noticedMs, same_shell_after: again.ok, agent_running: agent.exitCode === null,
    idle, flooding, after_kill: afterKill, after_second_room: usage(pid), stop_lines: stopLines.slice(0, 6),
  }));
  stop(driver, agent, server);
}

main().catch((err) => {
  console.error("p2p browser kill run failed: " + (err && err.stack ? err.stack : err));
  process.exit(1);
});
