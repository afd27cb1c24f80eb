// How long the dashboard page takes to show a range of a (large) portfolio, in Debian's
// Chromium against `quillon --serve`:
//
//   node bench/page_render.mjs DATA_DIR [QUILLON_BIN] [RUNS]
//
// DATA_DIR is a generated data directory (bench/make_portfolio, with --last-day set to today
// so that the ranges hold data); the program only reads it, besides writing its settings
// file there. QUILLON_PAGE_DIR, when set, serves the page from that folder (to compare two
// versions of the page with one program). QUILLON_BIN defaults to the Release build in build/bench. Needs the page
// tests' npm package (npm ci --prefix tests/page). For each range it clicks the tab RUNS
// times (coming from another range each time) and prints the medians of:
//   answer     click → the answer's last byte arrived (the command, on the program's side)
//   parse      last byte → the bridge handed the document over (JSON parsing in the page)
//   render     document → the page's own rendering code returned (its first step)
//   painted    document → the page's last rendering step, then two frames, so layout and
//              paint of all of it are done
//   longest    the longest task between the click and the paint (input waits for it)
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { launchBrowser, openPage, pageDir, repoRoot, waitForBoot } from "../tests/page/harness.mjs";

const [dataDir, bin = join(repoRoot, "build/bench/app/quillon"), runsText = "7"] =
  process.argv.slice(2);
if (!dataDir) {
  console.error("usage: node bench/page_render.mjs DATA_DIR [QUILLON_BIN] [RUNS]");
  process.exit(2);
}
const runs = Number(runsText);

// The program on its own empty home, not signed in to gh, with a recent fetch recorded so
// that it starts none by itself.
function serve() {
  const home = mkdtempSync(join(tmpdir(), "quillon-render-home-"));
  mkdirSync(join(home, "gh-config"));
  writeFileSync(
    join(dataDir, "quillon-settings.json"),
    JSON.stringify({ lastFetchAt: Date.now(), onboardingComplete: true, autoStarHistory: false }),
  );
  const env = { ...process.env, HOME: home, GH_CONFIG_DIR: join(home, "gh-config") };
  for (const key of ["GH_TOKEN", "GITHUB_TOKEN", "DISPLAY"]) delete env[key];
  env.XDG_DATA_HOME = join(home, "data");
  env.XDG_CONFIG_HOME = join(home, "config");
  const args = ["--data-dir", dataDir, "--serve"];
  // QUILLON_PAGE_DIR serves the page from that folder instead of the program's own copy.
  if (pageDir) args.push("--page-dir", pageDir);
  const child = spawn(resolve(bin), args, {
    env,
    stdio: ["ignore", "pipe", "inherit"],
  });
  const url = new Promise((resolveUrl, reject) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const match = /http:\/\/127\.0\.0\.1:\d+\/\S*/.exec(out);
      if (match) resolveUrl(match[0]);
    });
    child.on("exit", (code) => reject(new Error(`quillon --serve exited with ${code}`)));
  });
  return {
    url,
    stop() {
      child.kill("SIGTERM");
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// Clicks the tab of `range` and times the way to a painted page (see above).
function measure(page, range) {
  return page.evaluate(async (range) => {
    const marks = {};
    const original = window.quillon.getDashboard;
    window.quillon.getDashboard = async (rangeDays) => {
      const doc = await original(rangeDays);
      marks.document = performance.now();
      // Runs as the next task, once the page's own code that received the document returned.
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        marks.rendered = performance.now();
      };
      channel.port2.postMessage(0);
      return doc;
    };
    performance.clearResourceTimings();
    const tasks = [];
    const observer = new PerformanceObserver((list) => tasks.push(...list.getEntries()));
    observer.observe({ type: "longtask" });
    marks.click = performance.now();
    document.querySelector(`.range-tab[data-range="${range}"]`).click();
    const deadline = performance.now() + 60000;
    while (marks.rendered === undefined) {
      if (performance.now() > deadline) throw new Error(`no document for range ${range}`);
      await new Promise((r) => setTimeout(r, 1));
    }
    if (window.QuillonSteps) await window.QuillonSteps.whenDone();
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    marks.painted = performance.now();
    tasks.push(...observer.takeRecords());
    observer.disconnect();
    // Tasks under 50 ms are not reported: they count as 0 here.
    const longest = Math.max(0, ...tasks.filter((t) => t.startTime >= marks.click).map((t) => t.duration));
    window.quillon.getDashboard = original;
    const request = performance
      .getEntriesByType("resource")
      .filter((e) => e.name.includes("/__shell/invoke/dashboard_get"))
      .pop();
    return {
      answer: request.responseEnd - marks.click,
      parse: marks.document - request.responseEnd,
      render: marks.rendered - marks.document,
      painted: marks.painted - marks.document,
      total: marks.painted - marks.click,
      longest,
      bytes: request.decodedBodySize || request.encodedBodySize,
    };
  }, range);
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const server = serve();
const browser = await launchBrowser();
try {
  const { page, errors } = await openPage(browser, { url: await server.url }, {
    viewport: { width: 1440, height: 900 },
  });
  await waitForBoot(page);
  console.log("range  answer_ms  parse_ms  render_ms  painted_ms  click_to_paint_ms  longest_task_ms  document_MB");
  for (const range of ["7", "30", "90", "all"]) {
    const samples = [];
    for (let i = 0; i < runs; i++) {
      await measure(page, range === "30" ? "7" : "30");
      samples.push(await measure(page, range));
    }
    const m = (key) => median(samples.map((s) => s[key])).toFixed(1).padStart(9);
    console.log(
      `${range.padEnd(5)} ${m("answer")} ${m("parse")} ${m("render")} ${m("painted")} ` +
        `${m("total").padStart(18)} ${m("longest").padStart(16)} ` +
        `${(samples[0].bytes / 1e6).toFixed(2).padStart(12)}`,
    );
  }
  if (errors.length) console.error("page errors:", errors);
} finally {
  await browser.close();
  server.stop();
}
