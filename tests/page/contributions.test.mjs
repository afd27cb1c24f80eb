// The page's dashboard document names at most 8 contributions per chart point and counts the
// rest; the tooltips must read exactly as they do for the whole document that
// `quillon dashboard` prints.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { portfolioDataDir } from "./fixtures.mjs";
import { HOST_MISSING, launchBrowser, openPage, quillonBin, skipWithoutAppCommands, startServe,
  waitForBoot, writeSettings } from "./harness.mjs";

// Twelve repositories, each gaining stars and downloads every day by a different amount, and
// a few by the same amount, so that points have more than 8 contributions, some of them equal.
const REPOS = Array.from({ length: 12 }, (_, i) => ({
  name: `octo/repo-${String(i).padStart(2, "0")}`,
  stars: 900 + i * 17,
  downloads: 20000 + i * 300,
  npm: null,
  pypi: null,
  perDay: 1 + (i % 5),
}));

let browser;
let server;

before(async () => {
  if (HOST_MISSING) return;
  browser = await launchBrowser();
  const dir = portfolioDataDir({ days: 20, repos: REPOS, traffic: false });
  writeSettings(dir, { onboardingComplete: true, lastFetchAt: Date.now(), autoStarHistory: false });
  server = await startServe(dir);
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

// The whole document, as scripts read it from the command line.
function wholeDocument(dir, range) {
  const home = mkdtempSync(join(tmpdir(), "quillon-cli-home-"));
  try {
    const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, "data"),
      XDG_CONFIG_HOME: join(home, "config"), ASAN_OPTIONS: process.env.ASAN_OPTIONS || "detect_leaks=0" };
    const out = execFileSync(quillonBin, ["--data-dir", dir, "dashboard", "--range", range], { env,
      maxBuffer: 64 << 20 });
    return JSON.parse(out.toString());
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}

// The tooltip's markup for `point` drawn alone as a bar and hovered.
async function tooltipOf(page, point) {
  return page.evaluate(async (point) => {
    document.getElementById("tip-test-box")?.remove();
    const box = document.createElement("div");
    box.id = "tip-test-box";
    Object.assign(box.style, { position: "fixed", left: "0px", top: "0px", width: "300px",
      height: "200px", zIndex: 5000 });
    const canvas = document.createElement("canvas");
    box.appendChild(canvas);
    document.body.appendChild(box);
    QuillonCharts.drawLineChart(canvas, [point], { mode: "bars", valueLabel: "New stars" });
    canvas.dispatchEvent(new MouseEvent("mousemove", { clientX: 150, clientY: 100, bubbles: true }));
    const tip = document.getElementById("chart-tooltip");
    const html = tip.classList.contains("hidden") ? null : tip.innerHTML;
    QuillonCharts.hideTooltip();
    box.remove();
    return html;
  }, point);
}

describe("contributions in the page's document", { skip: HOST_MISSING }, () => {
  it("shows the same tooltip as the whole document for points with more than 8", async (t) => {
    if (await skipWithoutAppCommands(t, server)) return;
    const { page, errors } = await openPage(browser, server);
    await waitForBoot(page);
    for (const range of ["30", "all"]) {
      const served = await page.evaluate(
        (r) => window.quillon.getDashboard(r === "all" ? "all" : Number(r)), range);
      const whole = wholeDocument(server.dataDir, range);
      let compared = 0;
      for (const name of ["starsDaily", "downloadsDaily"]) {
        const byDate = new Map(whole.series[name].map((p) => [p.date, p]));
        for (const point of served.series[name]) {
          const full = byDate.get(point.date);
          if (!full) continue; // the day turned between the two requests
          assert.ok(point.repos.length <= 8, `${name} ${point.date} names ${point.repos.length}`);
          if (full.repos.length <= 8) {
            assert.deepEqual(point, full);
            continue;
          }
          assert.equal(point.reposMore, full.repos.length - 8);
          const before = await tooltipOf(page, full);
          assert.match(before, new RegExp(`\\+${full.repos.length - 8} more`));
          assert.equal(await tooltipOf(page, point), before, `${name} ${point.date}`);
          compared++;
        }
      }
      assert.ok(compared >= 10, `only ${compared} points with more than 8 contributions`);
      const bytes = (doc) => JSON.stringify(doc).length;
      assert.ok(bytes(served) < bytes(whole), "the page's document is the smaller one");
    }
    assert.deepEqual(errors, []);
    await page.context().close();
  });
});
