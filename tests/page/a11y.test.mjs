// Accessibility of the page against the real program: axe-core finds no critical or serious
// violation in any view, light and dark, with a portfolio and empty; and the whole page works
// from the keyboard alone (views, ranges, splitter, a chart's table and bars, the welcome card).
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { after, before, describe, it } from "node:test";
import { emptyDataDir, portfolioDataDir } from "./fixtures.mjs";
import {
  HOST_MISSING,
  launchBrowser,
  openPage,
  recordCommands,
  skipWithoutAppCommands,
  startServe,
  until,
  waitForBoot,
  writeSettings,
} from "./harness.mjs";

const require = createRequire(import.meta.url);
const AXE_SOURCE = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

const QUIET_START = {
  onboardingComplete: true,
  lastFetchAt: Date.now(),
  autoStarHistory: false,
  starHistoryLoaded: true,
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

async function serve(dataDir) {
  const server = await startServe(dataDir);
  servers.push(server);
  return server;
}

// The critical and serious violations axe finds in the page as it stands, one line each.
async function axeViolations(page) {
  // Evaluated through the debugging protocol: the page's policy forbids inline scripts.
  await page.evaluate(AXE_SOURCE);
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    return result.violations
      .filter((v) => v.impact === "critical" || v.impact === "serious")
      .flatMap((v) => v.nodes.map((n) => `${v.id} (${v.impact}) at ${n.target.join(" ")}: ${n.failureSummary}`));
  });
}

// The element that has the keyboard focus, described by id or role and text.
function focused(page) {
  return page.evaluate(() => {
    const node = document.activeElement;
    if (!node || node === document.body) return "body";
    return node.id || `${node.getAttribute("role") || node.tagName.toLowerCase()}:${node.textContent.trim()}`;
  });
}

// Presses Tab until `matches(focused)` holds; fails after `limit` presses.
async function tabTo(page, matches, limit = 60) {
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press("Tab");
    if (matches(await focused(page))) return;
  }
  throw new Error(`Tab never reached the element (last: ${await focused(page)})`);
}

describe("axe-core finds no critical or serious violation", { skip: HOST_MISSING }, () => {
  for (const [name, makeDir] of [
    ["with a portfolio", () => portfolioDataDir({ days: 30 })],
    ["empty", () => emptyDataDir()],
  ]) {
    it(`in every view, light and dark, ${name}`, async (t) => {
      const dir = makeDir();
      writeSettings(dir, QUIET_START);
      const server = await serve(dir);
      if (await skipWithoutAppCommands(t, server)) return;
      const found = [];
      for (const colorScheme of ["light", "dark"]) {
        for (const platform of [undefined, "Win32"]) {
          const { page, errors } = await openPage(browser, server, { colorScheme, platform });
          await waitForBoot(page);
          await page.waitForFunction(() => document.getElementById("last-updated").textContent !== "");
          for (const view of ["analytics", "traffic", "health"]) {
            await page.click(`.view-tab[data-view="${view}"]`);
            await page.waitForTimeout(150);
            for (const v of await axeViolations(page)) found.push(`${colorScheme} ${platform || ""} ${view}: ${v}`);
          }
          // The charts' tables and a fetch's progress bar are checked too.
          await page.click('.view-tab[data-view="analytics"]');
          await page.click("#charts-grid .chart-card:first-child .chart-table-toggle");
          await page.evaluate(() => {
            const bar = document.getElementById("progress-bar");
            document.getElementById("progress-text").textContent = "Fetching stars, releases, and builds…";
            bar.classList.remove("hidden");
          });
          for (const v of await axeViolations(page)) found.push(`${colorScheme} ${platform || ""} table: ${v}`);
          assert.deepEqual(errors, []);
          await page.context().close();
        }
      }
      assert.deepEqual(found, []);
    });
  }

  it("with the welcome card open, which is a modal dialog", async (t) => {
    const dir = portfolioDataDir({ days: 10 });
    writeSettings(dir, { ...QUIET_START, onboardingComplete: false });
    const server = await serve(dir);
    if (await skipWithoutAppCommands(t, server)) return;
    for (const colorScheme of ["light", "dark"]) {
      const { page } = await openPage(browser, server, { colorScheme });
      await waitForBoot(page);
      await page.waitForSelector("#onboarding-overlay", { state: "visible" });
      assert.deepEqual(await axeViolations(page), []);
      const dialog = await page.evaluate(() => {
        const card = document.querySelector(".onboarding-card");
        return [card.getAttribute("role"), card.getAttribute("aria-modal"), document.activeElement.id];
      });
      assert.deepEqual(dialog, ["dialog", "true", "btn-onboarding-start"]);
      await page.context().close();
    }
  });
});

