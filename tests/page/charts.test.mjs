// Chart geometry, tooltips and number/duration formats, in the served page in real Chromium.
// The canvas calls are recorded (by wrapping the 2D context's prototype) so that the exact
// geometry can be checked; pixels are read where the look itself matters.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { emptyDataDir } from "./fixtures.mjs";
import { HOST_MISSING, launchBrowser, openPage, startServe, skipWithoutAppCommands,
  waitForBoot, writeSettings } from "./harness.mjs";

let browser;
let server;
let page;

before(async () => {
  if (HOST_MISSING) return;
  browser = await launchBrowser();
  const dir = emptyDataDir();
  writeSettings(dir, {
    onboardingComplete: true,
    lastFetchAt: Date.now(),
    timings: [
      { kind: "fetch", ms: 59999, at: Date.now() },
      { kind: "history", ms: 60000, at: Date.now() },
    ],
  });
  server = await startServe(dir);
  ({ page } = await openPage(browser, server));
  await waitForBoot(page);
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

// Draws `series` on a fresh canvas of the given size inside a fixed box and returns what was
// drawn: bars (fillRect), markers (arc), texts (fillText) and the fill styles of fill().
function draw(series, options, { width = 300, height = 200, right = null, bottom = null } = {}) {
  return page.evaluate(
    ({ series, options, width, height, right, bottom }) => {
      document.getElementById("chart-test-box")?.remove();
      const box = document.createElement("div");
      box.id = "chart-test-box";
      Object.assign(box.style, {
        position: "fixed",
        width: width + "px",
        height: height + "px",
        zIndex: 5000,
        background: "transparent",
      });
      if (right === null) box.style.left = "0px";
      else box.style.right = right + "px";
      if (bottom === null) box.style.top = "0px";
      else box.style.bottom = bottom + "px";
      const canvas = document.createElement("canvas");
      canvas.id = "chart-test";
      box.appendChild(canvas);
      document.body.appendChild(box);

      const proto = CanvasRenderingContext2D.prototype;
      const saved = {};
      const rec = { rects: [], arcs: [], texts: [], fills: [] };
      const wrap = (name, fn) => {
        saved[name] = proto[name];
        proto[name] = function (...args) {
          fn.call(this, ...args);
          return saved[name].apply(this, args);
        };
      };
      wrap("fillRect", function (x, y, w, h) {
        rec.rects.push({ x, y, w, h });
      });
      wrap("arc", function (x, y, r) {
        rec.arcs.push({ x, y, r });
      });
      wrap("fillText", function (text, x, y) {
        rec.texts.push({ text, x, y, align: this.textAlign });
      });
      wrap("fill", function () {
        rec.fills.push(this.fillStyle);
      });
      try {
        QuillonCharts.drawLineChart(canvas, series, options);
      } finally {
        Object.assign(proto, saved);
      }
      return rec;
    },
    { series, options, width, height, right, bottom },
  );
}

const days = (n, value) =>
  Array.from({ length: n }, (_, i) => ({
    date: new Date(Date.UTC(2026, 0, 1 + i)).toISOString().slice(0, 10),
    value: typeof value === "function" ? value(i) : value,
  }));

const gridLabels = (rec) => rec.texts.filter((t) => t.align === "right").map((t) => t.text);
const axisLabels = (rec) => rec.texts.filter((t) => t.align === "center").map((t) => t.text);

describe("chart geometry", { skip: HOST_MISSING }, () => {
  it("draws a single point mid-plot as one large marker, without line or area", async () => {
    // 300 × 200: padding left 38, right 8, top 8, bottom 20 → plot 254 × 172.
    const rec = await draw([{ date: "2026-03-07", value: 5 }], { mode: "line", color: "#0078d4" });
    assert.deepEqual(rec.arcs, [{ x: 38 + 254 / 2, y: 8, r: 4 }]);
    assert.deepEqual(rec.fills, ["#0078d4"], "only the marker is filled; no area under a line");
    assert.deepEqual(axisLabels(rec), ["03-07"]);
  });

  it("scales all-zero values from 0 to 1 and draws no bar height", async () => {
    const rec = await draw(days(5, 0), { mode: "bars", color: "#ca5010" });
    assert.deepEqual(gridLabels(rec), ["1", "1", "1", "0", "0"]);
    assert.equal(rec.rects.filter((r) => r.h > 0).length, 0);
  });

  it("puts a negative value on the bottom grid line and raises every bar from it", async () => {
    const rec = await draw(days(3, (i) => [3, -2, 5][i]), { mode: "bars", color: "#ca5010" });
    const labels = gridLabels(rec);
    assert.equal(labels[0], "5");
    assert.equal(labels.at(-1), "-2");
    const bottom = 8 + 172;
    assert.equal(rec.rects.length, 2, "the bar at the minimum has no height");
    for (const r of rec.rects) assert.ok(Math.abs(r.y + r.h - bottom) < 1e-9, JSON.stringify(r));
    // A small positive value still shows: at least 2 px.
    const small = await draw(days(2, (i) => [1000, 1][i]), { mode: "bars" });
    assert.equal(small.rects[1].h, 2);
  });

  for (const [n, gap] of [
    [40, 2],
    [41, 1],
  ]) {
    it(`leaves ${gap}px between ${n} bars`, async () => {
      const rec = await draw(days(n, (i) => i + 1), { mode: "bars" }, { width: 600 });
      assert.equal(rec.rects.length, n);
      const slot = (600 - 38 - 8) / n;
      for (let i = 0; i + 1 < n; i++) {
        const between = rec.rects[i + 1].x - (rec.rects[i].x + rec.rects[i].w);
        assert.ok(Math.abs(between - gap) < 1e-6, `gap after bar ${i}: ${between}`);
        assert.ok(Math.abs(rec.rects[i].w - (slot - gap)) < 1e-6);
      }
    });
  }

  it("marks every other of 30 points without tooltips, and all of them with tooltips", async () => {
    const plain = await draw(days(30, (i) => i), { mode: "line", tooltips: false });
    const expected = [];
    for (let i = 0; i < 30; i += 2) expected.push(i);
    expected.push(29);
    const xs = plain.arcs.map((a) => Math.round(((a.x - 38) / 254) * 29));
    assert.deepEqual(xs, expected);
    assert.ok(plain.arcs.every((a) => a.r === 2.5));
    const interactive = await draw(days(30, (i) => i), { mode: "line", tooltips: true });
    assert.equal(interactive.arcs.length, 30);
  });

  it("labels every 9th of 90 points plus the last on a 560px canvas", async () => {
    const rec = await draw(days(90, 1), { mode: "bars" }, { width: 560 });
    const series = days(90, 1);
    const expected = [0, 9, 18, 27, 36, 45, 54, 63, 72, 81, 89].map((i) => series[i].date.slice(5));
    assert.deepEqual(axisLabels(rec), expected);
  });

  it("shows the empty text and nothing else for an empty series", async () => {
    const rec = await draw([], { emptyText: "Nothing <here>" });
    assert.deepEqual(
      rec.texts.map((t) => [t.text, t.x, t.y]),
      [["Nothing <here>", 150, 100]],
    );
    assert.equal(rec.rects.length, 0);
  });
});

describe("chart tooltip", { skip: HOST_MISSING }, () => {
  const repos = Array.from({ length: 11 }, (_, i) => ({ name: `octo/repo-${i}`, delta: 11 - i }));

  it("lists 8 contributing repositories and a more-line, escaped", async () => {
    const series = days(3, 66).map((p, i) => (i === 1 ? { ...p, repos } : p));
    series[1].repos[0] = { name: "octo/<em>bold", delta: 11 };
    await draw(series, { mode: "bars", valueLabel: "New stars" }, { width: 300, height: 200 });
    // The middle bar's slot spans x 38 + 84.67 … 38 + 169.33.
    await page.mouse.move(38 + 127, 100);
    const tip = await page.$eval("#chart-tooltip", (el) => ({
      hidden: el.classList.contains("hidden"),
      date: el.querySelector(".tt-date").textContent,
      total: el.querySelector(".tt-total").textContent,
      rows: [...el.querySelectorAll(".tt-row")].map((r) => r.textContent),
      more: el.querySelector(".tt-more")?.textContent,
      bold: el.querySelectorAll("em").length,
      role: el.getAttribute("role"),
    }));
    assert.equal(tip.hidden, false);
    assert.equal(tip.role, "tooltip");
    assert.equal(tip.date, series[1].date);
    assert.equal(tip.total, "New stars 66");
    assert.equal(tip.rows.length, 8);
    assert.equal(tip.rows[0], "<em>bold+11");
    assert.equal(tip.rows[7], "repo-7+4");
    assert.equal(tip.more, "+3 more");
    assert.equal(tip.bold, 0, "names are text, never markup");
    assert.equal(await page.$eval("#chart-test", (c) => c.style.cursor), "pointer");

    await page.mouse.move(600, 400);
    assert.equal(await page.$eval("#chart-tooltip", (el) => el.classList.contains("hidden")), true);
  });

  it("explains a point without breakdown, and opens up and left near the bottom-right corner", async () => {
    await draw(days(2, (i) => [0, 4][i]), { mode: "bars" }, { width: 300, height: 200, right: 0, bottom: 0 });
    const vw = 1280;
    const vh = 720;
    const mouse = { x: vw - 20, y: vh - 40 };
    await page.mouse.move(mouse.x, mouse.y);
    const tip = await page.$eval("#chart-tooltip", (el) => {
      const r = el.getBoundingClientRect();
      return { right: r.right, bottom: r.bottom, empty: el.querySelector(".tt-empty")?.textContent };
    });
    assert.equal(tip.empty, "No per-repo breakdown");
    assert.ok(Math.abs(tip.right - (mouse.x - 12)) < 1, `right edge ${tip.right}`);
    assert.ok(Math.abs(tip.bottom - (mouse.y - 12)) < 1, `bottom edge ${tip.bottom}`);

    await page.mouse.move(vw - 300 + 38 + 20, vh - 100); // the first bar, value 0
    assert.equal(await page.$eval("#chart-tooltip .tt-empty", (el) => el.textContent), "No change");
    await page.mouse.move(600, 100);
  });
});

describe("formats", { skip: HOST_MISSING }, () => {
  it("formats durations at the minute boundary: 59 999 ms as 60.0s, 60 000 ms as 1m 0s", async (t) => {
    if (await skipWithoutAppCommands(t, server)) return;
    // Both averages come from the settings file's timing samples through the real core.
    const stats = await page.textContent("#timing-stats");
    assert.match(stats, /fetch avg 60\.0s · history avg 1m 0s$/);
    assert.equal(await page.getAttribute("#timing-stats", "title"), stats);
  });

  it("formats numbers with grouping and at most three decimals", async () => {
    const out = await page.evaluate(() =>
      [1234567, 0.12345, -0, NaN, undefined, Infinity, "12"].map((n) => QuillonCharts.formatNumber(n)),
    );
    assert.deepEqual(out, ["1,234,567", "0.123", "0", "—", "—", "—", "—"]);
  });
});
