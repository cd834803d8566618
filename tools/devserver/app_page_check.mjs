// Browser check of the devserver's app page: headless Chromium loads /app,
// which offers itself a room and signals an offer; a second page plays the
// agent (answers through the signaling API as role "agent" and echoes input
// as output on the "terminal" data channel). Passes when the app page's
// emulator shows the agent's output and the echo of a typed line, and the
// first message was the emulator's own size.
//
// Run it inside a network namespace that has only loopback, for example
//   unshare --net sh -c 'ip link set lo up && node tools/devserver/app_page_check.mjs'
// Exit status 77 means a prerequisite (Chromium, playwright-core) is missing.

import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const chromiumPath = "/usr/bin/chromium";
const SKIP = 77;
const DEADLINE_MS = 60000;

function skip(why) {
  console.log("app page check skipped: " + why);
  process.exit(SKIP);
}

if (!existsSync(chromiumPath)) skip("no " + chromiumPath);
let chromium;
try {
  chromium = createRequire(join(here, "..", "package.json"))("playwright-core").chromium;
} catch (err) {
  skip("playwright-core is not installed in tools/ (scripts/install-deps.sh)");
}

function startServer() {
  const password = randomBytes(18).toString("base64url");
  const secret = randomBytes(24).toString("base64url");
  const child = spawn("/usr/bin/python3",
    [join(here, "devserver.py"), "--listen", "127.0.0.1:0", "--password-env", "DEVSERVER_PASSWORD", "--app-page",
     "--secret-env", "DEVSERVER_SECRET", "--exit-on-stdin-eof"],
    { env: { ...process.env, DEVSERVER_PASSWORD: password, DEVSERVER_SECRET: secret },
      stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = out.match(/^devserver listening on (\S+)\n/);
      if (m) resolve({ child, url: m[1], password, secret });
    });
    child.on("exit", (code) => reject(new Error("devserver exited with " + code)));
  });
}

async function api(base, method, path, body, token) {
  const headers = { "Content-Type": "application/json" };
  if (token) headers.Authorization = "Bearer " + token;
  const res = await fetch(base + path, { method, headers, body: method === "GET" ? undefined : JSON.stringify(body ?? {}) });
  const env = await res.json();
  if (env.code !== 0) throw new Error(path + ": " + JSON.stringify(env));
  return env.data;
}

