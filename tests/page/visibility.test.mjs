// A page that cannot be seen (its window hidden in the tray) keeps no timer ticking: the fetch
// progress timer stops while the page is hidden and catches up at once when it shows again.
import assert from "node:assert/strict";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { captureEventStream, launchBrowser, openPage, pushEvent, startServe, waitForBoot } from "./harness.mjs";

// The browser's own visibility cannot be switched from a test: the page is told through the
// same property and event a hidden window gives it. Repeating timers are counted while live.
function controlVisibility(page) {
  return page.addInitScript(() => {
    let hidden = false;
    Object.defineProperty(Document.prototype, "hidden", { configurable: true, get: () => hidden });
    Object.defineProperty(Document.prototype, "visibilityState", {
      configurable: true,
      get: () => (hidden ? "hidden" : "visible"),
    });
    window.__setHidden = (value) => {
      hidden = value;
      document.dispatchEvent(new Event("visibilitychange"));
    };
    const live = new Set();
    const realSet = window.setInterval.bind(window);
    const realClear = window.clearInterval.bind(window);
    window.setInterval = (...args) => {
      const id = realSet(...args);
      live.add(id);
      return id;
    };
    window.clearInterval = (id) => {
      live.delete(id);
      realClear(id);
    };
    window.__liveIntervals = () => live.size;
  });
}

describe("a hidden page", () => {
  let browser;
  let server;
  before(async () => {
    browser = await launchBrowser();
    server = await startServe(mkdtempSync(join(tmpdir(), "quillon-page-visibility-")));
  });
  after(async () => {
    await server?.stop();
    await browser?.close();
  });

  it("stops the progress timer while hidden and brings it up to date when shown", async () => {
    const { page, context, errors } = await openPage(browser, server, {
      beforeLoad: async (p) => {
        await captureEventStream(p);
        await controlVisibility(p);
      },
    });
    await waitForBoot(page);
    const elapsed = () => page.textContent("#progress-elapsed");
    const intervals = () => page.evaluate(() => window.__liveIntervals());
    const baseline = await intervals();

    await pushEvent(page, "fetch:progress", { phase: "repos", message: "Fetching…", startedAt: Date.now() - 5000 });
    await page.waitForFunction(() => document.getElementById("progress-elapsed").textContent !== "");
    const first = await elapsed();
    await page.waitForFunction((was) => document.getElementById("progress-elapsed").textContent !== was, first);
    assert.equal(await intervals(), baseline + 1, "one timer while the page shows");

    await page.evaluate(() => window.__setHidden(true));
    assert.equal(await intervals(), baseline, "no timer while hidden");
    const frozen = await elapsed();
    await page.waitForTimeout(500);
    assert.equal(await elapsed(), frozen, "the elapsed time stands still while hidden");

    await page.evaluate(() => window.__setHidden(false));
    assert.notEqual(await elapsed(), frozen, "shown again, the elapsed time is current at once");
    assert.equal(await intervals(), baseline + 1, "the timer runs again");

    // A fetch that ends while the page is hidden leaves nothing to start again once the
    // sign-in check that follows it is over.
    await page.evaluate(() => window.__setHidden(true));
    await pushEvent(page, "fetch:done", { repos: 0, kind: "fetch", ms: 5 });
    await page.waitForFunction(() => document.getElementById("progress-bar").classList.contains("hidden"));
    await page.evaluate(() => window.__setHidden(false));
    await waitForBoot(page);
    assert.equal(await intervals(), baseline, "no timer after the fetch");
    assert.deepEqual(errors, []);
    await context.close();
  });
});
