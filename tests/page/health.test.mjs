// The Health view from a stored health file: run and release badges, escaping of GitHub
// data and the link rule, copying rows and lists to the clipboard, and the debug log.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { portfolioDataDir } from "./fixtures.mjs";
import { HOST_MISSING, launchBrowser, openPage, startServe, texts, skipWithoutAppCommands,
  waitForBoot, writeSettings } from "./harness.mjs";

const HOSTILE_REPO = 'octo/<img src=x onerror="window.__pwned=1">';

const HEALTH = {
  issues: [
    {
      repo: HOSTILE_REPO,
      kind: "release_missing_assets",
      severity: "bogus",
      message: "Has <b>no</b> assets",
      runUrl: "javascript:window.__pwned=2",
      releaseUrl: null,
    },
    {
      repo: "octo/alpha",
      kind: "ci_failed",
      severity: "error",
      message: "Latest run failed",
      runUrl: "https://github.com/octo/alpha/actions/runs/9",
      releaseUrl: null,
    },
  ],
  builds: [
    {
      repo: "octo/alpha",
      name: "CI",
      status: "completed",
      conclusion: "neutral",
      branch: "main",
      createdAt: "2026-01-02T03:04:05Z",
      url: "https://github.com/octo/alpha/actions/runs/9",
    },
    { repo: "octo/beta", name: "Deploy", status: "queued", conclusion: "failure", branch: null, createdAt: "not a date at all", url: null },
    { repo: "octo/beta", name: "Lint", status: "COMPLETED", conclusion: "Success", branch: "", createdAt: null, url: "data:text/html,hi" },
    { repo: "octo/beta", name: "Odd", status: "", conclusion: null, branch: null, createdAt: null, url: null },
  ],
  releases: [
    {
      repo: "octo/beta",
      tag: "v0.1.0",
      draft: true,
      prerelease: false,
      assetCount: 0,
      downloads: null,
      publishedAt: null,
      url: "https://github.com/octo/beta/releases/tag/v0.1.0",
    },
    { repo: "octo/beta", tag: "v2.0.0-rc1", draft: false, prerelease: true, assetCount: 3, downloads: 1234, publishedAt: "2026-02-03T04:05:06Z", url: null },
    { repo: "octo/alpha", tag: "v1.0.0", draft: false, prerelease: false, assetCount: 2, downloads: 5, publishedAt: null, url: null },
  ],
};

// Oldest first, as the program keeps them.
const NOTIFICATIONS = {
  recent: [
    { at: 1767225600000, kind: "ciFailed", key: "ci:octo/alpha:9", repo: "octo/alpha", text: "Build failed on octo/alpha: <b>CI</b> on main", view: "health" },
    { at: 1767312000000, kind: "trafficSpike", key: "spike:octo/beta:2026-01-02", repo: "octo/beta", text: "octo/beta: 300 views on 2026-01-02", view: "traffic" },
  ],
  baseline: null,
};

let browser;
let server;

