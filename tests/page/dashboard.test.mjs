// The dashboard page against the real program in browser-host mode: first start, a
// real-looking portfolio, a seeded demo, views and ranges, the table splitter, onboarding,
// fetch errors, the bridge's failure modes, styles and screenshots.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { emptyDataDir, portfolioDataDir } from "./fixtures.mjs";
import {
  countColouredPixels,
  HOST_MISSING,
  launchBrowser,
  openPage,
  recordCommands,
  screenshot,
  startServe,
  texts,
  until,
  skipWithoutAppCommands,
  waitForBoot,
  writeSettings,
} from "./harness.mjs";

const QUIET_START = {
  onboardingComplete: true,
  lastFetchAt: Date.now(),
  autoStarHistory: false,
  starHistoryLoaded: true,
};

const CHART_EMPTY_TEXTS = {
  "chart-stars-daily": "No star deltas yet",
  "chart-downloads-daily": "Need more daily snapshots",
  "chart-stars-cumulative": "Refresh to load totals",
  "chart-downloads-total": "Refresh to load totals",
  "chart-traffic-views": "Refresh to collect traffic snapshots",
  "chart-traffic-clones": "Refresh to collect traffic snapshots",
};

let browser;
const servers = [];

before(async () => {
  if (HOST_MISSING) return;
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const s of servers) await s.stop();
});

async function serve(dataDir, options) {
  const server = await startServe(dataDir, options);
  servers.push(server);
  return server;
}

// Records the text of every chart's draw call (what each canvas was asked to show), by
// wrapping the chart module the page calls at draw time.
async function recordDraws(page) {
  await page.evaluate(() => {
    window.__draws = {};
    const original = QuillonCharts.drawLineChart;
    QuillonCharts.drawLineChart = (canvas, series, options) => {
      window.__draws[canvas.id] = { points: series.length, options };
      return original(canvas, series, options);
    };
  });
}

