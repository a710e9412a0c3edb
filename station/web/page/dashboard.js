// vtl-station's live page: renders the state the station sends as
// Server-Sent Events ("state" events on /events, the current state first).
// Everything is set with textContent: no text from a device or a file is
// ever read as markup.
"use strict";

const tileFields = [
  ["step", "step"], ["rate", "rate"], ["unit", "unit"], ["serial", "serial"],
  ["result", "last unit"], ["counts", "good / failed"], ["retries", "retries"],
  ["error", "error"],
];

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function bytesPerSecond(rate) {
  if (!rate) return "–";
  const units = ["B/s", "KiB/s", "MiB/s"];
  let i = 0;
  while (rate >= 1024 && i < units.length - 1) { rate /= 1024; i++; }
  return rate.toFixed(i ? 1 : 0) + " " + units[i];
}

function makeTile(channel) {
  const tile = el("article", "tile");
  tile.dataset.channel = channel.name;
  const head = el("div", "head");
  head.append(el("span", "name", channel.name), el("span", "state"));
  // The port only when the name does not already say it.
  tile.append(head, el("div", "port", channel.port === channel.name ? "" : channel.port));
  const bar = el("div", "bar");
  bar.append(el("div"));
  bar.setAttribute("role", "progressbar");
  bar.setAttribute("aria-valuemin", "0");
  bar.setAttribute("aria-valuemax", "100");
  tile.append(bar);
  const dl = el("dl");
  for (const [key, label] of tileFields) {
    const dd = el("dd");
    dd.dataset.field = key;
    dl.append(el("dt", "", label), dd);
  }
  tile.append(dl);
  // A blocked bay flashes nothing until a person resumes it.
  const resume = el("button", "resume", "Resume");
  resume.type = "button";
  resume.addEventListener("click", () => resumeChannel(channel.name, tile));
  tile.append(resume, el("div", "note"));
  return tile;
}

// Changing the run needs the station's token as a bearer token (the same
// rule as POST /api/stop); it is asked for once and kept for this tab.
async function resumeChannel(name, tile) {
  let token = sessionStorage.getItem("vtl-station-token");
  if (!token) {
    token = window.prompt("The station's token (its --http-token file) to resume " + name + ":");
    if (!token) return;
  }
  const note = tile.querySelector(".note");
  try {
    const res = await fetch("/api/channels/" + encodeURIComponent(name) + "/resume", {
      method: "POST", headers: { "Authorization": "Bearer " + token },
    });
    if (res.ok) {
      sessionStorage.setItem("vtl-station-token", token);
      note.textContent = "";
    } else {
      if (res.status === 401 || res.status === 403) sessionStorage.removeItem("vtl-station-token");
      const body = await res.json().catch(() => ({}));
      note.textContent = "not resumed: " + (body.error || res.status);
    }
  } catch (e) {
    note.textContent = "not resumed: " + e;
  }
}

// How the tile looks: a unit that ended shows how it ended.
function lookOf(c) {
  if ((c.state === "remove" || c.state === "done") && c.last_result) {
    return c.last_result === "ok" ? "good" : c.last_result;
  }
  return c.state;
}

function renderTile(tile, c) {
  tile.dataset.state = c.state;
  tile.dataset.look = lookOf(c);
  tile.querySelector(".state").textContent = c.state_text;
  const percent = Math.max(0, Math.min(100, c.percent || 0));
  const shown = tile.dataset.look === "good" ? 100 : percent;
  tile.querySelector(".bar > div").style.width = shown + "%";
  tile.querySelector(".bar").setAttribute("aria-valuenow", String(Math.round(shown)));
  const f = (key) => tile.querySelector('dd[data-field="' + key + '"]');
  f("step").textContent = c.state === "flashing"
    ? (c.step || "…") + " " + percent.toFixed(0) + " %" + (c.attempt > 1 ? " (attempt " + c.attempt + ")" : "")
    : "–";  // a unit that ended says where in "last unit"
  f("rate").textContent = c.state === "flashing" ? bytesPerSecond(c.rate) : "–";
  f("unit").textContent = c.unit_id || "–";
  f("serial").textContent = c.serial === null || c.serial === undefined ? "–" : String(c.serial);
  f("result").textContent = c.last_result
    ? c.last_result + (c.last_failed_step ? " at " + c.last_failed_step : "")
    : "–";
  f("counts").textContent = c.ok + " / " + c.failed;
  f("retries").textContent = String(c.retries);
  const error = f("error");
  error.textContent = c.last_error || "–";
  error.classList.toggle("error", !!c.last_error);
}

