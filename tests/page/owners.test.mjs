// The owner filter against the real program: a portfolio of two owners gets the picker, and
// choosing an owner narrows the metrics, the table and the charts from the document already
// loaded, remembers the choice and asks for no dashboard again.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { portfolioDataDir } from "./fixtures.mjs";
import { HOST_MISSING, launchBrowser, openPage, recordCommands, startServe, texts, waitForBoot, writeSettings }
  from "./harness.mjs";

const QUIET_START = {
  onboardingComplete: true,
  lastFetchAt: Date.now(),
  autoStarHistory: false,
  starHistoryLoaded: true,
};

const TWO_OWNERS = [
  { name: "octo/alpha", stars: 420, downloads: 9000, npm: 1200, pypi: null, perDay: 3 },
  { name: "acme/beta", stars: 150, downloads: 2500, npm: null, pypi: 800, perDay: 1 },
  { name: "octo/gamma-tools", stars: 60, downloads: 300, npm: null, pypi: null, perDay: 2 },
];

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

// Keeps the points of every chart's last draw, by wrapping the chart module the page calls.
function recordDraws(page) {
  return page.evaluate(() => {
    window.__draws = {};
    const original = QuillonCharts.drawLineChart;
    QuillonCharts.drawLineChart = (canvas, series, options) => {
      window.__draws[canvas.id] = series.map((p) => ({ date: p.date, value: p.value }));
      return original(canvas, series, options);
    };
  });
}

const draws = (page) => page.evaluate(() => JSON.parse(JSON.stringify(window.__draws)));

async function kpi(page, label) {
  return page.$$eval(
    "#kpi-grid .kpi-card",
    (nodes, wanted) =>
      nodes.find((n) => n.querySelector(".kpi-label").textContent === wanted).querySelector(".kpi-value")
        .textContent,
    label,
  );
}

const repoNames = (page) => texts(page, "#repo-tbody tr td:first-child");

describe("the owner filter", { skip: HOST_MISSING }, () => {
  let server;
  before(async () => {
    if (HOST_MISSING) return;
    server = await serve(portfolioDataDir({ days: 45, repos: TWO_OWNERS }));
  });

  it("narrows metrics, table and charts to one owner without asking again, and remembers it", async () => {
    const { page, errors } = await openPage(browser, server);
    await waitForBoot(page);
    await page.waitForFunction(() => document.querySelectorAll("#repo-tbody tr").length === 3);
    assert.equal(await page.isVisible("#owner-filter"), true);
    assert.deepEqual(await texts(page, "#owner-filter option"), ["All owners", "acme", "octo"]);
    assert.equal(await kpi(page, "Total stars"), "630");

    await recordDraws(page);
    const calls = recordCommands(page);
    const shown = {};
    for (const owner of ["", "octo", "acme"]) {
      await page.selectOption("#owner-filter", owner);
      shown[owner] = {
        stars: await kpi(page, "Total stars"),
        repos: await repoNames(page),
        count: await page.textContent("#repo-count"),
        charts: await draws(page),
      };
    }
    assert.deepEqual(shown.octo.repos, ["octo/alpha", "octo/gamma-tools"]);
    assert.equal(shown.octo.count, "2 repos");
    assert.equal(shown.octo.stars, "480");
    assert.deepEqual(shown.acme.repos, ["acme/beta"]);
    assert.equal(shown.acme.stars, "150");
    assert.equal(shown[""].stars, "630");
    assert.equal(shown[""].repos.length, 3);
    // Each owner's chart has the whole's days, and the two owners' values add up to it.
    for (const id of ["chart-stars-daily", "chart-stars-cumulative", "chart-downloads-daily", "chart-traffic-views"]) {
      const whole = shown[""].charts[id];
      assert.ok(whole.length > 10, id);
      assert.deepEqual(shown.octo.charts[id].map((p) => p.date), whole.map((p) => p.date), id);
      assert.notDeepEqual(shown.octo.charts[id], whole, `${id} changed with the owner`);
      whole.forEach((point, i) => {
        assert.equal(shown.octo.charts[id][i].value + shown.acme.charts[id][i].value, point.value, `${id} ${point.date}`);
      });
    }
    // No dashboard was asked for again: the only requests saved the choice.
    assert.ok(calls.length > 0);
    assert.deepEqual([...new Set(calls.map((c) => c.cmd))], ["settings_set"]);
    assert.ok(calls.some((c) => JSON.stringify(c.args).includes('"ownerFilter":"octo"')), JSON.stringify(calls));
    assert.deepEqual(errors, []);
    await page.context().close();

    // The next page starts on the owner chosen last.
    const again = await openPage(browser, server);
    await waitForBoot(again.page);
    await again.page.waitForFunction(() => document.querySelectorAll("#repo-tbody tr").length === 1);
    assert.equal(await again.page.inputValue("#owner-filter"), "acme");
    assert.equal(await kpi(again.page, "Total stars"), "150");
    await again.page.context().close();
  });

  it("stays hidden for a portfolio of one owner", async () => {
    const single = await serve(portfolioDataDir({ days: 10 }));
    const { page } = await openPage(browser, single);
    await waitForBoot(page);
    await page.waitForFunction(() => document.querySelectorAll("#repo-tbody tr").length === 3);
    assert.equal(await page.isVisible("#owner-filter"), false);
    assert.equal(await page.getAttribute("#owner-filter", "hidden"), "");
    await page.context().close();
  });
});
