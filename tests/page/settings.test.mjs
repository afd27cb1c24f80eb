// The Settings panel (owners, visibility, forks, archived, automatic fetch hours, notification
// switches) saved through the settings store, and the GitHub host of the settings in every link
// the page builds.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { portfolioDataDir } from "./fixtures.mjs";
import { HOST_MISSING, launchBrowser, openPage, startServe, skipWithoutAppCommands, until, waitForBoot,
  writeSettings } from "./harness.mjs";

const HOST = "ghe.example.test:8443";

let browser;
let server;

before(async () => {
  if (HOST_MISSING) return;
  browser = await launchBrowser();
  const dir = portfolioDataDir({ days: 5 });
  writeSettings(dir, {
    onboardingComplete: true,
    lastFetchAt: Date.now(),
    autoStarHistory: false,
    starHistoryLoaded: true,
    githubHost: HOST,
    owners: ["octo"],
    includeForks: false,
    includeArchived: true,
    repoVisibility: "public",
    autoFetchHours: 24,
  });
  server = await startServe(dir);
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

// Calls a command of the program as another client would (the tray, say): its events reach the
// page through the event stream like any other.
async function invoke(name, args) {
  const address = new URL(server.url);
  const token = /token=([0-9a-fA-F]+)/.exec(address.hash)?.[1] ?? "";
  const response = await fetch(`${address.origin}/__shell/invoke/${name}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Quillon-Token": token },
    body: JSON.stringify(args),
  });
  assert.ok(response.ok, `${name}: ${await response.text()}`);
}

function storedSettings() {
  return JSON.parse(readFileSync(join(server.dataDir, "quillon-settings.json"), "utf8"));
}

describe("settings panel and host", { skip: HOST_MISSING }, () => {
  it("links every repository to the web site of the configured host", async (t) => {
    if (await skipWithoutAppCommands(t, server)) return;
    const { page, errors } = await openPage(browser, server);
    await waitForBoot(page);
    await page.waitForFunction(() => document.querySelectorAll("#repo-tbody a").length > 0);
    // Addresses GitHub itself gave (a run's, a release's) stay as given; these the page builds.
    const hrefs = await page.$$eval("#repo-tbody a, #archive-tbody a", (nodes) => nodes.map((n) => n.href));
    assert.ok(hrefs.length > 0);
    for (const href of hrefs) assert.ok(href.startsWith(`https://${HOST}/`), href);
    assert.deepEqual(errors, []);
    await page.context().close();
  });

  it("shows the stored settings, refuses a bad login and saves through the store", async (t) => {
    if (await skipWithoutAppCommands(t, server)) return;
    const { page, errors } = await openPage(browser, server);
    await waitForBoot(page);
    assert.equal(await page.isVisible("#settings-panel"), false);
    await page.click("#btn-settings");
    assert.equal(await page.isVisible("#settings-panel"), true);
    assert.equal(await page.inputValue("#settings-owners"), "octo");
    assert.equal(await page.inputValue("#settings-visibility"), "public");
    assert.equal(await page.isChecked("#settings-forks"), false);
    assert.equal(await page.isChecked("#settings-archived"), true);
    assert.equal(await page.inputValue("#settings-hours"), "24");

    await page.fill("#settings-owners", "octo, --limit");
    await page.click("#btn-settings-save");
    assert.match(await page.textContent("#settings-status"), /“--limit” is not a GitHub login/);
    assert.deepEqual(storedSettings().owners, ["octo"], "nothing is saved");

    await page.fill("#settings-owners", "octo  acme-org,octo");
    await page.selectOption("#settings-visibility", "all");
    await page.check("#settings-forks");
    await page.uncheck("#settings-archived");
    await page.fill("#settings-hours", "6");
    await page.click("#btn-settings-save");
    await until(() => storedSettings().owners?.length === 2, 10000, "the saved settings");
    const saved = storedSettings();
    assert.deepEqual(
      [saved.owners, saved.repoVisibility, saved.includeForks, saved.includeArchived, saved.autoFetchHours],
      [["octo", "acme-org"], "all", true, false, 6],
    );
    assert.equal(saved.githubHost, HOST, "keys the panel does not show stay");
    // The panel shows the saved form once the store has answered, which may come after the file.
    await page.waitForFunction(
      () => document.getElementById("settings-owners").value === "octo, acme-org",
      null,
      { timeout: 10000 },
    );
    assert.match(await page.textContent("#settings-status"), /Saved/);

    await page.click("#btn-settings-close");
    assert.equal(await page.isVisible("#settings-panel"), false);
    assert.deepEqual(errors, []);
    await page.context().close();
  });

  it("saves a notification switch as soon as it is flipped and follows the tray's", async (t) => {
    if (await skipWithoutAppCommands(t, server)) return;
    const { page, errors } = await openPage(browser, server);
    await waitForBoot(page);
    await page.click("#btn-settings");
    const box = (key) => `#settings-notify input[data-setting="${key}"]`;
    const shown = () =>
      page.$$eval("#settings-notify input[data-setting]", (boxes) =>
        Object.fromEntries(boxes.map((b) => [b.dataset.setting, b.checked])),
      );
    // Nothing stored yet: every kind on but the daily digest, and Quiet Mode off.
    assert.deepEqual(await shown(), {
      notifyCiFailed: true,
      notifyRelease: true,
      notifyDownloads: true,
      notifyStarDigest: false,
      notifyStars: true,
      notifyTrafficSpike: true,
      notifyReferrer: true,
      notifyArchive: true,
      notifyQuiet: false,
    });

    await page.uncheck(box("notifyCiFailed"));
    await page.check(box("notifyStarDigest"));
    await until(
      () => storedSettings().notifyCiFailed === false && storedSettings().notifyStarDigest === true,
      10000,
      "the switches in the store",
    );
    await page.waitForFunction(() => /Saved/.test(document.getElementById("settings-notify-status").textContent));
    assert.equal(storedSettings().owners.length, 2, "the other settings stay");

    // Quiet Mode flipped elsewhere (the tray's check item goes through the same command): the
    // switch follows, and what is being typed into the form stays.
    await page.fill("#settings-owners", "someone-typing");
    await invoke("settings_set", { partial: { notifyQuiet: true } });
    await page.waitForFunction((sel) => document.querySelector(sel).checked, box("notifyQuiet"), {
      timeout: 10000,
    });
    assert.equal(await page.inputValue("#settings-owners"), "someone-typing");
    assert.equal(await page.isChecked(box("notifyCiFailed")), false);

    // A new page shows what is stored.
    await page.context().close();
    const second = await openPage(browser, server);
    await waitForBoot(second.page);
    await second.page.waitForFunction((sel) => document.querySelector(sel).checked, box("notifyQuiet"), {
      timeout: 10000,
    });
    assert.equal(await second.page.isChecked(box("notifyCiFailed")), false);
    assert.equal(await second.page.isChecked(box("notifyStarDigest")), true);
    assert.deepEqual([...errors, ...second.errors], []);
    await second.page.context().close();
  });
});
