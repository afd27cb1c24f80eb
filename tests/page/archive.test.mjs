// The traffic archive on the page: its table in the Traffic view, the at-risk banner with its
// Refresh now button, the "archive:status" and "notification" events, and the Health row of a
// repository whose traffic days are about to be lost.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { dayText, emptyDataDir, portfolioDataDir, writeTrafficFetches } from "./fixtures.mjs";
import { HOST_MISSING, captureEventStream, launchBrowser, openPage, pushEvent, recordCommands, screenshot, startServe,
  texts, until, waitForBoot, writeSettings } from "./harness.mjs";

const DAY_MS = 86400000;
const QUIET_START = {
  onboardingComplete: true,
  lastFetchAt: Date.now(),
  autoStarHistory: false,
  starHistoryLoaded: true,
};

const NOW = Date.now();
const back = (days) => dayText(NOW - days * DAY_MS);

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

async function serve(dir) {
  writeSettings(dir, QUIET_START);
  const server = await startServe(dir);
  servers.push(server);
  return server;
}

// octo/tool was last fetched 12 days ago, after a gap of four days no fetch covered;
// octo/current is fetched up to today.
function archiveDataDir() {
  const dir = portfolioDataDir({
    days: 5,
    traffic: false,
    health: { issues: [], builds: [], releases: [] },
    repos: [
      { name: "octo/current", stars: 10, downloads: 100, npm: null, pypi: null, perDay: 0 },
      { name: "octo/tool", stars: 5, downloads: 50, npm: null, pypi: null, perDay: 0 },
    ],
  });
  writeTrafficFetches(dir, "octo/tool", [40, 30, 12], NOW);
  writeTrafficFetches(dir, "octo/current", [14, 0], NOW);
  return dir;
}

// Keeps hold of the page's event stream so that a test can deliver an event through it, as if
// the program had sent it: the host's own delivery and the page's subscriptions are exercised.
function entry(repo, daysUntilLoss) {
  return {
    atRisk: daysUntilLoss <= 4,
    daysKept: 30,
    daysUntilLoss,
    firstDay: back(40),
    lastDay: back(14 - daysUntilLoss),
    missingDays: 0,
    missingRanges: [],
    repo,
  };
}

function archiveRows(page) {
  return page.$$eval("#archive-tbody tr", (rows) =>
    rows.map((row) => [...row.cells].map((td) => td.textContent)),
  );
}

async function bannerState(page) {
  return {
    shown: await page.isVisible("#archive-banner"),
    hiddenAttr: await page.getAttribute("#archive-banner", "hidden"),
    text: await page.textContent("#archive-banner-text"),
    losing: await page.$eval("#archive-banner", (n) => n.classList.contains("error")),
  };
}