describe("first start with an empty data directory", { skip: HOST_MISSING }, () => {
  it("shows zeros, the empty chart texts, the status line and the empty health headers", async (t) => {
    const server = await serve(emptyDataDir());
    if (await skipWithoutAppCommands(t, server)) return;
    const { page, errors } = await openPage(browser, server, {
      beforeLoad: (p) =>
        p.addInitScript(() => {
          // Collect every text drawn on a canvas, to see the empty-chart messages.
          window.__canvasTexts = {};
          const fillText = CanvasRenderingContext2D.prototype.fillText;
          CanvasRenderingContext2D.prototype.fillText = function (text, ...rest) {
            (window.__canvasTexts[this.canvas.id] ||= new Set()).add(String(text));
            return fillText.call(this, text, ...rest);
          };
        }),
    });
    await waitForBoot(page);
    await page.waitForFunction(() => document.getElementById("last-updated").textContent !== "");

    const values = await texts(page, ".kpi-card .kpi-value");
    assert.equal(values.length, 17, "twelve metric cards and five traffic cards");
    assert.ok(values.every((v) => v === "0"), values.join(","));
    assert.deepEqual((await texts(page, "#kpi-grid .kpi-label")).slice(0, 3), [
      "Total stars",
      "Total downloads",
      "Stars today",
    ]);
    const drawn = await page.evaluate(() =>
      Object.fromEntries(Object.entries(window.__canvasTexts).map(([k, v]) => [k, [...v]])),
    );
    for (const [id, text] of Object.entries(CHART_EMPTY_TEXTS)) {
      assert.ok(drawn[id]?.includes(text), `${id} shows "${text}"`);
    }
    assert.equal(await page.textContent("#repo-count"), "0 repos");
    assert.equal(await page.textContent("#last-updated"), "Never · 0 snaps · health ok");
    assert.equal(await page.textContent("#issues-meta"), "Clear");
    assert.equal(await page.textContent("#builds-meta"), "—");
    assert.equal(await page.textContent("#releases-meta"), "—");
    assert.equal(await page.textContent("#stars-daily-sub"), "From snapshots");
    assert.equal(await page.isVisible("#demo-banner"), false);
    // The first real document has not been onboarded: the welcome card is up.
    assert.equal(await page.isVisible("#onboarding-overlay"), true);
    assert.equal(await page.isVisible("#health-tab-count"), false);
    // The real gh runs with an empty configuration: installed, not signed in. The check runs
    // in the background, so wait for its answer before reading the badge.
    await page.waitForFunction(() => !document.querySelector("#gh-badge").textContent.endsWith("\u2026"));
    assert.match(await page.textContent("#gh-badge"), /^gh( \d+\.\d+\.\d+)?$/);
    assert.deepEqual(errors, []);
    await page.context().close();
  });

  it("offers to install gh when it is not on the PATH", async (t) => {
    const dir = emptyDataDir();
    writeSettings(dir, QUIET_START);
    const server = await serve(dir, { withoutGh: true });
    if (await skipWithoutAppCommands(t, server)) return;
    const { page } = await openPage(browser, server);
    // Off the PATH is not enough where gh sits in one of the usual install folders, which the
    // program also searches; answer the status checks as a machine without gh would.
    const missing = {
      installed: false, authenticated: false, path: null, version: null, user: null,
      message: "gh not found (gh). Install GitHub CLI or ensure it is on PATH.",
    };
    await page.route("**/__shell/invoke/auth_check", (route) =>
      route.fulfill({ contentType: "application/json", body: JSON.stringify({
        ok: false, user: null, error: missing.message, ms: 1, installed: false, path: null,
        version: null, timing: {} }) }));
    await page.route("**/__shell/invoke/gh_status", (route) =>
      route.fulfill({ contentType: "application/json", body: JSON.stringify(missing) }));
    await page.reload();
    await waitForBoot(page);
    await page.waitForFunction(() => !document.querySelector("#gh-badge").textContent.endsWith("\u2026"));
    assert.equal(await page.textContent("#gh-badge"), "gh missing");
    assert.equal(await page.getAttribute("#gh-badge", "class"), "auth-badge pending");
    assert.equal(await page.textContent("#auth-badge"), "Install gh");
    assert.equal(await page.getAttribute("#auth-badge", "class"), "auth-badge error");
    assert.equal(await page.isVisible("#btn-install-gh"), true);
    assert.equal(await page.isVisible("#btn-auth-login"), false);
    await page.context().close();
  });
});