function renderRecords(state) {
  const body = document.querySelector("#records tbody");
  const rows = [];
  for (const r of state.records.slice().reverse()) {
    const tr = el("tr");
    tr.dataset.result = r.result;
    const cells = [
      [r.end, ""], [r.channel, "channel"], [r.unit_id || "–", "unit"],
      [r.serial === null || r.serial === undefined ? "–" : String(r.serial), ""],
      [r.result, "result"], [String(r.attempt), ""], [r.failed_step || "", "step"],
      [r.seconds.toFixed(1), ""], [bytesPerSecond(r.rate), ""],
      [r.message || (r.boot_line ? "boot: " + r.boot_line : ""), "message"],
    ];
    for (const [text, cls] of cells) tr.append(el("td", cls, text));
    rows.push(tr);
  }
  body.replaceChildren(...rows);
  document.getElementById("record-count").textContent =
    "(newest " + state.records.length + " of " + state.record_count + ")";
}

function render(state) {
  document.getElementById("host").textContent = state.host;
  const t = state.totals;
  document.getElementById("total-good").textContent = String(t.ok);
  document.getElementById("total-failed").textContent = String(t.failed);
  document.getElementById("total-yield").textContent =
    t.yield_percent === null ? "–" : t.yield_percent.toFixed(1) + " %";
  document.getElementById("total-rate").textContent = t.units_per_hour.toFixed(0);
  document.getElementById("total-retries").textContent = String(t.retries);
  document.getElementById("run-state").textContent =
    state.finished ? "ended" : state.stop !== "none" ? "stopping" : "running";
  document.getElementById("image-path").textContent = state.image;
  document.getElementById("image-sha256").textContent = state.image_sha256;

  const box = document.getElementById("channels");
  const tiles = new Map();
  for (const tile of box.children) tiles.set(tile.dataset.channel, tile);
  const order = [];
  for (const c of state.channels) {
    let tile = tiles.get(c.name);
    if (!tile) tile = makeTile(c);
    renderTile(tile, c);
    order.push(tile);
  }
  box.replaceChildren(...order);
  renderRecords(state);
  document.body.dataset.finished = state.finished ? "true" : "false";
}

function setLink(kind, text) {
  const link = document.getElementById("link");
  link.dataset.link = kind;
  link.textContent = text;
}

function connect() {
  const events = new EventSource("/events");
  events.addEventListener("state", (e) => {
    const state = JSON.parse(e.data);
    render(state);
    if (state.finished) {
      // The run is over and the station says no more: stay on this state.
      events.close();
      setLink("ended", "run ended " + new Date().toLocaleTimeString());
    } else {
      setLink("live", "live");
    }
  });
  events.addEventListener("error", () => {
    if (events.readyState === EventSource.CLOSED) {
      setLink("lost", "station not reachable; reload to retry");
    } else {
      setLink("lost", "connection lost, retrying…");
    }
  });
}

document.addEventListener("DOMContentLoaded", connect);

// The unit history search: a serial number is all digits, anything else a
// unit id (hex).
async function searchHistory(query) {
  const status = document.getElementById("history-status");
  const body = document.querySelector("#history tbody");
  const text = query.trim();
  if (!text) return;
  const param = /^[0-9]+$/.test(text) ? "serial" : "unit";
  status.textContent = "searching…";
  let answer;
  try {
    const res = await fetch("/api/history?" + param + "=" + encodeURIComponent(text));
    answer = await res.json();
    if (!res.ok) {
      status.textContent = answer.error || ("error " + res.status);
      body.replaceChildren();
      return;
    }
  } catch (e) {
    status.textContent = "the station does not answer";
    return;
  }
  const rows = [];
  for (const r of answer.attempts) {
    const tr = el("tr");
    tr.dataset.result = r.result;
    const cells = [
      [r.start, ""], [r.station, ""], [r.bay, "channel"], [r.operator || "–", ""],
      [r.unit_id || "–", "unit"],
      [r.serial === null || r.serial === undefined ? "–" : String(r.serial), ""],
      [r.result, "result"], [r.failed_step || "", "step"],
      [typeof r.seconds === "number" ? r.seconds.toFixed(1) : "", ""],
      [(r.image_sha256 || "").slice(0, 12), "digest"],
    ];
    for (const [value, cls] of cells) tr.append(el("td", cls, value));
    rows.push(tr);
  }
  body.replaceChildren(...rows);
  status.textContent = "unit " + answer.unit_id +
    (answer.serial === null ? "" : ", serial " + answer.serial) + ": " +
    answer.attempts.length + " attempt" + (answer.attempts.length === 1 ? "" : "s");
}

document.addEventListener("DOMContentLoaded", () => {
  document.getElementById("history-form").addEventListener("submit", (e) => {
    e.preventDefault();
    searchHistory(document.getElementById("history-query").value);
  });
});