describe("the traffic archive", { skip: HOST_MISSING }, () => {
  let server;
  before(async () => {
    if (HOST_MISSING) return;
    server = await serve(archiveDataDir());
  });

  it("lists the archive at-risk first, warns in a banner and names the repo under Health", async () => {
    for (const colorScheme of ["light", "dark"]) {
      const { page, errors } = await openPage(browser, server, { colorScheme });
      await waitForBoot(page);
      await page.waitForFunction(() => document.querySelectorAll("#archive-tbody tr").length === 2);
      await page.click('.view-tab[data-view="traffic"]');
      assert.equal(await page.isVisible("#archive-table"), true);
      assert.equal(await page.isVisible("#archive-empty"), false);
      assert.deepEqual(await archiveRows(page), [
        ["octo/tool", back(53), "38", "4", "At risk: 2 days left"],
        ["octo/current", back(27), "28", "0", "Safe"],
      ]);
      assert.equal(
        await page.getAttribute("#archive-tbody tr:first-child td:nth-child(4)", "title"),
        `Missing: ${back(29)} – ${back(26)}`,
      );
      assert.equal(await page.getAttribute("#archive-tbody tr:nth-child(2) td:nth-child(4)", "title"), null);
      assert.equal(await page.getAttribute("#archive-tbody tr:first-child a", "href"), "https://github.com/octo/tool");
      assert.equal(await page.textContent("#archive-meta"), "2 repos · 1 at risk");
      assert.deepEqual(await texts(page, "#archive-table th"), ["Repository", "Kept since", "Days kept", "Missing", "Status"]);

      assert.deepEqual(await bannerState(page), {
        shown: true,
        hiddenAttr: null,
        text: "Traffic of 1 repository will be lost in 2 days unless Quillon fetches.",
        losing: false,
      });
      assert.equal(await page.getAttribute("#archive-banner", "role"), "status");
      assert.equal(await page.getAttribute("#archive-banner", "aria-live"), "polite");
      await screenshot(page, `traffic-archive-${colorScheme}`);

      await page.click('.view-tab[data-view="health"]');
      const issues = await page.$$eval("#issues-list .ops-row", (rows) =>
        rows.map((n) => ({
          repo: n.querySelector(".ops-repo").textContent,
          href: n.querySelector(".ops-repo").getAttribute("href"),
          badge: n.querySelector(".ops-badge").textContent,
          badgeClass: n.querySelector(".ops-badge").className,
          msg: n.querySelector(".ops-msg").textContent,
        })),
      );
      assert.deepEqual(issues, [
        {
          repo: "octo/tool",
          href: "https://github.com/octo/tool",
          badge: "traffic at risk",
          badgeClass: "ops-badge warn",
          msg: "Refresh within 2 days or traffic days are lost",
        },
      ]);
      assert.equal(await page.textContent("#health-tab-count"), "1");
      assert.match(await page.textContent("#last-updated"), / · 1 attention$/);
      await page.click('.view-tab[data-view="analytics"]');
      assert.deepEqual(errors, []);
      await page.context().close();
    }
  });

  it("follows archive:status events, newest check first, until a document is newer", async () => {
    const { page } = await openPage(browser, server, { beforeLoad: captureEventStream });
    await waitForBoot(page);
    await page.waitForFunction(() => document.querySelectorAll("#archive-tbody tr").length === 2);
    const checked = Date.now();
    const cases = [
      {
        payload: { checkedAt: checked + 1, atRisk: [entry("octo/tool", 1)] },
        banner: "Traffic of 1 repository will be lost in 1 day unless Quillon fetches.",
        statuses: [["octo/tool", "At risk: 1 day left"], ["octo/current", "Safe"]],
      },
      {
        payload: { checkedAt: checked + 2, atRisk: [entry("octo/current", 3), entry("octo/tool", 0)] },
        banner: "Quillon is losing traffic days of 1 repository.",
        losing: true,
        statuses: [["octo/tool", "Losing days"], ["octo/current", "At risk: 3 days left"]],
      },
      {
        payload: { checkedAt: checked + 3, atRisk: [entry("octo/tool", 2), entry("octo/current", 3)] },
        banner: "Traffic of 2 repositories will be lost in 2 days unless Quillon fetches.",
        statuses: [["octo/tool", "At risk: 2 days left"], ["octo/current", "At risk: 3 days left"]],
      },
      {
        // An answer to an older check arriving late changes nothing.
        payload: { checkedAt: checked, atRisk: [] },
        banner: "Traffic of 2 repositories will be lost in 2 days unless Quillon fetches.",
        statuses: [["octo/tool", "At risk: 2 days left"], ["octo/current", "At risk: 3 days left"]],
      },
      { payload: { checkedAt: checked + 4, atRisk: [] }, banner: null },
    ];
    for (const c of cases) {
      await pushEvent(page, "archive:status", c.payload);
      const state = await bannerState(page);
      if (c.banner === null) {
        assert.equal(state.shown, false, "nothing at risk hides the banner");
        assert.equal(state.hiddenAttr, "");
        continue;
      }
      assert.deepEqual(state, { shown: true, hiddenAttr: null, text: c.banner, losing: !!c.losing });
      const rows = (await archiveRows(page)).map((r) => [r[0], r[4]]);
      assert.deepEqual(rows, c.statuses);
    }

    // A document fetched after the last check is the newer word: octo/tool is at risk again.
    await page.click('.range-tab[data-range="7"]');
    await page.waitForSelector("#archive-banner", { state: "visible" });
    assert.equal(
      await page.textContent("#archive-banner-text"),
      "Traffic of 1 repository will be lost in 2 days unless Quillon fetches.",
    );
    await page.context().close();
  });

  it("starts the Refresh button's fetch from Refresh now and hears the program's review", async () => {
    const { page } = await openPage(browser, server, { beforeLoad: captureEventStream });
    await waitForBoot(page);
    await page.waitForSelector("#archive-banner", { state: "visible" });
    const calls = recordCommands(page);
    // Hold the start back a little so that the running state can be seen.
    await page.route("**/__shell/invoke/fetch_run", async (route) => {
      await new Promise((r) => setTimeout(r, 400));
      await route.continue();
    });
    await page.click("#btn-archive-refresh");
    assert.equal(await page.isVisible("#progress-bar"), true);
    assert.equal(await page.textContent("#progress-text"), "Fetching stars, releases, and builds…");
    for (const id of ["#btn-refresh", "#btn-star-history", "#btn-archive-refresh"]) {
      assert.equal(await page.isDisabled(id), true, `${id} is disabled while fetching`);
    }
    // gh has no sign-in here: the run ends with an error, which gives the buttons back.
    await page.waitForFunction(() => !document.getElementById("btn-archive-refresh").disabled, null, {
      timeout: 20000,
    });
    assert.equal(await page.isDisabled("#btn-refresh"), false);
    assert.deepEqual(
      calls.filter((c) => c.cmd === "fetch_run").map((c) => c.args),
      [{ options: { includeStarHistory: false } }],
    );
    // Every finished run, failed ones too, has the program review the archive: octo/tool is
    // still at risk, and the first warning of the day comes as a notification, here a toast.
    await page.waitForSelector("#toast", { state: "visible", timeout: 10000 });
    assert.match(await page.textContent("#toast-body"), /octo\/tool/);
    const sent = await page.evaluate(() => window.__sentEvents);
    assert.ok(sent.includes("archive:status"), sent.join(", "));
    assert.equal(
      await page.textContent("#archive-banner-text"),
      "Traffic of 1 repository will be lost in 2 days unless Quillon fetches.",
    );
    await page.context().close();
  });

  it("shows a notification as a toast that leaves by itself or when dismissed", async () => {
    const { page } = await openPage(browser, server, {
      beforeLoad: async (p) => {
        await captureEventStream(p);
        const start = new Date("2026-06-01T12:00:00Z");
        await p.clock.install({ time: start });
        await p.clock.pauseAt(new Date(start.getTime() + 1000));
      },
    });
    await waitForBoot(page);
    assert.equal(await page.isVisible("#toast"), false);
    const notice = {
      id: "archive-at-risk",
      title: "Traffic <b>at risk</b>",
      body: "Refresh within 2 days or traffic days of octo/tool are lost.",
    };
    await pushEvent(page, "notification", notice);
    assert.equal(await page.isVisible("#toast"), true);
    assert.equal(await page.textContent("#toast-title"), notice.title, "shown as text");
    assert.equal(await page.textContent("#toast-body"), notice.body);
    assert.equal(await page.$$eval("#toast b", (n) => n.length), 0);
    await screenshot(page, "archive-toast-light");
    await page.clock.runFor(5000);
    assert.equal(await page.isVisible("#toast"), true, "still there after 5 s");
    await page.clock.runFor(5000);
    assert.equal(await page.isVisible("#toast"), false, "gone after 10 s");
    assert.equal(await page.getAttribute("#toast", "hidden"), "");

    // A second notice restarts the time; the close button ends it at once.
    await pushEvent(page, "notification", { ...notice, title: "First" });
    await page.clock.runFor(6000);
    await pushEvent(page, "notification", { ...notice, title: "Second" });
    await page.clock.runFor(6000);
    assert.equal(await page.textContent("#toast-title"), "Second");
    assert.equal(await page.isVisible("#toast"), true);
    await page.click("#btn-toast-dismiss");
    assert.equal(await page.isVisible("#toast"), false);
    await page.context().close();
  });
});