describe("a real-looking portfolio", { skip: HOST_MISSING }, () => {
  let server;
  before(async () => {
    if (HOST_MISSING) return;
    const dir = portfolioDataDir({ days: 45 });
    writeSettings(dir, QUIET_START);
    server = await serve(dir);
  });

  it("renders metrics, repository rows, charts and the status line", async (t) => {
    if (await skipWithoutAppCommands(t, server)) return;
    const { page, errors } = await openPage(browser, server);
    await waitForBoot(page);
    await page.waitForFunction(() => document.querySelectorAll("#repo-tbody tr").length === 3);

    const cards = await page.$$eval("#kpi-grid .kpi-card", (nodes) =>
      Object.fromEntries(
        nodes.map((n) => [n.querySelector(".kpi-label").textContent, n.querySelector(".kpi-value").textContent]),
      ),
    );
    assert.equal(cards["Total stars"], "630");
    assert.equal(cards["Total downloads"], "11,800");
    assert.equal(cards["npm (30d)"], "1,200");
    assert.equal(await page.textContent("#repo-count"), "3 repos");
    const firstRow = await page.$$eval("#repo-tbody tr:first-child td", (tds) => tds.map((td) => td.textContent));
    assert.deepEqual(firstRow.slice(0, 5), ["octo/alpha", "420", "9,000", "1,200", "0"]);
    assert.equal(
      await page.getAttribute("#repo-tbody tr:first-child a", "href"),
      "https://github.com/octo/alpha",
    );
    assert.match(await page.textContent("#last-updated"), /^(Just now|\d+m ago) · 45 snaps · 1 attention$/);
    assert.equal(await page.textContent("#stars-daily-sub"), "From star history");
    assert.equal(await page.textContent("#health-tab-count"), "1");
    assert.equal(await page.getAttribute("#health-tab-count", "title"), "1 items need attention");

    // The charts are really drawn in the light theme's series colours.
    assert.ok((await countColouredPixels(page, "chart-stars-daily", [0, 120, 212])) > 500);
    assert.ok((await countColouredPixels(page, "chart-downloads-total", [202, 80, 16])) > 50);
    assert.ok((await countColouredPixels(page, "chart-downloads-daily", [202, 80, 16])) > 500);
    assert.deepEqual(errors, []);
    await page.context().close();
  });

  it("switches views, hides the range tabs on Health and saves the view", async (t) => {
    if (await skipWithoutAppCommands(t, server)) return;
    const { page } = await openPage(browser, server);
    await waitForBoot(page);
    const calls = recordCommands(page);
    await page.click('.view-tab[data-view="traffic"]');
    assert.equal(await page.isVisible("#view-traffic"), true);
    assert.equal(await page.isVisible("#view-analytics"), false);
    assert.equal(await page.getAttribute("#view-analytics", "hidden"), "");
    assert.equal(await page.isVisible("#range-tabs"), true);
    // Traffic canvases had no size while hidden; they are drawn once shown.
    await page.waitForFunction(() => document.getElementById("chart-traffic-views").width > 400);
    assert.ok((await countColouredPixels(page, "chart-traffic-views", [99, 102, 241])) > 500);
    assert.deepEqual(await texts(page, ".referrer-row .referrer-name"), ["news.example.com", "(direct)"]);
    assert.equal(
      await page.textContent(".referrer-row .referrer-count"),
      "120 views · 36 unique",
    );

    const stored = page.waitForResponse((r) => r.url().includes("/settings_set") && r.request().postData().includes("health"));
    await page.click('.view-tab[data-view="health"]');
    await stored;
    assert.equal(await page.isVisible("#range-tabs"), false);
    assert.equal(await page.getAttribute('.view-tab[data-view="health"]', "aria-selected"), "true");
    assert.equal(await page.getAttribute('.view-tab[data-view="analytics"]', "aria-selected"), "false");
    await until(() => calls.filter((c) => c.cmd === "settings_set").length === 2);
    const saved = calls.filter((c) => c.cmd === "settings_set").map((c) => c.args.partial);
    assert.deepEqual(saved, [{ activeView: "traffic" }, { activeView: "health" }]);

    // The stored view comes back after a reload, without being saved again.
    await page.reload();
    await waitForBoot(page);
    assert.equal(await page.isVisible("#view-health"), true);
    await page.click('.view-tab[data-view="analytics"]');
    await page.context().close();
  });

  it("reloads on a range click and renders only the answer to the latest request", async (t) => {
    if (await skipWithoutAppCommands(t, server)) return;
    const { page } = await openPage(browser, server);
    await waitForBoot(page);
    await recordDraws(page);
    const calls = recordCommands(page);

    await page.click('.range-tab[data-range="all"]');
    await page.waitForFunction(() => window.__draws["chart-downloads-total"]);
    assert.deepEqual(calls.find((c) => c.cmd === "dashboard_get").args, { rangeDays: "all" });
    assert.equal(await page.getAttribute('.range-tab[data-range="all"]', "class"), "range-tab active");

    // The 7-day answer is held back until the 90-day one has been rendered.
    let releaseSlow;
    const slowReleased = new Promise((r) => (releaseSlow = r));
    let seen = 0;
    await page.route("**/__shell/invoke/dashboard_get", async (route) => {
      if (seen++ === 0) {
        const response = await route.fetch();
        await slowReleased;
        await route.fulfill({ response });
      } else {
        await route.continue();
      }
    });
    await page.evaluate(() => (window.__draws = {}));
    await page.click('.range-tab[data-range="7"]');
    await page.click('.range-tab[data-range="90"]');
    await page.waitForFunction(() => window.__draws["chart-downloads-total"]);
    const ninety = await page.evaluate(() => window.__draws["chart-downloads-total"].points);
    assert.equal(ninety, 91, "a 90-day level series has one point per day");
    await page.evaluate(() => (window.__draws = {}));
    releaseSlow();
    await page.waitForTimeout(500);
    assert.deepEqual(await page.evaluate(() => window.__draws), {}, "the stale 7-day answer is dropped");
    assert.deepEqual(
      calls.filter((c) => c.cmd === "dashboard_get").map((c) => c.args.rangeDays),
      ["all", 7, 90],
    );
    await page.context().close();
  });

  it("resizes the table with the splitter, stops at 72 px and saves once after release", async (t) => {
    if (await skipWithoutAppCommands(t, server)) return;
    const { page } = await openPage(browser, server);
    await waitForBoot(page);
    const calls = recordCommands(page);
    const tableHeight = () => page.$eval(".table-section", (n) => n.getBoundingClientRect().height);
    assert.equal(await tableHeight(), 140);

    const box = await page.locator("#split-table").boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    assert.equal(await page.getAttribute("#split-table", "class"), "splitter splitter-h is-dragging");
    assert.equal(await page.evaluate(() => document.body.classList.contains("is-resizing")), true);
    await page.mouse.move(x, y - 25);
    await page.mouse.move(x, y - 50);
    const released = Date.now();
    await page.mouse.up();
    assert.equal(await tableHeight(), 190);
    assert.equal(await page.evaluate(() => document.body.classList.contains("is-resizing")), false);
    await page.waitForTimeout(700);
    let saves = calls.filter((c) => c.cmd === "settings_set");
    assert.equal(saves.length, 1, "one save per release");
    assert.deepEqual(saves[0].args.partial, { layout: { tableH: 190 }, activeView: "analytics" });
    assert.ok(saves[0].at - released >= 200, `saved ${saves[0].at - released} ms after release`);

    // Down past the floor.
    const box2 = await page.locator("#split-table").boundingBox();
    await page.mouse.move(x, box2.y + box2.height / 2);
    await page.mouse.down();
    await page.mouse.move(x, box2.y + 400);
    await page.mouse.up();
    assert.equal(await tableHeight(), 72);
    await until(() => calls.filter((c) => c.cmd === "settings_set").length === 2);
    saves = calls.filter((c) => c.cmd === "settings_set");
    assert.deepEqual(saves[1].args.partial.layout, { tableH: 72 });

    // The layout is kept in the settings file and applied on the next start.
    const storedLayout = () =>
      JSON.parse(readFileSync(join(server.dataDir, "quillon-settings.json"), "utf8")).layout;
    await until(() => storedLayout()?.tableH === 72, 5000, "the stored layout");
    assert.deepEqual(storedLayout(), { tableH: 72 });
    await page.reload();
    await waitForBoot(page);
    await page.waitForFunction(() => document.querySelector(".table-section").offsetHeight === 72);

    // A right-button press does not start a drag.
    const box3 = await page.locator("#split-table").boundingBox();
    await page.mouse.move(x, box3.y + box3.height / 2);
    await page.mouse.down({ button: "right" });
    await page.mouse.move(x, box3.y - 60);
    await page.mouse.up({ button: "right" });
    assert.equal(await tableHeight(), 72);
    await page.context().close();
  });

  it("keeps a screenshot of each view in light and dark", async (t) => {
    if (await skipWithoutAppCommands(t, server)) return;
    for (const colorScheme of ["light", "dark"]) {
      const { page } = await openPage(browser, server, { colorScheme });
      await waitForBoot(page);
      for (const view of ["analytics", "traffic", "health"]) {
        await page.click(`.view-tab[data-view="${view}"]`);
        await page.waitForTimeout(150);
        await screenshot(page, `${view}-${colorScheme}`);
      }
      await page.click('.view-tab[data-view="analytics"]');
      await page.context().close();
    }
  });
});

