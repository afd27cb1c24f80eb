// Data directories for the page tests, written in the store's own file layout so that the
// real program reads them: snapshots/{day}.json, star-history/{stem}.json,
// traffic/{stem}--{day}.json and health-latest.json.
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const DAY_MS = 86400000;

export function dayText(ms) {
  return new Date(ms).toISOString().slice(0, 10);
}

function stem(repo) {
  return repo.replace(/[/\\]/g, "--");
}

function writeJson(path, value) {
  writeFileSync(path, JSON.stringify(value, null, 2));
}

export function emptyDataDir() {
  return mkdtempSync(join(tmpdir(), "quillon-page-"));
}

// A small portfolio with `days` daily snapshots up to today, star histories, traffic for the
// last 14 days and a health file. `health` replaces the default health rows when given.
export function portfolioDataDir({ days = 45, repos, health, starHistory = true, traffic = true } = {}) {
  const dir = emptyDataDir();
  for (const sub of ["snapshots", "star-history", "traffic"]) mkdirSync(join(dir, sub));
  const now = Date.now();
  const list = repos || [
    { name: "octo/alpha", stars: 420, downloads: 9000, npm: 1200, pypi: null, perDay: 3 },
    { name: "octo/beta", stars: 150, downloads: 2500, npm: null, pypi: 800, perDay: 1 },
    { name: "octo/gamma-tools", stars: 60, downloads: 300, npm: null, pypi: null, perDay: 0 },
  ];

  for (let back = days - 1; back >= 0; back--) {
    const ts = now - back * DAY_MS;
    const rows = list.map((r) => ({
      name: r.name,
      stars: Math.max(0, r.stars - back * r.perDay),
      downloads: Math.max(0, r.downloads - back * 40),
      npmDownloads: r.npm,
      pypiDownloads: r.pypi,
      crateDownloads: null,
    }));
    writeJson(join(dir, "snapshots", `${dayText(ts)}.json`), {
      timestamp: ts,
      date: dayText(ts),
      repos: rows,
      totals: {
        stars: rows.reduce((s, r) => s + r.stars, 0),
        downloads: rows.reduce((s, r) => s + r.downloads, 0),
      },
    });
  }

  if (starHistory) {
    for (const r of list) {
      const daily = {};
      for (let back = days - 1; back >= 0; back--) {
        const gained = (back * 7 + r.name.length) % 4 === 0 ? 0 : r.perDay + (back % 3);
        if (gained > 0) daily[dayText(now - back * DAY_MS)] = gained;
      }
      writeJson(join(dir, "star-history", `${stem(r.name)}.json`), {
        repo: r.name,
        fetchedAt: now,
        daily,
        totalStars: r.stars,
      });
    }
  }

  if (traffic) {
    for (const r of list) {
      for (let back = 13; back >= 0; back--) {
        const date = dayText(now - back * DAY_MS);
        const newest = back === 0;
        writeJson(join(dir, "traffic", `${stem(r.name)}--${date}.json`), {
          repo: r.name,
          date,
          timestamp: now,
          views: 20 + ((back * 13) % 37),
          uniqueViews: 5 + (back % 7),
          clones: 2 + (back % 5),
          uniqueClones: 1 + (back % 3),
          referrers: newest
            ? [
                { referrer: "news.example.com", count: 40, uniques: 12 },
                { referrer: "", count: 7, uniques: 3 },
              ]
            : [],
          paths: [],
        });
      }
    }
  }

  writeJson(join(dir, "health-latest.json"), {
    fetchedAt: now - 3600000,
    repos: [],
    issues: [],
    builds: [],
    releases: [],
    ...(health || defaultHealth()),
  });
  return dir;
}

export function defaultHealth() {
  return {
    issues: [
      {
        repo: "octo/alpha",
        kind: "ci_failed",
        severity: "error",
        message: "Latest workflow run failed",
        runUrl: "https://github.com/octo/alpha/actions/runs/1",
        releaseUrl: null,
      },
    ],
    builds: [
      {
        repo: "octo/alpha",
        name: "CI",
        status: "completed",
        conclusion: "failure",
        branch: "main",
        createdAt: "2026-01-02T03:04:05Z",
        url: "https://github.com/octo/alpha/actions/runs/1",
      },
    ],
    releases: [
      {
        repo: "octo/beta",
        tag: "v1.2.0",
        draft: false,
        prerelease: false,
        assetCount: 2,
        downloads: 2500,
        publishedAt: "2026-01-01T00:00:00Z",
        url: "https://github.com/octo/beta/releases/tag/v1.2.0",
      },
    ],
  };
}

// Traffic files as a series of fetches leaves them: a fetch `back` days ago writes the 14 days
// of GitHub's window that end on its day, and each day keeps the figures of the last fetch that
// had it. Days that no fetch covered have no file.
export function writeTrafficFetches(dir, repo, fetchesBack, now = Date.now()) {
  mkdirSync(join(dir, "traffic"), { recursive: true });
  const writtenBy = new Map(); // day back -> back of the last fetch that wrote it
  for (const fetchBack of [...fetchesBack].sort((a, b) => b - a)) {
    for (let back = fetchBack + 13; back >= fetchBack; back--) writtenBy.set(back, fetchBack);
  }
  for (const [back, fetchBack] of writtenBy) {
    const date = dayText(now - back * DAY_MS);
    writeJson(join(dir, "traffic", `${stem(repo)}--${date}.json`), {
      repo,
      date,
      timestamp: now - fetchBack * DAY_MS,
      views: 10 + (back % 7),
      uniqueViews: 3,
      clones: 1 + (back % 3),
      uniqueClones: 1,
      referrers: [],
      paths: [],
    });
  }
}
