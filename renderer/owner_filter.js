// The owner filter: when the portfolio belongs to two owners or more, a picker beside the range
// tabs narrows the metrics, the charts, the referrers and the repository table to one owner.
// The dashboard document carries each owner's figures (its `owners` member: metrics, and series
// whose values sit on the points of the document's own series), so choosing an owner asks the
// program for nothing. The choice is kept in the settings as `ownerFilter` ("" for all).
(function () {
  "use strict";

  function isObject(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value);
  }

  function list(value) {
    return Array.isArray(value) ? value : [];
  }

  // The part of a repository's full name before the first "/".
  function ownerOf(name) {
    var text = name == null ? "" : String(name);
    var slash = text.indexOf("/");
    return slash > 0 ? text.slice(0, slash) : "";
  }

  // The owners the document has figures for, ascending; none for a one-owner portfolio.
  function ownersOf(doc) {
    if (!isObject(doc) || !isObject(doc.owners)) return [];
    var names = Object.keys(doc.owners).filter(function (name) {
      return isObject(doc.owners[name]);
    });
    return names.length >= 2 ? names.sort() : [];
  }

  function valueAt(values, i) {
    var v = list(values)[i];
    return typeof v === "number" && Number.isFinite(v) ? v : 0;
  }

  // An owner's values on the document's points: the dates stay, the per-repository breakdown
  // of the whole portfolio does not belong to the owner's share and is left out.
  function onPoints(points, values) {
    return list(points).map(function (point, i) {
      return { date: isObject(point) ? point.date : null, value: valueAt(values, i) };
    });
  }

  // The document as one owner's: its metrics, series, referrers and repositories. Health, the
  // traffic archive and the facts about the data stay the whole portfolio's.
  function narrow(doc, owner) {
    var figures = doc.owners[owner];
    var series = isObject(doc.series) ? doc.series : {};
    var mine = isObject(figures.series) ? figures.series : {};
    var traffic = isObject(series.traffic) ? series.traffic : {};
    var myTraffic = isObject(mine.traffic) ? mine.traffic : {};
    var view = Object.assign({}, doc);
    view.metrics = Object.assign({}, doc.metrics, isObject(figures.metrics) ? figures.metrics : {});
    view.series = Object.assign({}, series, {
      starsDaily: onPoints(series.starsDaily, mine.starsDaily),
      starsCumulative: onPoints(series.starsCumulative, mine.starsCumulative),
      downloadsDaily: onPoints(series.downloadsDaily, mine.downloadsDaily),
      downloadsTotal: onPoints(series.downloadsTotal, mine.downloadsTotal),
      traffic: Object.assign({}, traffic, {
        daily: list(traffic.daily).map(function (day, i) {
          return {
            date: isObject(day) ? day.date : null,
            views: valueAt(myTraffic.views, i),
            uniqueViews: valueAt(myTraffic.uniqueViews, i),
            clones: valueAt(myTraffic.clones, i),
            uniqueClones: valueAt(myTraffic.uniqueClones, i),
          };
        }),
        referrers: list(myTraffic.referrers),
      }),
    });
    view.repos = list(doc.repos).filter(function (repo) {
      return isObject(repo) && ownerOf(repo.name) === owner;
    });
    return view;
  }

  // `options.save(partial)` stores settings; `options.onChange()` renders the figures again.
  function create(options) {
    var select = document.getElementById("owner-filter");
    var chosen = ""; // the owner picked, kept even while a document lacks it; "" for all
    var shownOwners = null; // the options' owners, joined, to rebuild them only on a change
    var last = { doc: null, owner: "", view: null };

    function setHidden(hide) {
      select.classList.toggle("hidden", hide);
      if (hide) select.setAttribute("hidden", "");
      else select.removeAttribute("hidden");
    }

    // The owner whose figures `doc` shows: the chosen one when the document has it.
    function ownerFor(doc) {
      return chosen !== "" && ownersOf(doc).indexOf(chosen) >= 0 ? chosen : "";
    }

    // Fills the picker from the document and shows it only for two owners or more.
    function render(doc) {
      var names = ownersOf(doc);
      var key = names.join("\n");
      if (key !== shownOwners) {
        shownOwners = key;
        select.textContent = "";
        var all = document.createElement("option");
        all.value = "";
        all.textContent = "All owners";
        select.appendChild(all);
        names.forEach(function (name) {
          var option = document.createElement("option");
          option.value = name;
          option.textContent = name;
          select.appendChild(option);
        });
      }
      select.value = ownerFor(doc);
      setHidden(names.length < 2);
    }

    // The document to draw: `doc` itself for all owners, otherwise the chosen owner's view
    // (made once per document and owner).
    function view(doc) {
      var owner = ownerFor(doc);
      if (owner === "") return doc;
      if (last.doc !== doc || last.owner !== owner) last = { doc: doc, owner: owner, view: narrow(doc, owner) };
      return last.view;
    }

    function restore(settings) {
      if (isObject(settings) && typeof settings.ownerFilter === "string") chosen = settings.ownerFilter;
    }

    select.addEventListener("change", function () {
      chosen = select.value;
      options.save({ ownerFilter: chosen });
      options.onChange();
    });

    return { render: render, view: view, restore: restore };
  }

  window.QuillonOwners = { create: create, ownerOf: ownerOf };
})();
