// Shared set-up of the page tests: the real program in browser-host mode on a prepared data
// directory, and Debian's Chromium driven by playwright-core.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, "../..");

// The program under test; the CTest registration passes the freshly built one.
export const quillonBin = process.env.QUILLON_BIN || join(repoRoot, "build/test/app/quillon");

// A folder to serve the page from instead of the program's built-in copy, so that page changes
// can be tried against a program built before them (e.g. this checkout's renderer/).
export const pageDir = process.env.QUILLON_PAGE_DIR ? resolve(process.env.QUILLON_PAGE_DIR) : null;

// Screenshots for a person to look at; kept in the build folder, never committed.
export const artifactsDir =
  process.env.QUILLON_PAGE_ARTIFACTS || join(repoRoot, "build/page-artifacts");

const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

const START_TIMEOUT_MS = 20000;

export async function launchBrowser() {
  return chromium.launch({ executablePath: "/usr/bin/chromium", args: CHROMIUM_FLAGS });
}

// Starts `quillon --serve` on `dataDir` and resolves with the address it prints. With
// `withoutGh` the GitHub CLI is kept off the PATH, as on a machine where it is not installed.
// The real `gh` otherwise runs with an empty configuration: installed, not signed in.
export async function startServe(dataDir, { withoutGh = false } = {}) {
  const home = mkdtempSync(join(tmpdir(), "quillon-page-home-"));
  const ghConfig = join(home, "gh-config");
  mkdirSync(ghConfig);
  const emptyBin = join(home, "bin");
  mkdirSync(emptyBin);
  const env = { ...process.env };
  for (const key of ["GH_TOKEN", "GITHUB_TOKEN", "GH_ENTERPRISE_TOKEN", "GH_HOST", "DISPLAY"]) {
    delete env[key];
  }
  Object.assign(env, {
    HOME: home,
    XDG_DATA_HOME: join(home, "data"),
    XDG_CONFIG_HOME: join(home, "config"),
    GH_CONFIG_DIR: ghConfig,
    GH_NO_UPDATE_NOTIFIER: "1",
    GH_PROMPT_DISABLED: "1",
    NO_COLOR: "1",
    PATH: withoutGh ? emptyBin : process.env.PATH,
    ASAN_OPTIONS: process.env.ASAN_OPTIONS || "detect_leaks=0",
  });
  const args = ["--data-dir", dataDir, "--serve"];
  if (pageDir) args.push("--page-dir", pageDir);
  const child = spawn(quillonBin, args, {
    env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (chunk) => {
    stderr += chunk;
  });
  const url = await new Promise((resolvePromise, reject) => {
    child.on("error", reject);
    let out = "";
    const timer = setTimeout(() => {
      reject(new Error(`quillon --serve printed no address within ${START_TIMEOUT_MS} ms\n${stderr}`));
    }, START_TIMEOUT_MS);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const match = /http:\/\/127\.0\.0\.1:\d+\/\S*/.exec(out);
      if (match) {
        clearTimeout(timer);
        resolvePromise(match[0]);
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`quillon --serve exited with ${code}\n${stderr}`));
    });
  }).catch((err) => {
    child.kill("SIGKILL");
    rmSync(home, { recursive: true, force: true });
    throw err;
  });
  return {
    url,
    dataDir,
    stderr: () => stderr,
    // Ends the program and removes its data directory and home.
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
        await exited;
        clearTimeout(timer);
      }
      rmSync(home, { recursive: true, force: true });
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

// A settings file written before the program starts (the page's keys and the core's).
export function writeSettings(dataDir, settings) {
  writeFileSync(join(dataDir, "quillon-settings.json"), JSON.stringify(settings, null, 2));
}

// Opens the served page in a fresh browser context. `platform` fakes the navigator's platform
// text (the page chooses its platform class from it); `beforeLoad` may set up routes or clock.
export async function openPage(
  browser,
  server,
  { colorScheme = "light", viewport = { width: 1280, height: 720 }, platform, permissions, beforeLoad } = {},
) {
  const context = await browser.newContext({ colorScheme, viewport, locale: "en-US", timezoneId: "UTC" });
  if (permissions) await context.grantPermissions(permissions);
  if (platform) {
    await context.addInitScript((value) => {
      Object.defineProperty(Navigator.prototype, "platform", { get: () => value });
    }, platform);
  }
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(err.message));
  if (beforeLoad) await beforeLoad(page, context);
  await page.goto(server.url);
  return { page, context, errors };
}

// Resolves once boot has finished its sign-in check (the badge left its waiting states).
export async function waitForBoot(page) {
  await page.waitForFunction(
    () => {
      const badge = document.getElementById("auth-badge").textContent;
      return badge !== "Auth…" && !badge.startsWith("Checking");
    },
    null,
    { timeout: 20000 },
  );
}

