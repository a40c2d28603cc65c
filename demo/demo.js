// The demo companion page: asks the program for the game's log folder,
// watches the folder the demo's simulated game writes into, and shows the
// sessions and lines as the program sends them. It keeps the position of the
// last event it showed, so that a reload or the next run of the program
// carries on where it stopped.
"use strict";

const shownLines = 300;
const byId = (id) => document.getElementById(id);
let lineCount = 0;
let sessionCount = 0;
const arrivals = []; // [time, lines] of the last few seconds, for the rate
let pending = [];

function showError(text) {
  const error = byId("error");
  error.hidden = false;
  error.textContent = text;
}

function showStatus(text) {
  byId("watch-status").textContent = text;
}

// Where the page stopped in a folder, and the totals it had shown by then:
// one JSON value under one key, so that the two never disagree. A position
// kept but older than what was shown (a write the engine had not saved when
// the program ended) comes with its own older count, and the lines after it
// are counted again as they arrive again.
const storageKey = (folder) => "kestrone-demo-position:" + folder;

function keptPlace(folder) {
  let kept = null;
  try {
    kept = JSON.parse(localStorage.getItem(storageKey(folder)));
  } catch {
    // Not ours, or damaged: start afresh.
  }
  const count = (n) => Number.isSafeInteger(n) && n >= 0;
  if (kept && typeof kept.position === "string" && count(kept.lines) && count(kept.sessions)) return kept;
  return null;
}

function keepPlace(folder, position) {
  // Events that a page emits itself carry no position.
  if (typeof position !== "string") return;
  try {
    localStorage.setItem(storageKey(folder),
                         JSON.stringify({ position, lines: lineCount, sessions: sessionCount }));
  } catch (reason) {
    showError("Cannot keep the position, a restart will not carry on: " + reason);
  }
}

function forgetPlace(folder) {
  localStorage.removeItem(storageKey(folder));
}

// "[@Shà'døw#690124308215230|(x,y,z,f)|(hp/max)]" -> "Shà'døw"
function who(field) {
  if (field === "=") return "(self)";
  const name = field.split("|")[0].replace(/\{\d+\}/g, "").replace(/:\d+$/, "").replace(/#\d+$/, "");
  return name.replace(/^@/, "").trim();
}

const layout = /^\[(\d\d:\d\d:\d\d\.\d{3})\] \[([^\]]*)\] \[([^\]]*)\] \[([^\]]*)\] \[([^\]]*)\](?: \((.*?)\))?(?: <(.*)>)?$/;

function row(line) {
  const tr = document.createElement("tr");
  const cells = [];
  const parts = layout.exec(line);
  if (parts) {
    const [, time, source, target, ability, effect, value] = parts;
    const what = effect.includes(":") ? effect.split(":").pop() : effect;
    const effectName = what.replace(/\{\d+\}/g, "").trim();
    cells.push(["time", time], ["", who(source)], ["", who(target)],
               ["", ability.replace(/\{\d+\}/g, "").trim()], ["", effectName],
               ["value", (value || "").replace(/\{\d+\}/g, "").replace(/\s+/g, " ").trim()]);
    if (effectName === "Damage") tr.className = "damage";
    if (effectName === "Heal") tr.className = "heal";
  } else {
    tr.className = "raw";
    const td = document.createElement("td");
    td.colSpan = 6;
    td.textContent = line;
    tr.append(td);
  }
  for (const [kind, text] of cells) {
    const td = document.createElement("td");
    if (kind) td.className = kind;
    td.textContent = text;
    td.title = text;
    tr.append(td);
  }
  tr.title = line;
  return tr;
}

// Lines can come by the hundred a second: draw them once a frame.
function drawPending() {
  const body = byId("lines");
  const fresh = pending.slice(-shownLines).reverse().map(row);
  pending = [];
  for (const tr of fresh) tr.classList.add("fresh");
  body.prepend(...fresh);
  while (body.rows.length > shownLines) body.deleteRow(-1);
  byId("line-count").textContent = lineCount.toLocaleString("en");
}

function addLines(lines) {
  lineCount += lines.length;
  arrivals.push([performance.now(), lines.length]);
  if (pending.length === 0) requestAnimationFrame(drawPending);
  pending.push(...lines);
}

