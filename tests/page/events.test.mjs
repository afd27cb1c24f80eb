// The page's event stream: the browser gives up on a stream the server refused (a 503 when
// every slot is taken), so the host script opens a new one itself, after a growing pause. And
// the updater's status line, which only events fill.
import assert from "node:assert/strict";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { captureEventStream, launchBrowser, openPage, pushEvent, startServe, waitForBoot } from "./harness.mjs";

const REFUSALS = 2;
const WAIT_MS = 20000;

describe("event stream", () => {
  let browser;
  let server;
  before(async () => {
    browser = await launchBrowser();
    server = await startServe(mkdtempSync(join(tmpdir(), "quillon-page-events-")));
  });
  after(async () => {
    await server?.stop();
    await browser?.close();
  });

  it("is opened again after the server refused it", async () => {
    const attempts = [];
    const { page, context, errors } = await openPage(browser, server, {
      beforeLoad: async (p) => {
        await p.route("**/__shell/events*", async (route) => {
          attempts.push(Date.now());
          if (attempts.length <= REFUSALS) {
            await route.fulfill({ status: 503, contentType: "text/plain", body: "Too many event streams are open." });
          } else {
            await route.continue();
          }
        });
      },
    });
    // Bounded: the pauses are 1 s and 2 s.
    for (let waited = 0; attempts.length <= REFUSALS && waited < WAIT_MS; waited += 100) {
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(attempts.length, REFUSALS + 1, "one stream after the refusals");

    // The stream that got through carries events: a settings change comes back to the page.
    const heard = await page.evaluate(async () => {
      const shell = window.__SHELL__;
      let resolveHeard;
      const changed = new Promise((r) => { resolveHeard = r; });
      await shell.listen("settings:changed", () => resolveHeard(true));
      await shell.invoke("settings_set", { partial: {} });
      return Promise.race([changed, new Promise((r) => setTimeout(() => r(false), 5000))]);
    });
    assert.equal(heard, true, "an event arrived on the reopened stream");
    await page.waitForTimeout(1500);
    assert.equal(attempts.length, REFUSALS + 1, "no further streams once one is open");
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("shows the updater's findings in a quiet line that an up-to-date check clears", async () => {
    const { page, context, errors } = await openPage(browser, server, { beforeLoad: captureEventStream });
    await waitForBoot(page);
    const line = page.locator("#update-status");
    assert.equal(await line.isHidden(), true, "nothing to say before a check");
    const cases = [
      { payload: { status: "available", detail: "1.2.0" }, text: "Version 1.2.0 available", error: false },
      { payload: { status: "checking", detail: null }, text: "Version 1.2.0 available", error: false },
      {
        payload: { status: "error", detail: "the update feed answered with status 500" },
        text: "Update failed: the update feed answered with status 500",
        error: true,
      },
      { payload: { status: "uptodate", detail: "1.1.3" }, text: null },
    ];
    for (const c of cases) {
      await pushEvent(page, "updater:status", c.payload);
      if (c.text === null) {
        await line.waitFor({ state: "hidden" });
        continue;
      }
      await line.waitFor({ state: "visible" });
      assert.equal(await line.textContent(), c.text, JSON.stringify(c.payload));
      assert.equal(await line.evaluate((el) => el.classList.contains("error")), c.error);
      assert.equal(await line.getAttribute("role"), "status");
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("shows the API budget a fetch left at the end of the status line", async () => {
    const { page, context, errors } = await openPage(browser, server, { beforeLoad: captureEventStream });
    await waitForBoot(page);
    const line = page.locator("#last-updated");
    await page.waitForFunction(() => document.getElementById("last-updated").textContent !== "");
    assert.doesNotMatch(await line.textContent(), /API/);
    // 2024-06-30 13:25 UTC; the page's clock is in UTC.
    const budget = { limit: 5000, remaining: 4210, resetAt: 1719753900000 };
    await pushEvent(page, "fetch:done", { repos: 0, kind: "fetch", ms: 5, apiBudget: budget });
    await page.waitForFunction(() => document.getElementById("last-updated").textContent.includes("API"));
    assert.match(await line.textContent(), / · API 4,210\/5,000, resets 13:25$/);
    assert.equal(await line.getAttribute("title"), await line.textContent());
    // A run that could not read the budget leaves no stale figure behind.
    await pushEvent(page, "fetch:done", { repos: 0, kind: "fetch", ms: 5, apiBudget: null });
    await page.waitForFunction(() => !document.getElementById("last-updated").textContent.includes("API"));
    assert.deepEqual(errors, []);
    await context.close();
  });
});