// Text of every element matching `selector`, in document order.
export function texts(page, selector) {
  return page.$$eval(selector, (nodes) => nodes.map((n) => n.textContent));
}

// The command calls the page made, as {cmd, args}, recorded from the real HTTP requests.
export function recordCommands(page) {
  const calls = [];
  page.on("request", (request) => {
    const match = /\/__shell\/invoke\/([^/?#]+)/.exec(request.url());
    if (!match) return;
    let args = null;
    try {
      args = JSON.parse(request.postData() || "null");
    } catch {
      args = request.postData();
    }
    calls.push({ cmd: decodeURIComponent(match[1]), args, at: Date.now() });
  });
  return calls;
}

export async function screenshot(page, name) {
  mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: join(artifactsDir, `${name}.png`) });
}

// Counts the pixels of `canvasId` whose colour is within `tolerance` of [r, g, b] (any alpha
// above 0), so that tests see what was drawn and not merely that a canvas exists.
export function countColouredPixels(page, canvasId, rgb, tolerance = 40) {
  return page.evaluate(
    ({ id, rgb, tolerance }) => {
      const canvas = document.getElementById(id);
      const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
      let count = 0;
      for (let i = 0; i < data.length; i += 4) {
        if (data[i + 3] === 0) continue;
        if (
          Math.abs(data[i] - rgb[0]) <= tolerance &&
          Math.abs(data[i + 1] - rgb[1]) <= tolerance &&
          Math.abs(data[i + 2] - rgb[2]) <= tolerance
        ) {
          count++;
        }
      }
      return count;
    },
    { id: canvasId, rgb, tolerance },
  );
}

// Polls `condition` (sync or async) every 50 ms until it holds; fails after `timeoutMs`.
// For openPage's beforeLoad: keeps the page's event sources, so that tests can push events
// into them. The names of the events the program really sent are kept in window.__sentEvents.
export function captureEventStream(page) {
  return page.addInitScript(() => {
    const Real = window.EventSource;
    window.__eventSources = [];
    window.__sentEvents = [];
    window.EventSource = function (...args) {
      const source = new Real(...args);
      source.addEventListener("message", (e) => {
        if (e.isTrusted) window.__sentEvents.push(JSON.parse(e.data).event);
      });
      window.__eventSources.push(source);
      return source;
    };
    window.EventSource.prototype = Real.prototype;
  });
}

// Hands an event to the page as if the program had sent it (after captureEventStream).
export function pushEvent(page, event, payload) {
  return page.evaluate(
    ({ event, payload }) => {
      const data = JSON.stringify({ event, payload });
      for (const source of window.__eventSources) {
        source.dispatchEvent(new MessageEvent("message", { data }));
      }
    },
    { event, payload },
  );
}

export async function until(condition, timeoutMs = 10000, what = "condition") {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await condition()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Whether the program answers `name` at all (the dispatcher rejects unknown names with
// 'unknown command "…"'). Asked with an empty argument object; use side-effect-free commands.
export async function commandExists(server, name) {
  const address = new URL(server.url);
  const token = /token=([0-9a-fA-F]+)/.exec(address.hash)?.[1] ?? "";
  const response = await fetch(`${address.origin}/__shell/invoke/${name}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Quillon-Token": token },
    body: "{}",
  });
  if (response.ok) return true;
  return !(await response.text()).startsWith("unknown command");
}

export const APP_COMMANDS =
  "renderer_ready, auth_check, dashboard_get, fetch_run, timings_get, logs_get, " +
  "complete_onboarding, seed_demo and dismiss_demo";

// Skips test `t` while the program does not have the application's commands yet (they all
// come with one change; fetch_status stands for them because asking it changes nothing).
// Returns true when skipped.
export async function skipWithoutAppCommands(t, server) {
  if (await commandExists(server, "fetch_status")) return false;
  t.skip(`waits on the application commands (${APP_COMMANDS})`);
  return true;
}

// Why the page tests cannot run with this program at all (a text), or false. A program built
// before the browser host existed rejects "--serve" as an unknown command.
async function probeHost() {
  let server;
  const dir = emptyDataDirForProbe();
  try {
    server = await startServe(dir);
    return false;
  } catch (err) {
    if (/unknown command: --serve/.test(String(err.message))) {
      return "waits on the browser host (quillon --serve)";
    }
    throw err;
  } finally {
    await server?.stop();
    rmSync(dir, { recursive: true, force: true });
  }
}

function emptyDataDirForProbe() {
  return mkdtempSync(join(tmpdir(), "quillon-page-probe-"));
}

export const HOST_MISSING = await probeHost();
