// Drives the loopback browser terminal in Debian's headless Chromium:
//   node page_test.js <base url, e.g. http://127.0.0.1:PORT> <screenshot.png>
// Loads the page, waits for it to connect, types `echo hi` and Enter with real
// key events, waits for the shell's answer in #terminal and saves a screenshot.
// Then checks that a page of another origin cannot open the local connect route.
// Prints one line per step; exits 0 only when every step passed.
"use strict";

const path = require("path");

const top = process.env.AGENT_SOURCE_DIR || path.resolve(__dirname, "../../..");
const { chromium } = require(path.join(top, "tools/node_modules/playwright-core"));

const STEP_TIMEOUT_MS = 20000;

function log(line) {
  process.stdout.write(line + "\n");
}

async function main() {
  const [baseURL, screenshot] = process.argv.slice(2);
  if (!baseURL || !screenshot) throw new Error("usage: page_test.js <base url> <screenshot.png>");
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-proxy-server"],
  });
  try {
    const page = await browser.newPage({ viewport: { width: 900, height: 600 } });
    page.setDefaultTimeout(STEP_TIMEOUT_MS);
    // Record what the page sends, as sent.
    await page.addInitScript(() => {
      window.__sent = [];
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (data) {
        window.__sent.push(data);
        return send.call(this, data);
      };
    });
    const response = await page.goto(baseURL + "/terminal");
    log("page status " + response.status());
    if (response.status() !== 200) throw new Error("page not served");
    if ((await page.title()) !== "Talvek Terminal") throw new Error("unexpected title");

    await page.waitForFunction(() => document.getElementById("status").textContent === "已连接");
    log("status connected");

    // Real key events on the focused output area.
    await page.focus("#terminal");
    await page.keyboard.type("echo hi");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() =>
      document.getElementById("terminal").textContent.split("\n").some((line) => line.trim() === "hi"),
    );
    const text = await page.textContent("#terminal");
    if (!text.includes("echo hi")) throw new Error("typed command not echoed: " + JSON.stringify(text));
    if (/\x1b|\r/.test(text)) throw new Error("escape or carriage return left in output");
    const cursorLast = await page.evaluate(() => {
      const t = document.getElementById("terminal");
      return t.lastChild !== null && t.lastChild.id === "cursor";
    });
    if (!cursorLast) throw new Error("cursor is not after the last output");
    log("output seen");

    const sent = await page.evaluate(() => window.__sent);
    const expectedSize = await page.evaluate(() => {
      const t = document.getElementById("terminal");
      return JSON.stringify({
        type: "resize",
        cols: Math.max(40, Math.floor(t.clientWidth / 9)),
        rows: Math.max(10, Math.floor(t.clientHeight / 20)),
      });
    });
    if (sent[0] !== expectedSize) throw new Error("first message " + sent[0] + ", want " + expectedSize);
    const typed = sent.slice(1).map((m) => JSON.parse(m).text).join("");
    if (typed !== "echo hi\r") throw new Error("typed " + JSON.stringify(typed));
    if (sent[1] !== '{"type":"input","text":"e"}') throw new Error("input message " + sent[1]);
    log("messages as typed");

    // A small window still asks for 40 x 10.
    await page.setViewportSize({ width: 300, height: 160 });
    await page.waitForFunction(() => window.__sent.includes('{"type":"resize","cols":40,"rows":10}'));
    await page.setViewportSize({ width: 900, height: 600 });
    log("minimum size");

    // Output normalisation, message by message.
    const cases = [
      ["a\x1b[31mb", "ab"],
      ["x\ry", "x\ny"],
      ["l1\r\nl2\fl3", "l1\nl2\nl3"],
      ["a\bb\tc", "ab\tc"],
      ["\x1b]0;title\x07text", "text"],
      ["\x1b]2;t\x1b\\after", "after"],
      ["\x1b]0;open title", "0;open title"],
      ["end\x1b[", "end["],
      ["\x1bMx\x1b[?25hy\x7f\x00", "xy"],
      ["", ""],
    ];
    for (const [input, want] of cases) {
      const got = await page.evaluate((t) => normalizeOutput(t), input);
      if (got !== want) throw new Error("normalize " + JSON.stringify(input) + " = " + JSON.stringify(got));
    }
    log("normalisation");
    await page.screenshot({ path: screenshot });
    log("screenshot " + screenshot);

    // A page of another origin (here the opaque origin of a data: page) must
    // not get a shell through the loopback connect route.
    const foreign = await browser.newPage();
    await foreign.goto("data:text/html,<title>foreign</title>");
    const outcome = await foreign.evaluate(
      (url) =>
        new Promise((resolve) => {
          const ws = new WebSocket(url);
          ws.onopen = () => {
            ws.close();
            resolve("opened");
          };
          ws.onclose = () => resolve("refused");
        }),
      baseURL.replace(/^http/, "ws") + "/terminal/local/connect?slot=1",
    );
    log("foreign origin " + outcome);
    if (outcome !== "refused") throw new Error("foreign page got a terminal");
    log("PASS");
  } finally {
    await browser.close();
  }
}

main().catch((err) => {
  log("FAIL " + (err && err.stack ? err.stack : err));
  process.exit(1);
});
