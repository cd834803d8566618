// Debian's headless Chromium through playwright-core from tools/, as the
// test drivers start it: a private profile, no background traffic, loopback
// only. A missing browser or library is a skip line and exit status 77.

import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const repo = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..");
const chromiumPath = "/usr/bin/chromium";

export function emit(obj) {
  process.stdout.write(JSON.stringify(obj) + "\n");
}

function loadChromium() {
  if (!existsSync(chromiumPath)) {
    emit({ ev: "skip", why: "no " + chromiumPath });
    process.exit(77);
  }
  try {
    return createRequire(join(repo, "tools", "package.json"))("playwright-core").chromium;
  } catch (err) {
    emit({ ev: "skip", why: "playwright-core is not installed in tools/" });
    process.exit(77);
  }
}

// A browser context with its own profile; `cleanup` closes it and removes the
// profile, also on SIGTERM. Media permissions are always granted: without
// them Chromium gathers no host candidates in a namespace without a default
// route (and hides them behind .local names elsewhere).
export async function launchChromium({ profilePrefix, extraArgs = [], extraPermissions = [] }) {
  const chromium = loadChromium();
  const profile = mkdtempSync(join(tmpdir(), profilePrefix));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", ...extraArgs,
           "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"],
  });
  await context.grantPermissions(["microphone", "camera", ...extraPermissions]);
  const cleanup = async () => {
    try { await context.close(); } catch (e) { /* already gone */ }
    rmSync(profile, { recursive: true, force: true });
  };
  process.on("SIGTERM", async () => { await cleanup(); process.exit(0); });
  return { context, cleanup };
}