describe("an empty archive", { skip: HOST_MISSING }, () => {
  it("shows its empty line and no banner", async () => {
    const server = await serve(emptyDataDir());
    const { page } = await openPage(browser, server);
    await waitForBoot(page);
    await page.click('.view-tab[data-view="traffic"]');
    await until(() => page.isVisible("#archive-empty"), 10000, "the empty archive line");
    assert.match(await page.textContent("#archive-empty"), /^No traffic archived yet\./);
    assert.equal(await page.isVisible("#archive-table"), false);
    assert.equal(await page.textContent("#archive-meta"), "");
    assert.equal(await page.isVisible("#archive-banner"), false);
    await page.click('.view-tab[data-view="analytics"]');
    await page.context().close();
  });
});

describe("a repository whose traffic GitHub refuses", { skip: HOST_MISSING }, () => {
  it("shows no traffic access instead of a risk, with no banner and no Health row", async () => {
    const dir = archiveDataDir();
    // What a fetch notes when GitHub answers 403 for the traffic (no push access).
    mkdirSync(join(dir, "traffic", "coverage"), { recursive: true });
    writeFileSync(
      join(dir, "traffic", "coverage", "octo--tool.json"),
      JSON.stringify({ repo: "octo/tool", covered: [], noTrafficAccess: back(0) }),
    );
    const server = await serve(dir);
    const { page, errors } = await openPage(browser, server);
    await waitForBoot(page);
    await page.waitForFunction(() => document.querySelectorAll("#archive-tbody tr").length === 2);
    await page.click('.view-tab[data-view="traffic"]');
    assert.deepEqual(await archiveRows(page), [
      ["octo/current", back(27), "28", "0", "Safe"],
      ["octo/tool", back(53), "38", "4", "No traffic access"],
    ]);
    assert.equal(
      await page.getAttribute("#archive-tbody tr:nth-child(2) .archive-status", "class"),
      "archive-status info",
    );
    assert.match(
      await page.getAttribute("#archive-tbody tr:nth-child(2) .archive-status", "title"),
      new RegExp(`refused this repository's traffic on ${back(0)}`),
    );
    assert.equal(await page.textContent("#archive-meta"), "2 repos");
    assert.equal(await page.isVisible("#archive-banner"), false);
    assert.equal(await page.isVisible("#health-tab-count"), false);
    assert.deepEqual(errors, []);
    await page.context().close();
  });
});