describe("the keyboard alone", { skip: HOST_MISSING }, () => {
  it("reaches and switches every view and range, moves the splitter, opens a chart's table and reads its bars", async (t) => {
    const dir = portfolioDataDir({ days: 30 });
    writeSettings(dir, QUIET_START);
    const server = await serve(dir);
    if (await skipWithoutAppCommands(t, server)) return;
    const { page } = await openPage(browser, server);
    await waitForBoot(page);
    await page.waitForFunction(() => document.querySelectorAll("#repo-tbody tr").length === 3);
    // Any mouse event in the page fails the walk.
    await page.evaluate(() => {
      window.__mouse = [];
      for (const type of ["mousedown", "mouseup", "pointerdown", "pointerup", "mousemove"]) {
        document.addEventListener(type, (e) => window.__mouse.push(type), true);
      }
    });
    const calls = recordCommands(page);

    // The view tabs are one stop: the selected tab; the arrows move along them and select.
    await tabTo(page, (f) => f === "tab-analytics");
    await page.keyboard.press("ArrowRight");
    assert.equal(await focused(page), "tab-traffic");
    assert.equal(await page.isVisible("#view-traffic"), true);
    assert.equal(await page.getAttribute("#tab-traffic", "aria-selected"), "true");
    assert.equal(await page.getAttribute("#tab-traffic", "tabindex"), "0");
    assert.equal(await page.getAttribute("#tab-analytics", "tabindex"), "-1");
    await page.keyboard.press("End");
    assert.equal(await page.isVisible("#view-health"), true);
    await page.keyboard.press("ArrowRight");
    assert.equal(await focused(page), "tab-analytics", "the arrows wrap around");
    await page.keyboard.press("Home");
    assert.equal(await page.isVisible("#view-analytics"), true);

    // The range tabs come next: the selected one (30d), then every range by the arrows.
    await page.keyboard.press("Tab");
    assert.equal(await focused(page), "tab:30d");
    for (const [key, range, label] of [
      ["ArrowRight", 90, "90d"],
      ["ArrowRight", "all", "All"],
      ["Home", 7, "7d"],
      ["ArrowLeft", "all", "All"],
      ["ArrowLeft", 90, "90d"],
      ["ArrowLeft", 30, "30d"],
    ]) {
      await page.keyboard.press(key);
      assert.equal(await focused(page), `tab:${label}`);
      await until(() => calls.filter((c) => c.cmd === "dashboard_get").at(-1)?.args.rangeDays === range);
      assert.equal(await page.getAttribute(`.range-tab[data-range="${range}"]`, "aria-selected"), "true");
    }
    // The summary follows the range.
    await page.waitForFunction(() =>
      document.getElementById("chart-stars-daily").getAttribute("aria-label").startsWith("New stars, last 30 days: "),
    );

    // The splitter: arrow up grows the table by 10 px, arrow down shrinks it; saved like a drag.
    await tabTo(page, (f) => f === "split-table");
    assert.equal(await page.getAttribute("#split-table", "aria-valuenow"), "140");
    assert.equal(await page.getAttribute("#split-table", "aria-valuemin"), "72");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowDown");
    const tableHeight = () => page.$eval(".table-section", (n) => n.getBoundingClientRect().height);
    assert.equal(await tableHeight(), 160);
    assert.equal(await page.getAttribute("#split-table", "aria-valuenow"), "160");
    const layoutSaves = () =>
      calls.filter((c) => c.cmd === "settings_set" && c.args.partial.layout).map((c) => c.args.partial);
    // Saved 200 ms after the last key, as after a drag's release (on a slow machine a pause
    // between two presses may save an intermediate height first; the last save is the 160).
    await until(() => layoutSaves().at(-1)?.layout.tableH === 160, 5000, "the layout to be saved");
    assert.deepEqual(layoutSaves().at(-1), { layout: { tableH: 160 }, activeView: "analytics" });
    assert.ok(layoutSaves().length <= 4, "no more than one save per key");
    await page.keyboard.press("Home");
    assert.equal(await tableHeight(), 72);

    // A chart's bars, one by one: the tooltip shows the day and is read out.
    await tabTo(page, (f) => f === "chart-stars-daily", 80);
    const label = await page.getAttribute("#chart-stars-daily", "aria-label");
    assert.match(label, /^New stars, last 30 days: [\d,]+ in all, [\d,]+ today\. /);
    await page.keyboard.press("End");
    await page.waitForSelector("#chart-tooltip:not(.hidden)");
    const today = new Date().toISOString().slice(0, 10);
    assert.equal(await page.textContent("#chart-tooltip .tt-date"), today);
    await page.waitForFunction((d) => document.getElementById("a11y-announcer").textContent.startsWith(`${d}, New stars `), today);
    await page.keyboard.press("ArrowLeft");
    assert.notEqual(await page.textContent("#chart-tooltip .tt-date"), today);
    await page.keyboard.press("Escape");
    assert.equal(await page.isVisible("#chart-tooltip"), false);

    // Its table: the toggle comes after the chart's heading; the table holds every day.
    await page.keyboard.press("Shift+Tab");
    assert.equal(await focused(page), "button:Show as table");
    await page.keyboard.press("Enter");
    assert.equal(await page.getAttribute("#chart-stars-daily-table", "hidden"), null);
    const table = await page.$$eval("#chart-stars-daily-table tr", (rows) =>
      rows.map((r) => [...r.children].map((c) => c.textContent)),
    );
    assert.deepEqual(table[0], ["Date", "New stars", "By repository"]);
    assert.equal(table.length, 31, "a header row and one row per day");
    assert.equal(table.at(-1)[0], today);
    const drawn = await page.evaluate(() => {
      const label = document.getElementById("chart-stars-daily").getAttribute("aria-label");
      return Number(/([\d,]+) today/.exec(label)[1].replace(/,/g, ""));
    });
    assert.equal(Number(table.at(-1)[1].replace(/,/g, "")), drawn, "the table and the summary agree");
    assert.equal(await page.textContent("#chart-stars-daily-table caption"), label.replace(/\. Arrow keys.*$/, ""));
    assert.equal(await focused(page), "button:Show as chart");
    await page.keyboard.press("Enter");
    assert.equal(await page.getAttribute("#chart-stars-daily-table", "hidden"), "");
    assert.equal(await page.isVisible("#chart-stars-daily"), true);

    assert.deepEqual(await page.evaluate(() => window.__mouse), [], "no mouse event");
    await page.context().close();
  });

  it("keeps focus in the welcome card, closes it with Escape and gives focus back", async (t) => {
    const dir = portfolioDataDir({ days: 10 });
    writeSettings(dir, { ...QUIET_START, onboardingComplete: false });
    const server = await serve(dir);
    if (await skipWithoutAppCommands(t, server)) return;
    const { page } = await openPage(browser, server);
    await waitForBoot(page);
    await page.waitForSelector("#onboarding-overlay", { state: "visible" });
    const calls = recordCommands(page);
    assert.equal(await focused(page), "btn-onboarding-start");
    const seen = [];
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press("Tab");
      seen.push(await focused(page));
    }
    assert.deepEqual(seen, ["btn-onboarding-dismiss", "btn-onboarding-start", "btn-onboarding-dismiss", "btn-onboarding-start"]);
    await page.keyboard.press("Shift+Tab");
    assert.equal(await focused(page), "btn-onboarding-dismiss");
    await page.keyboard.press("Escape");
    assert.equal(await page.isVisible("#onboarding-overlay"), false);
    // Escape dismisses as the Dismiss button does: the completion is stored.
    await until(() => calls.some((c) => c.cmd === "complete_onboarding"), 5000, "complete_onboarding");
    // The card opened at load, so focus goes to the selected view tab.
    assert.equal(await focused(page), "tab-analytics");
    await page.context().close();
  });

  it("draws a focus ring of 3:1, keeps it in high-contrast mode and stops transitions for reduced motion", async () => {
    const dir = emptyDataDir();
    writeSettings(dir, QUIET_START);
    const server = await serve(dir);
    const { page } = await openPage(browser, server);
    await waitForBoot(page);
    await tabTo(page, (f) => f === "tab-analytics");
    // The ring's outer colour against the page: the accent itself now, not a pale tint of it.
    // The ring fades in (a transition of the box shadow); read it once it is drawn.
    await page.waitForFunction(() => getComputedStyle(document.activeElement).boxShadow.endsWith(" 4px"));
    await page.waitForTimeout(300);
    const ring = await page.evaluate(() => getComputedStyle(document.activeElement).boxShadow);
    assert.match(ring, /^rgb\(244, 245, 247\) 0px 0px 0px 2px, rgb\(0, 81, 143\) 0px 0px 0px 4px$/);
    assert.notEqual(
      await page.evaluate(() => getComputedStyle(document.getElementById("btn-refresh")).transitionDuration),
      "0s",
    );

    await page.emulateMedia({ reducedMotion: "reduce", forcedColors: "active" });
    const styles = await page.evaluate(() => ({
      transition: getComputedStyle(document.getElementById("btn-refresh")).transitionDuration,
      grip: getComputedStyle(document.getElementById("split-table"), "::after").transitionDuration,
      outline: getComputedStyle(document.activeElement).outlineStyle,
      outlineWidth: getComputedStyle(document.activeElement).outlineWidth,
      selected: getComputedStyle(document.activeElement).forcedColorAdjust,
    }));
    assert.deepEqual(styles, {
      transition: "0s",
      grip: "0s",
      outline: "solid",
      outlineWidth: "2px",
      selected: "none",
    });
    await page.context().close();
  });

  it("tells a screen reader the progress, the figures and where each control is", async (t) => {
    const dir = portfolioDataDir({ days: 30 });
    writeSettings(dir, QUIET_START);
    const server = await serve(dir);
    if (await skipWithoutAppCommands(t, server)) return;
    const { page } = await openPage(browser, server);
    await waitForBoot(page);
    await page.waitForFunction(() => document.querySelectorAll("#repo-tbody tr").length === 3);
    const snapshot = await page.locator("body").ariaSnapshot();
    for (const line of [
      '- tablist "Main view"',
      '- tab "Analytics" [selected]',
      '- tablist "Range"',
      '- tab "30d" [selected]',
      "- main",
      '- tabpanel "Analytics"',
      '- separator "Resize repository table"',
    ]) {
      assert.ok(snapshot.includes(line), `${line} in\n${snapshot}`);
    }
    // Every chart says what it shows.
    const labels = await page.$$eval(".chart-card canvas", (nodes) => nodes.map((n) => n.getAttribute("aria-label")));
    assert.match(labels[0], /^New stars, last 30 days: /);
    assert.match(labels[1], /^Download deltas, last 30 days: /);
    assert.match(labels[2], /^Cumulative stars, last 30 days: [\d,]+ today, up [\d,]+ from [\d,]+ on \d{4}-\d\d-\d\d$/);
    assert.match(labels[4], /^Page views, last 30 days: [\d,]+ in all, /);

    // A fetch's progress is a progress bar whose value is its text, announced as it changes.
    await page.route("**/__shell/invoke/fetch_run", async (route) => {
      await new Promise((r) => setTimeout(r, 600));
      await route.fulfill({ contentType: "application/json", body: '{"ok":false,"started":false,"error":"held back"}' });
    });
    await page.focus("#btn-refresh");
    await page.keyboard.press("Enter");
    assert.equal(await page.getAttribute("#progress-bar", "role"), "progressbar");
    await page.waitForFunction(() =>
      /^Fetching stars, releases, and builds…, \d/.test(document.getElementById("progress-bar").getAttribute("aria-valuetext")),
    );
    await page.waitForFunction(() => document.getElementById("a11y-announcer").textContent === "held back");
    await page.context().close();
  });
});
