// The demo companion page: asks the program for the game's log folder,
// watches the folder the demo's simulated game writes into, and shows the
// sessions and lines as the program sends them.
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
  try {
    await kestrone.listen("swtor-new-session", ({ payload }) => {
      sessionCount += 1;
      byId("session-count").textContent = sessionCount;
      addSession(payload, "new session at");
    });
    await kestrone.listen("swtor-log-lines", ({ payload }) => addLines(payload));
    const newest = await kestrone.invoke("start_swtor_folder_watcher", { folder });
    addSession(newest, "watching since");
    bridge.textContent = "connected to Kestrone Companion";
    bridge.classList.add("ok");
  } catch (reason) {
    bridge.textContent = "bridge refused";
    bridge.classList.add("bad");
    showError(String(reason));
  }
}

start();