describe("a repository that lost days again and again", { skip: HOST_MISSING }, () => {
  it("names the newest lost ranges and counts the earlier ones", async () => {
    const dir = portfolioDataDir({
      days: 5,
      traffic: false,
      health: { issues: [], builds: [], releases: [] },
      repos: [{ name: "octo/tool", stars: 5, downloads: 50, npm: null, pypi: null, perDay: 0 }],
    });
    // A fetch every 20 days: each leaves the 6 days before it that no fetch saw, 11 gaps in all.
    writeTrafficFetches(dir, "octo/tool", [0, 20, 40, 60, 80, 100, 120, 140, 160, 180, 200, 220], NOW);
    const server = await serve(dir);
    const { page, errors } = await openPage(browser, server);
    await waitForBoot(page);
    await page.waitForFunction(() => document.querySelectorAll("#archive-tbody tr").length === 1);
    await page.click('.view-tab[data-view="traffic"]');
    assert.deepEqual(await archiveRows(page), [["octo/tool", back(233), "168", "66", "Safe"]]);
    // Gap k lies between the fetches 20 (k - 1) and 20 k days back; the page gets the newest 8.
    const newest = [8, 7, 6, 5, 4, 3, 2, 1].map((k) => `${back(20 * k - 1)} – ${back(20 * k - 6)}`);
    assert.equal(
      await page.getAttribute("#archive-tbody tr:first-child td:nth-child(4)", "title"),
      `Missing: 3 earlier ranges, ${newest.join(", ")}`,
    );
    assert.deepEqual(errors, []);
    await page.context().close();
  });
});
