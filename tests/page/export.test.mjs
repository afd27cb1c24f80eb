// Export in the browser host: each view's Export button downloads its table for the selected
// range, byte for byte what `quillon export` writes for the same data.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import { portfolioDataDir } from "./fixtures.mjs";
import {
  HOST_MISSING,
  captureEventStream,
  launchBrowser,
  openPage,
  pushEvent,
  quillonBin,
  recordCommands,
  skipWithoutAppCommands,
  startServe,
  waitForBoot,
  writeSettings,
} from "./harness.mjs";

// A name that needs quoting in CSV.
const ODD_REPO = 'octo/say "hi", all';

let browser;
let server;

before(async () => {
  if (HOST_MISSING) return;
  browser = await launchBrowser();
  const dir = portfolioDataDir({
    days: 20,
    repos: [
      { name: "octo/alpha", stars: 420, downloads: 9000, npm: 1200, pypi: null, perDay: 3 },
      { name: ODD_REPO, stars: 150, downloads: 2500, npm: null, pypi: 800, perDay: 1 },
    ],
  });
  writeSettings(dir, { onboardingComplete: true, lastFetchAt: Date.now(), autoStarHistory: false, starHistoryLoaded: true });
  server = await startServe(dir);
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

// What the command line exports from the same folder.
function cliExport(what, range) {
  return execFileSync(quillonBin, ["--data-dir", server.dataDir, "export", "--what", what, "--range", range], {
    encoding: "utf8",
    env: { ...process.env, ASAN_OPTIONS: process.env.ASAN_OPTIONS || "detect_leaks=0" },
  });
}

async function exportFrom(page, view) {
  const [download] = await Promise.all([page.waitForEvent("download"), page.click(`#btn-export-${view}`)]);
  const path = await download.path();
  return { name: download.suggestedFilename(), text: readFileSync(path, "utf8") };
}

describe("export", { skip: HOST_MISSING }, () => {
  it("downloads the chosen table of each view for the selected range", async (t) => {
    if (await skipWithoutAppCommands(t, server)) return;
    const { page, errors } = await openPage(browser, server);
    const calls = recordCommands(page);
    await waitForBoot(page);
    await page.click('.range-tab[data-range="7"]');

    await page.click('.view-tab[data-view="traffic"]');
    await page.selectOption("#export-what-traffic", "traffic");
    const traffic = await exportFrom(page, "traffic");
    assert.match(traffic.name, /^quillon-traffic-7d-\d{4}-\d{2}-\d{2}\.csv$/);
    const lines = traffic.text.split("\r\n");
    assert.equal(lines[0], "date,repository,views,uniqueViews,clones,uniqueClones");
    assert.equal(lines.at(-1), "", "every record ends with CRLF");
    assert.equal(lines.length, 1 + 8 * 2 + 1, "8 days of a 7-day range, two repositories");
    assert.ok(lines.some((l) => l.includes(',"octo/say ""hi"", all",')), traffic.text);
    assert.equal(traffic.text, cliExport("traffic", "7"));
    assert.match(await page.textContent("#export-status-traffic"), /^Downloaded quillon-traffic-7d-/);

    await page.selectOption("#export-what-traffic", "referrers");
    const referrers = await exportFrom(page, "traffic");
    assert.match(referrers.name, /^quillon-referrers-7d-/);
    assert.equal(referrers.text, cliExport("referrers", "7"));

    await page.click('.range-tab[data-range="all"]');
    await page.click('.view-tab[data-view="analytics"]');
    await page.selectOption("#export-what-analytics", "stars");
    const stars = await exportFrom(page, "analytics");
    assert.match(stars.name, /^quillon-stars-all-/);
    assert.equal(stars.text, cliExport("stars", "all"));
    assert.ok(stars.text.split("\r\n").length > 20 * 2, stars.text);

    await page.click('.view-tab[data-view="health"]');
    const health = await exportFrom(page, "health");
    assert.match(health.name, /^quillon-health-\d{4}-\d{2}-\d{2}\.csv$/);
    assert.equal(health.text.split("\r\n")[0], "repository,severity,kind,message");
    assert.equal(health.text, cliExport("health", "all"));

    assert.deepEqual(
      calls.filter((c) => c.cmd === "export_save").map((c) => c.args),
      [
        { what: "traffic", rangeDays: 7, format: "csv" },
        { what: "referrers", rangeDays: 7, format: "csv" },
        { what: "stars", rangeDays: "all", format: "csv" },
        { what: "health", rangeDays: "all", format: "csv" },
      ],
    );
    assert.deepEqual(errors, []);
    await page.context().close();
  });

  // The window program answers at once and reports when the user has chosen where (a desktop
  // host's answer, played into the browser host's page).
  it("says where a save dialog's file went, or why it was not saved", async (t) => {
    if (await skipWithoutAppCommands(t, server)) return;
    const { page, errors } = await openPage(browser, server, { beforeLoad: captureEventStream });
    await waitForBoot(page);
    await page.route("**/__shell/invoke/export_save", (route) =>
      route.fulfill({ status: 200, contentType: "application/json", body: '{"ok":true,"asked":true}' }),
    );
    await page.click('.view-tab[data-view="analytics"]');
    let downloads = 0;
    page.on("download", () => downloads++);
    const cases = [
      { done: { ok: true, what: "snapshots", path: "/home/me/figures.csv" }, status: "Saved to /home/me/figures.csv" },
      { done: { ok: false, what: "snapshots", cancelled: true }, status: "" },
      {
        done: { ok: false, what: "snapshots", error: "could not write /x.csv: Permission denied" },
        status: "Export failed: could not write /x.csv: Permission denied",
      },
    ];
    for (const c of cases) {
      await page.click("#btn-export-analytics");
      await page.waitForFunction(() => document.getElementById("export-status-analytics").textContent === "Choose where to save\u2026");
      await pushEvent(page, "export:done", c.done);
      await page.waitForFunction(
        (want) => document.getElementById("export-status-analytics").textContent === want,
        c.status,
      );
    }
    assert.equal(downloads, 0);
    assert.deepEqual(errors, []);
    await page.context().close();
  });
});