function addSession(fileName, note) {
  const item = document.createElement("li");
  item.textContent = fileName || "(no log in the folder yet)";
  const when = document.createElement("small");
  when.textContent = note + " " + new Date().toLocaleTimeString("en-GB");
  item.append(when);
  byId("sessions").prepend(item);
  byId("current-log").textContent = fileName || "none yet";
}

setInterval(() => {
  const now = performance.now();
  while (arrivals.length && arrivals[0][0] < now - 5000) arrivals.shift();
  const recent = arrivals.reduce((sum, [, n]) => sum + n, 0);
  byId("line-rate").textContent = Math.round(recent / 5);
}, 1000);

async function demoConfig() {
  try {
    const answer = await fetch("/demo-config.json", { cache: "no-store" });
    return answer.ok ? await answer.json() : {};
  } catch {
    return {};
  }
}

async function start() {
  const bridge = byId("bridge");
  const kestrone = window.kestrone;
  if (!kestrone) {
    bridge.textContent = "not inside Kestrone Companion";
    bridge.classList.add("bad");
    showError("This page needs the Kestrone Companion program: window.kestrone is missing.");
    return;
  }
  const config = await demoConfig();
  let gameFolder = null;
  try {
    gameFolder = await kestrone.invoke("get_swtor_log_folder");
  } catch (reason) {
    showError("get_swtor_log_folder: " + reason);
  }
  byId("game-folder").textContent = gameFolder ?? "not found on this machine";

  // The demo's simulated game writes elsewhere; a real page would watch the
  // game's folder, or one that the player picks.
  const folder = config.logFolder || gameFolder;
  byId("watched-folder").textContent = folder ?? "nothing to watch";
  if (!folder) {
    bridge.textContent = "connected, but no folder to watch";
    return;
  }
  const kept = keptPlace(folder);
  if (kept) {
    lineCount = kept.lines;
    sessionCount = kept.sessions;
    byId("line-count").textContent = lineCount.toLocaleString("en");
    byId("session-count").textContent = sessionCount;
  }
  const startWatch = (from) =>
    kestrone.invoke("start_swtor_folder_watcher", from === undefined ? { folder } : { folder, from });
  try {
    // Each listener keeps the event's position last, once the page has
    // counted its lines, in the same turn: a position kept is never ahead
    // of what the page has shown.
    await kestrone.listen("swtor-new-session", ({ payload, position }) => {
      sessionCount += 1;
      byId("session-count").textContent = sessionCount;
      addSession(payload, "new session at");
      keepPlace(folder, position);
    });
    await kestrone.listen("swtor-log-lines", ({ payload, position, log }) => {
      addLines(payload);
      if (typeof log === "string") byId("current-log").textContent = log;
      keepPlace(folder, position);
    });
    let newest;
    let carriedOn = false;
    try {
      newest = await startWatch(kept?.position);
      carriedOn = Boolean(kept);
      showStatus(carriedOn ? "carried on where the page stopped last time" : "following the newest log");
    } catch (reason) {
      // A kept position that no longer fits (its log gone or rewritten):
      // say why, and go on from the end; the totals carry on.
      if (!String(reason).startsWith("Position: ")) throw reason;
      forgetPlace(folder);
      newest = await startWatch("end");
      showStatus(reason + "; from the end of the newest log instead");
    }
    addSession(newest, carriedOn ? "carried on at" : "watching since");
    bridge.textContent = "connected to Kestrone Companion";
    bridge.classList.add("ok");
  } catch (reason) {
    bridge.textContent = "bridge refused";
    bridge.classList.add("bad");
    showError(String(reason));
    return;
  }

  const fromStart = byId("from-start");
  fromStart.disabled = false;
  fromStart.addEventListener("click", async () => {
    fromStart.disabled = true;
    try {
      // Stopped first: once the stop has resolved no line of the old watch
      // arrives, so none is counted after the reset. The kept place stays
      // as it was until the first event of the new watch replaces it.
      await kestrone.invoke("stop_swtor_log_watcher");
      lineCount = 0;
      pending = [];
      arrivals.length = 0;
      byId("lines").replaceChildren();
      byId("line-count").textContent = "0";
      const newest = await startWatch("start");
      addSession(newest, "from the start, at");
      showStatus("from the start of the newest log");
    } catch (reason) {
      showError(String(reason));
    } finally {
      fromStart.disabled = false;
    }
  });
}

start();