describe("onboarding and the demo portfolio", { skip: HOST_MISSING }, () => {
  it("shows the card for a real document until dismissed, then keeps it hidden", async (t) => {
    const dir = portfolioDataDir({ days: 10 });
    writeSettings(dir, { ...QUIET_START, onboardingComplete: false });
    const server = await serve(dir);
    if (await skipWithoutAppCommands(t, server)) return;
    const { page } = await openPage(browser, server);
    await waitForBoot(page);
    await page.waitForSelector("#onboarding-overlay", { state: "visible" });
    assert.equal(await page.getAttribute("#onboarding-overlay", "hidden"), null);
    await page.click("#btn-onboarding-dismiss");
    assert.equal(await page.isVisible("#onboarding-overlay"), false);
    await page.click('.range-tab[data-range="7"]');
    await page.waitForTimeout(300);
    assert.equal(await page.isVisible("#onboarding-overlay"), false);
    await page.reload();
    await waitForBoot(page);
    await page.waitForFunction(() => document.querySelectorAll("#repo-tbody tr").length === 3);
    assert.equal(await page.isVisible("#onboarding-overlay"), false, "completion was stored");
    await page.context().close();
  });

  // The sample lives until the page next loads: the page's ready call purges the sample files,
  // while the stored flag (and with it the banner) stays until it is dismissed.
  it("shows a seeded demo portfolio with its banner while the sample is stored", async (t) => {
    const dir = emptyDataDir();
    writeSettings(dir, QUIET_START);
    const server = await serve(dir);
    if (await skipWithoutAppCommands(t, server)) return;
    const { page } = await openPage(browser, server);
    await waitForBoot(page);
    const seeded = await page.evaluate(() => window.quillon.seedDemo());
    assert.deepEqual(seeded, { ok: true, snapshots: 30, starHistories: 5 });
    // The page asks for the document again on a range click.
    await page.click('.range-tab[data-range="90"]');
    await page.waitForFunction(() => document.querySelectorAll("#repo-tbody tr").length === 5);
    await page.waitForSelector("#demo-banner", { state: "visible" });
    assert.equal(await page.textContent("#demo-banner span"), "Viewing sample demo data");
    assert.equal(await page.textContent("#repo-count"), "5 repos");
    assert.match(await page.textContent("#repo-tbody tr:first-child td:first-child"), /^demo-user\//);
    assert.notEqual(await page.textContent("#kpi-grid .kpi-card:first-child .kpi-value"), "0");
    await until(async () => (await countColouredPixels(page, "chart-stars-cumulative", [0, 120, 212])) > 100,
      10000, "the cumulative stars chart to be drawn");
    await screenshot(page, "demo-light");

    await page.reload();
    await waitForBoot(page);
    await page.waitForFunction(() => document.getElementById("last-updated").textContent.includes("0 snaps"));
    assert.equal(await page.textContent("#repo-count"), "0 repos");
    assert.equal(await page.isVisible("#demo-banner"), false, "no banner over a dashboard without the sample");

    // Dismissing a sample clears it; the page then moves on to signing in, which is kept from
    // opening a console here.
    await page.evaluate(() => window.quillon.seedDemo());
    await page.click('.range-tab[data-range="30"]');
    await page.waitForSelector("#demo-banner", { state: "visible" });
    await page.route("**/__shell/invoke/auth_login", (route) => route.abort());
    await page.click("#btn-dismiss-demo");
    await page.waitForFunction(() => document.getElementById("auth-badge").textContent === "Sign in failed");
    await page.reload();
    await waitForBoot(page);
    await page.waitForFunction(() => document.getElementById("last-updated").textContent.includes("0 snaps"));
    assert.equal(await page.isVisible("#demo-banner"), false);
    await page.context().close();
  });
});

describe("fetching", { skip: HOST_MISSING }, () => {
  it("leaves a fetch error in the progress bar with both buttons enabled", async (t) => {
    const dir = emptyDataDir();
    writeSettings(dir, QUIET_START);
    const server = await serve(dir);
    if (await skipWithoutAppCommands(t, server)) return;
    const { page } = await openPage(browser, server);
    await waitForBoot(page);
    const calls = recordCommands(page);
    // Hold the start back a little so that the running state can be seen.
    await page.route("**/__shell/invoke/fetch_run", async (route) => {
      await new Promise((r) => setTimeout(r, 400));
      await route.continue();
    });

    for (let round = 0; round < 2; round++) {
      await page.click("#btn-refresh");
      assert.equal(await page.textContent("#progress-text"), "Fetching stars, releases, and builds…");
      assert.equal(await page.isDisabled("#btn-refresh"), true);
      assert.equal(await page.isDisabled("#btn-star-history"), true);
      // gh has no sign-in here: the run ends with an error progress.
      await page.waitForFunction(() => !document.getElementById("btn-refresh").disabled, null, {
        timeout: 20000,
      });
      assert.equal(await page.isVisible("#progress-bar"), true);
      assert.notEqual(await page.textContent("#progress-text"), "Fetching stars, releases, and builds…");
      assert.notEqual(await page.textContent("#progress-text"), "");
      assert.equal(await page.textContent("#progress-elapsed"), "");
      assert.equal(await page.isDisabled("#btn-star-history"), false);
      assert.equal(await page.textContent("#auth-badge"), "Error");
    }
    const runs = calls.filter((c) => c.cmd === "fetch_run").map((c) => c.args);
    assert.deepEqual(runs, [{ options: { includeStarHistory: false } }, { options: { includeStarHistory: false } }]);
    await page.context().close();
  });
});

describe("bridge failures", { skip: HOST_MISSING }, () => {
  let server;
  before(async () => {
    if (HOST_MISSING) return;
    const dir = emptyDataDir();
    writeSettings(dir, QUIET_START);
    server = await serve(dir);
  });

  const blocked = (file) => (page) => page.route(`**/${file}`, (route) => route.abort());

  for (const [file, auth, gh] of [
    ["preload-bridge.js", "No bridge", "gh…"],
    ["charts.js", "JS load error", "gh ?"],
    ["archive.js", "JS load error", "gh ?"],
  ]) {
    it(`shows "${auth}" when ${file} does not load`, async () => {
      const { page } = await openPage(browser, server, { beforeLoad: blocked(file) });
      await page.waitForFunction((t) => document.getElementById("auth-badge").textContent === t, auth);
      assert.equal(await page.getAttribute("#auth-badge", "class"), "auth-badge error");
      assert.equal(await page.textContent("#gh-badge"), gh);
      await page.context().close();
    });
  }

  // The page gives up on the silent dashboard after 30 s, renders its empty document and only
  // then loads the boot log, which replaces the lines kept so far (the time-out line included).
  it("renders the empty document after a failed load and gives up on a silent command after 30 s", async (t) => {
    if (await skipWithoutAppCommands(t, server)) return;
    let calls = [];
    const { page } = await openPage(browser, server, {
      beforeLoad: async (p) => {
        calls = recordCommands(p);
        // Paused, so that a slow start cannot eat into the 30 s counted below.
        const start = new Date("2026-06-01T12:00:00Z");
        await p.clock.install({ time: start });
        await p.clock.pauseAt(new Date(start.getTime() + 1000));
        await p.route("**/__shell/invoke/dashboard_get", () => {
          /* never answered */
        });
      },
    });
    await waitForBoot(page);
    const logCalls = () => calls.filter((c) => c.cmd === "logs_get");
    await page.clock.fastForward(29000);
    assert.equal(await page.textContent("#last-updated"), "Never · 0 snaps · health ok");
    assert.deepEqual(logCalls(), [], "the boot log waits for the dashboard");
    await page.clock.fastForward(1500);
    // The fake clock also holds the page's timers: keep it moving while polling.
    await until(
      async () => {
        await page.clock.runFor(250);
        return logCalls().length === 1;
      },
      5000,
      "the boot log after the time-out",
    );
    assert.deepEqual(logCalls()[0].args, { limit: 30 });
    // The page's own empty document never shows the welcome card.
    assert.equal(await page.isVisible("#onboarding-overlay"), false);
    assert.equal(await page.textContent("#repo-count"), "0 repos");
    await page.context().close();
  });

  it("asks for 80 log lines by default and sends an empty options object to fetch_run", async () => {
    const { page } = await openPage(browser, server);
    await waitForBoot(page);
    const calls = recordCommands(page);
    await page.route("**/__shell/invoke/fetch_run", (route) =>
      route.fulfill({ contentType: "application/json", body: '{"ok":false,"started":false,"error":"held"}' }),
    );
    await page.evaluate(async () => {
      const settle = (promise) => promise.catch(() => null);
      await settle(window.quillon.getLogs());
      await settle(window.quillon.getLogs(0));
      await settle(window.quillon.getLogs(5));
      await settle(window.quillon.runFetch());
    });
    assert.deepEqual(
      calls.map((c) => [c.cmd, c.args]),
      [
        ["logs_get", { limit: 80 }],
        ["logs_get", { limit: 80 }],
        ["logs_get", { limit: 5 }],
        ["fetch_run", { options: {} }],
      ],
    );
    await page.context().close();
  });
});

describe("styles", { skip: HOST_MISSING }, () => {
  let server;
  before(async () => {
    if (HOST_MISSING) return;
    const dir = portfolioDataDir({ days: 20 });
    writeSettings(dir, QUIET_START);
    server = await serve(dir);
  });

  it("keeps a readable Windows accent in dark mode while the chart colours switch", async () => {
    const { page } = await openPage(browser, server, { colorScheme: "dark", platform: "Win32" });
    await waitForBoot(page);
    const tokens = await page.evaluate(() => {
      const root = getComputedStyle(document.documentElement);
      const body = getComputedStyle(document.body);
      return {
        bodyClass: document.body.className,
        accent: body.getPropertyValue("--accent").trim(),
        rootAccent: root.getPropertyValue("--accent").trim(),
        stars: root.getPropertyValue("--chart-stars").trim(),
        downloads: root.getPropertyValue("--chart-downloads").trim(),
        bg: body.backgroundColor,
      };
    });
    assert.deepEqual(tokens, {
      bodyClass: "platform-win32 no-window-controls",
      // Windows' own dark-theme shade of its blue: #0078d4 is too dark to read on this background.
      accent: "#4cc2ff",
      rootAccent: "#4cc2ff",
      stars: "#4cc2ff",
      downloads: "#ffb86b",
      bg: "rgb(15, 16, 17)",
    });
    await page.context().close();
  });

  it("shows no window buttons and no drag region in the browser, where they would do nothing", async () => {
    const { page } = await openPage(browser, server);
    await waitForBoot(page);
    const chrome = await page.evaluate(() => ({
      buttons: getComputedStyle(document.querySelector(".window-controls")).display,
      region: getComputedStyle(document.querySelector(".titlebar-drag")).getPropertyValue(
        "-webkit-app-region",
      ),
    }));
    assert.deepEqual(chrome, { buttons: "none", region: "no-drag" });
    await page.context().close();
  });

  it("draws the charts in the dark theme's colours", async (t) => {
    if (await skipWithoutAppCommands(t, server)) return;
    const { page } = await openPage(browser, server, { colorScheme: "dark", platform: "Win32" });
    await waitForBoot(page);
    await page.waitForFunction(() => document.querySelectorAll("#repo-tbody tr").length === 3);
    assert.ok((await countColouredPixels(page, "chart-stars-daily", [76, 194, 255], 20)) > 500);
    assert.equal(await countColouredPixels(page, "chart-stars-daily", [0, 120, 212], 20), 0);
    await page.context().close();
  });

  it("fits the metric strip into 4 columns of 44 px rows at 800 × 700", async () => {
    const { page } = await openPage(browser, server, { viewport: { width: 800, height: 700 } });
    await waitForBoot(page);
    const strip = await page.evaluate(() => {
      const grid = document.getElementById("kpi-grid");
      const style = getComputedStyle(grid);
      return {
        columns: style.gridTemplateColumns.split(" ").length,
        rows: style.gridAutoRows,
        value: getComputedStyle(grid.querySelector(".kpi-value")).fontSize,
      };
    });
    assert.deepEqual(strip, { columns: 4, rows: "44px", value: "13px" });
    await screenshot(page, "analytics-800x700");
    await page.context().close();
  });
});