// Runs inside the agent page (same origin as the server).
function fakeAgent({ roomId, secret }) {
  const state = window.agent = { label: "", inputs: [], errors: [] };
  const path = "/api/terminal/signaling/rooms/" + encodeURIComponent(roomId) + "/messages";
  let token = "";
  const call = async (method, url, body) => {
    const res = await fetch(url, {
      method, headers: { "Content-Type": "application/json", Authorization: "Bearer " + token, "X-Dev-Secret": secret },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const env = await res.json();
    if (env.code !== 0) throw new Error(JSON.stringify(env));
    return env.data;
  };
  const post = (type, payload) => call("POST", path, { from: "agent", type, payload: JSON.stringify(payload) });
  const output = (text) => JSON.stringify({ type: "output", data: text, text });

  const pc = new RTCPeerConnection();
  let answered = false;
  const early = [];
  pc.onicecandidate = (ev) => { if (ev.candidate) post("candidate", ev.candidate.toJSON()); };
  pc.ondatachannel = (ev) => {
    const ch = ev.channel;
    state.label = ch.label;
    ch.onopen = () => ch.send(output("hello from agent\r\n$ "));
    ch.onmessage = (m) => {
      const msg = JSON.parse(m.data);
      state.inputs.push(msg);
      if (msg.type === "input") ch.send(output("echo:" + msg.data + "\n"));
    };
  };
  (async () => {
    token = (await call("POST", "/_dev/app-token", {})).access_token;
    let cursor = "";
    while (pc.connectionState !== "connected") {
      const q = (cursor ? "after_signal_id=" + cursor + "&" : "") + "role=agent";
      const data = await call("GET", path + "?" + q);
      for (const msg of data.items) {
        cursor = msg.signal_id;
        if (msg.from !== "app") state.errors.push("agent saw a message from " + msg.from);
        if (msg.type === "offer") {
          await pc.setRemoteDescription(JSON.parse(msg.payload));
          await pc.setLocalDescription(await pc.createAnswer());
          await post("answer", { type: "answer", sdp: pc.localDescription.sdp });
          answered = true;
          for (const c of early) await pc.addIceCandidate(c);
        } else if (msg.type === "candidate") {
          const c = JSON.parse(msg.payload);
          if (answered) await pc.addIceCandidate(c); else early.push(c);
        }
      }
      await new Promise((r) => setTimeout(r, 200));
    }
  })().catch((err) => state.errors.push(String(err)));
}

async function main() {
  const { child, url, password, secret } = await startServer();
  const profile = mkdtempSync(join(tmpdir(), "app-page-check-"));
  let context;
  const timer = setTimeout(() => {
    console.error("app page check: deadline passed");
    process.exit(1);
  }, DEADLINE_MS);
  try {
    // The app page offers its room to the device registered last.
    const login = await api(url, "POST", "/api/auth/login",
      { account: "dev@example.invalid", client_type: "agent", password });
    const device = await api(url, "POST", "/api/devices/register",
      { device_name: "check", device_os_type: "linux", device_fingerprint: "fp", agent_version: "0",
        lan_addresses: [], agent_cert_fingerprint: "" }, login.access_token);

    context = await chromium.launchPersistentContext(profile, {
      executablePath: chromiumPath,
      headless: true,
      args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--allow-loopback-in-peer-connection",
             "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"],
    });
    await context.grantPermissions(["microphone", "camera"]);
    const appPage = await context.newPage();
    const agentPage = await context.newPage();
    for (const p of [appPage, agentPage]) {
      p.on("pageerror", (err) => console.error("page error: " + err));
      // Each wait may take up to the whole check's deadline: a loaded machine
      // can take longer than the tool's 30 s for the connection alone.
      p.setDefaultTimeout(DEADLINE_MS);
    }

    // Without the secret the page is refused; the page takes it from its own
    // address for the /_dev/ calls it makes.
    const refused = await appPage.goto(url + "/app?slot=2&autoconnect=1");
    if (refused.status() !== 403) throw new Error("the page without the secret answered " + refused.status());
    await appPage.goto(url + "/app?secret=" + secret + "&slot=2&autoconnect=1");
    await appPage.waitForFunction(() => window.app && window.app.roomId !== "");
    const roomId = await appPage.evaluate(() => window.app.roomId);
    const rooms = await api(url, "GET", "/api/terminal/signaling/rooms?device_id=" + encodeURIComponent(device.device_id),
      undefined, login.access_token);
    const room = rooms.items.find((r) => r.room_id === roomId);
    if (!room || room.slot !== 2) throw new Error("room not offered to the device with slot 2");

    await agentPage.goto(url + "/app?secret=" + secret);
    await agentPage.evaluate(fakeAgent, { roomId, secret });
    await appPage.waitForFunction(() => document.body.dataset.state === "connected");
    await appPage.waitForFunction(() => window.app.screenText().includes("hello from agent"));
    await appPage.fill("#input", "ls -l");
    await appPage.press("#input", "Enter");
    await appPage.waitForFunction(() => window.app.screenText().includes("echo:ls -l"));
    await appPage.focus("#terminal");
    await appPage.keyboard.type("x");
    await appPage.waitForFunction(() => window.app.screenText().includes("echo:x"));

    const agent = await agentPage.evaluate(() => window.agent);
    if (agent.label !== "terminal") throw new Error("data channel label " + JSON.stringify(agent.label));
    if (agent.errors.length) throw new Error("agent errors: " + agent.errors.join("; "));
    const kinds = agent.inputs.filter((m) => m.type !== "resize").map((m) => m.type + ":" + (m.data ?? ""));
    const want = ["input:ls -l\r", "input:x"];
    if (JSON.stringify(kinds) !== JSON.stringify(want)) throw new Error("agent got " + JSON.stringify(kinds));
    // The first message is the emulator's real size, not a fixed 80 x 24.
    const size = await appPage.evaluate(() => ({ cols: window.app.term.cols, rows: window.app.term.rows }));
    const first = agent.inputs[0];
    if (first.type !== "resize" || first.cols !== size.cols || first.rows !== size.rows) {
      throw new Error("first message " + JSON.stringify(first) + ", emulator " + JSON.stringify(size));
    }
    const messages = await (await fetch(url + "/_dev/rooms/" + encodeURIComponent(roomId) + "/messages",
                                        { headers: { "X-Dev-Secret": secret } })).json();
    const fromApp = messages.data.items.filter((m) => m.from === "app").map((m) => m.type);
    if (fromApp[0] !== "offer") throw new Error("app's first message was " + fromApp[0]);
    const appErrors = await appPage.evaluate(() => window.app.errors);
    if (appErrors.length) throw new Error("app errors: " + appErrors.join("; "));
    console.log("app page check passed: room " + roomId + ", app sent " + fromApp.join(","));
  } finally {
    clearTimeout(timer);
    if (context) await context.close();
    child.kill("SIGTERM");
    rmSync(profile, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (err) => {
  console.error("app page check failed: " + (err && err.stack ? err.stack : err));
  process.exit(1);
});