before(async () => {
  if (HOST_MISSING) return;
  browser = await launchBrowser();
  const dir = portfolioDataDir({ days: 5, health: HEALTH });
  writeSettings(dir, { onboardingComplete: true, lastFetchAt: Date.now(), autoStarHistory: false, starHistoryLoaded: true });
  writeFileSync(join(dir, "notifications.json"), JSON.stringify(NOTIFICATIONS, null, 2));
  server = await startServe(dir);
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

async function openHealth(options) {
  const opened = await openPage(browser, server, options);
  await waitForBoot(opened.page);
  await opened.page.waitForFunction(() => document.querySelectorAll("#issues-list .ops-row").length === 2);
  await opened.page.click('.view-tab[data-view="health"]');
  return opened;
}

function rows(page, list) {
  return page.$$eval(`#${list} .ops-row`, (nodes) =>
    nodes.map((n) => ({
      repo: n.querySelector(".ops-repo").textContent,
      href: n.querySelector(".ops-repo").getAttribute("href"),
      target: n.querySelector(".ops-repo").getAttribute("target"),
      rel: n.querySelector(".ops-repo").getAttribute("rel"),
      badge: n.querySelector(".ops-badge").textContent,
      badgeClass: n.querySelector(".ops-badge").className,
      msg: n.querySelector(".ops-msg").textContent,
      copy: decodeURIComponent(n.querySelector(".ops-copy-one").getAttribute("data-copy")),
    })),
  );
}

describe("health lists", { skip: HOST_MISSING }, () => {
  it("labels attention items, escapes GitHub data and only links web addresses", async (t) => {
    if (await skipWithoutAppCommands(t, server)) return;
    const { page, errors } = await openHealth();
    const issues = await rows(page, "issues-list");
    assert.equal(issues[0].repo, HOSTILE_REPO, "the name is shown as text");
    assert.equal(issues[0].msg, "Has <b>no</b> assets");
    assert.equal(issues[0].badge, "release missing assets");
    assert.equal(issues[0].badgeClass, "ops-badge info", "an unknown severity shows as info");
    assert.match(issues[0].href, /^https:\/\/github\.com\/octo\//, "a javascript: address is not linked");
    assert.equal(issues[0].target, "_blank");
    assert.match(issues[0].rel, /noopener/);
    assert.equal(issues[1].href, "https://github.com/octo/alpha/actions/runs/9");
    assert.equal(issues[1].badgeClass, "ops-badge error");
    assert.equal(issues[1].copy, "octo/alpha: Latest run failed\nhttps://github.com/octo/alpha/actions/runs/9");
    assert.equal(await page.$$eval("#view-health img, #view-health b", (n) => n.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    assert.equal(await page.textContent("#issues-meta"), "2");
    assert.equal(await page.textContent("#builds-meta"), "4");
    assert.equal(await page.textContent("#releases-meta"), "3");
    assert.match(await page.textContent("#last-updated"), / · 2 attention$/);
    assert.deepEqual(errors, []);
    await page.context().close();
  });

  it("gives runs and releases their badges, detail lines and row texts", async (t) => {
    if (await skipWithoutAppCommands(t, server)) return;
    const { page } = await openHealth();
    const builds = await rows(page, "builds-list");
    assert.deepEqual(
      builds.map((b) => [b.badge, b.badgeClass]),
      [
        ["neutral", "ops-badge warn"],
        ["queued", "ops-badge info"],
        ["success", "ops-badge ok"],
        ["unknown", "ops-badge info"],
      ],
    );
    assert.equal(builds[0].msg, "CI · main · 2026-01-02 03:04");
    assert.equal(builds[1].msg, "Deploy · not a date at al", "an unparsable instant keeps 16 characters");
    assert.equal(builds[1].href, "https://github.com/octo/beta/actions");
    assert.equal(builds[2].href, "https://github.com/octo/beta/actions", "a data: address is not linked");
    assert.equal(builds[0].copy, "octo/alpha · CI · neutral · main\nhttps://github.com/octo/alpha/actions/runs/9");

    const releases = await rows(page, "releases-list");
    assert.deepEqual(
      releases.map((r) => [r.badge, r.badgeClass]),
      [
        ["draft", "ops-badge error"],
        ["pre", "ops-badge warn"],
        ["release", "ops-badge ok"],
      ],
    );
    assert.equal(releases[0].msg, "v0.1.0 · 0 dl");
    assert.equal(releases[1].msg, "v2.0.0-rc1 · 2026-02-03 04:05 · 1,234 dl");
    assert.equal(
      releases[0].copy,
      "octo/beta · v0.1.0 (draft, no assets) · 0 dl\nhttps://github.com/octo/beta/releases/tag/v0.1.0",
    );
    assert.equal(releases[2].href, "https://github.com/octo/alpha/releases");
    await page.context().close();
  });
});

describe("copying", { skip: HOST_MISSING }, () => {
  it("copies a row and whole lists, confirming each button on its own for 1200 ms", async (t) => {
    if (await skipWithoutAppCommands(t, server)) return;
    const { page } = await openHealth({ permissions: ["clipboard-read", "clipboard-write"] });
    const clipboard = () => page.evaluate(() => navigator.clipboard.readText());

    const rowButton = page.locator("#releases-list .ops-copy-one").first();
    const started = Date.now();
    await rowButton.click();
    // The label changes once the clipboard has taken the text, which is asynchronous.
    await page.waitForFunction(
      () => document.querySelector("#releases-list .ops-copy-one").textContent === "Copied",
      null,
      { timeout: 5000 },
    );
    assert.equal(
      await clipboard(),
      "octo/beta · v0.1.0 (draft, no assets) · 0 dl\nhttps://github.com/octo/beta/releases/tag/v0.1.0",
    );

    await page.click("#btn-copy-releases");
    await page.waitForFunction(
      () => document.getElementById("btn-copy-releases").textContent === "Copied",
      null,
      { timeout: 5000 },
    );
    const list = (await clipboard()).split("\n");
    assert.equal(list[0], "Quillon — Recent releases");
    assert.match(list[1], /^Generated \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    assert.deepEqual(list.slice(2), [
      "",
      "- octo/beta · v0.1.0 (draft, no-assets) · 0 dl",
      "  https://github.com/octo/beta/releases/tag/v0.1.0",
      "- octo/beta · v2.0.0-rc1 (pre) · 1,234 dl",
      "- octo/alpha · v1.0.0 · 5 dl",
    ]);

    await page.click("#btn-copy-builds");
    assert.deepEqual((await clipboard()).split("\n").slice(3), [
      "- octo/alpha · CI · neutral · main",
      "  https://github.com/octo/alpha/actions/runs/9",
      "- octo/beta · Deploy · queued",
      "- octo/beta · Lint · success",
      "- octo/beta · Odd · unknown",
    ]);

    await page.click("#btn-copy-issues");
    const attention = (await clipboard()).split("\n");
    assert.equal(attention[0], "Quillon — Attention");
    assert.deepEqual(attention.slice(5), [
      "- [error] octo/alpha: Latest run failed",
      "  https://github.com/octo/alpha/actions/runs/9",
    ]);

    await page.waitForFunction(
      () => document.querySelector("#releases-list .ops-copy-one").textContent === "Copy",
      null,
      // The label's own timer is 1.5 s; a busy machine may take much longer to show it.
      { timeout: 20000 },
    );
    assert.ok(Date.now() - started >= 1200);
    await page.waitForFunction(() => document.getElementById("btn-copy-issues").textContent === "Copy");
    await page.context().close();
  });
});

describe("debug log", { skip: HOST_MISSING }, () => {
  it("keeps the last 40 of 45 entries, scrolled to the bottom, and stores the toggle", async (t) => {
    if (await skipWithoutAppCommands(t, server)) return;
    const { page } = await openPage(browser, server);
    await waitForBoot(page);
    let failures = 0;
    await page.route("**/__shell/invoke/dashboard_get", (route) =>
      route.fulfill({ status: 500, contentType: "text/plain", body: `stand-in failure ${++failures}` }),
    );
    await page.click('.view-tab[data-view="analytics"]');
    await page.click("#btn-debug");
    assert.equal(await page.getAttribute("#btn-debug", "aria-pressed"), "true");
    assert.equal(await page.getAttribute("#btn-debug", "class"), "text-btn is-on");
    for (let i = 0; i < 45; i++) {
      await page.click(`.range-tab[data-range="${i % 2 ? "7" : "90"}"]`);
      await page.waitForFunction((n) => document.getElementById("log-panel").textContent.includes(`failure ${n}`), i + 1);
    }
    const lines = await texts(page, "#log-panel .log-line");
    assert.equal(lines.length, 40);
    assert.match(lines[0], /^\[\d\d:\d\d:\d\d\] dashboard: stand-in failure 6$/);
    assert.match(lines[39], /dashboard: stand-in failure 45$/);
    assert.equal(await page.$$eval("#log-panel .log-line.error", (n) => n.length), 40);
    const scroll = await page.$eval("#log-panel", (p) => p.scrollHeight - p.clientHeight - p.scrollTop);
    assert.ok(scroll <= 1, `scrolled to the bottom (${scroll} px left)`);
    // A failed load never leaves stale figures of another range behind.
    assert.equal(await page.textContent("#repo-count"), "0 repos");

    await page.unroute("**/__shell/invoke/dashboard_get");
    await page.reload();
    await waitForBoot(page);
    // Shown again from the stored setting (the panel itself is only drawn when it has lines).
    assert.equal(await page.getAttribute("#btn-debug", "aria-pressed"), "true");
    assert.equal(await page.getAttribute("#log-panel", "hidden"), null);
    const saved = page.waitForResponse("**/__shell/invoke/settings_set");
    await page.click("#btn-debug");
    assert.equal(await page.getAttribute("#log-panel", "hidden"), "");
    assert.equal(await page.isVisible("#log-panel"), false);
    await saved;
    await page.reload();
    await waitForBoot(page);
    assert.equal(await page.getAttribute("#btn-debug", "aria-pressed"), "false");
    await page.context().close();
  });
});

describe("recent notifications", { skip: HOST_MISSING }, () => {
  it("lists the kept notifications newest first, as text, and a click opens their view", async (t) => {
    if (await skipWithoutAppCommands(t, server)) return;
    const { page } = await openHealth();
    await page.waitForFunction(() => document.querySelectorAll("#notices-list .ops-row").length === 2);
    const listed = await page.$$eval("#notices-list .ops-row", (nodes) =>
      nodes.map((n) => [n.querySelector(".ops-badge").textContent, n.querySelector(".ops-msg").textContent]),
    );
    assert.deepEqual(listed, [
      ["traffic", "octo/beta: 300 views on 2026-01-02"],
      ["build", "Build failed on octo/alpha: <b>CI</b> on main"],
    ]);
    assert.equal(await page.textContent("#notices-meta"), "2");
    await page.click("#notices-list .ops-row >> nth=0");
    await page.waitForFunction(() => !document.getElementById("view-traffic").hidden);
    await page.context().close();
  });
});
