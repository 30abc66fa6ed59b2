// The players' page: a face of the zeptool game-folder commands. Everything it shows
// comes from the API; every failure shows the message the command would print.
"use strict";

const zep = { timings: {} };
window.zep = zep;

// The key of this session: taken from the address once (and the address, with the entry
// of the history, no longer shows it), then kept in this page and in this tab's storage,
// which the browser keeps per tab and origin (port included): a reload finds it, another
// tab or site does not. It goes to the server only in the X-Zep-Token header.
const TOKEN_KEY = "zep-token";
const params = new URLSearchParams(location.search);
let token = params.get("token") || sessionStorage.getItem(TOKEN_KEY) || "";
if (params.has("token")) history.replaceState(null, "", location.pathname);
if (token) sessionStorage.setItem(TOKEN_KEY, token);

const $ = (id) => document.getElementById(id);

function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (key === "class") node.className = value;
    else if (key === "text") node.textContent = value;
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value);
  }
  for (const child of children) if (child != null) node.append(child);
  return node;
}

function showMessage(text, ok = false) {
  const box = $("message");
  if (!box) return;  // the page says it has no key
  box.textContent = text;
  box.classList.toggle("ok", ok);
  box.classList.toggle("hidden", !text);
}

// Without the key (a new tab, or a server started anew) the page can do nothing: it says
// where the key is.
function showNoKey() {
  sessionStorage.removeItem(TOKEN_KEY);
  token = "";
  const main = document.querySelector("main");
  main.replaceChildren(el("section", { id: "no-key" },
    el("h2", { text: "Open the address zeptool printed" }),
    el("p", { text: "This page works only from the address that 'zeptool ui' printed when it " +
      "started (or opened itself with --open). Open that address; a page opened another way " +
      "cannot change your game folder." })));
}

function apiUrl(path, query = {}) {
  const url = new URL(path, location.origin);
  for (const [k, v] of Object.entries(query)) url.searchParams.set(k, v);
  return url;
}

// A call of the API; throws the library's message when it refuses.
async function api(path, { body, query } = {}) {
  const init = { headers: { "X-Zep-Token": token }, credentials: "omit" };
  if (body !== undefined) {
    init.method = "POST";
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const res = await fetch(apiUrl(path, query), init);
  if (res.status === 401) showNoKey();
  const answer = await res.json().catch(() => ({ error: `${res.status} ${res.statusText}` }));
  if (!res.ok) throw new Error(answer.error || `${res.status} ${res.statusText}`);
  return answer;
}

// ---------------------------------------------------------------------------
// Languages of the package texts

let language = localStorage.getItem("zep-language") || "";
const languagesSeen = new Set();

function noteLanguages(info) {
  for (const n of info.names || []) languagesSeen.add(String(n.language));
  for (const t of info.installText || []) languagesSeen.add(String(t.language));
  const select = $("language");
  const current = new Set([...select.options].map((o) => o.value));
  if (!current.has("")) select.append(el("option", { value: "", text: "as the package names itself" }));
  for (const lang of [...languagesSeen].sort()) {
    if (!current.has(lang)) select.append(el("option", { value: lang, text: `language ${lang}` }));
  }
  select.value = language;
}

function nameIn(info) {
  const match = (info.names || []).find((n) => String(n.language) === language);
  return match ? match.name : info.name;
}

// ---------------------------------------------------------------------------
// Installed packages

let record = { packages: [], files: [], icons: [] };

// An icon asked for with the key (an <img> address cannot carry the header): shown from
// the fetched bytes.
function iconImage(query, alt) {
  const img = el("img", { class: "icon", alt });
  fetch(apiUrl("/api/icon", query), { headers: { "X-Zep-Token": token }, credentials: "omit" })
    .then((res) => (res.ok ? res.blob() : null))
    .then((blob) => {
      if (!blob) return;
      const url = URL.createObjectURL(blob);
      img.addEventListener("load", () => URL.revokeObjectURL(url), { once: true });
      img.src = url;
    })
    .catch(() => {});
  return img;
}

function iconFor(name, known) {
  if (known) return iconImage({ name }, "");
  return el("span", { class: "icon", "aria-hidden": "true", text: (name[0] || "?").toUpperCase() });
}

function marksOf(file) {
  const marks = [];
  if (file.shared) marks.push(el("span", { class: "mark shared", text: "shared" }));
  if (file.coveredBy.length)
    marks.push(el("span", { class: "mark covered", text: `covered by ${file.coveredBy.join(", ")}` }));
  if (file.covers.length)
    marks.push(el("span", { class: "mark covers", text: `covers ${file.covers.join(", ")}` }));
  return marks;
}

function filesList(pkg, byPlace) {
  const list = el("ul", { class: "files" });
  for (const place of pkg.files) {
    const file = byPlace.get(place) || { covers: [], coveredBy: [] };
    list.append(el("li", {}, place, ...marksOf(file)));
  }
  return list;
}

// One row, cloned for each package: a long list is built quickly. The list handles the
// rows' events for all of them.
const rowPrototype = el("li", { class: "package" },
  el("span", { class: "icon", "aria-hidden": "true" }),
  el("div", {}, el("div", { class: "name" }), el("div", { class: "meta" })),
  el("div", { class: "controls" },
    el("label", { class: "switch" }, el("input", { type: "checkbox", role: "switch" }), el("span", { text: "Enabled" })),
    el("button", { type: "button", class: "danger", text: "Remove" })),
  el("details", {}, el("summary")));

let byPlace = new Map();
let byName = new Map();

function packageRow(pkg, icons) {
  const row = rowPrototype.cloneNode(true);
  row.dataset.name = pkg.name;
  const [icon, texts, controls, details] = row.children;
  if (icons.has(pkg.name)) icon.replaceWith(iconFor(pkg.name, true));
  else icon.textContent = (pkg.name[0] || "?").toUpperCase();
  texts.firstChild.textContent = pkg.name;
  texts.lastChild.textContent = `by ${pkg.author}, version ${pkg.version}${pkg.enabled ? "" : " (disabled)"}`;
  const toggle = controls.firstChild.firstChild;
  toggle.checked = pkg.enabled;
  toggle.setAttribute("aria-label", `${pkg.name} enabled`);
  controls.lastChild.setAttribute("aria-label", `Remove ${pkg.name}`);
  details.firstChild.textContent = `Files (${pkg.files.length})`;
  return row;
}

function wireList(list) {
  const nameOf = (node) => node.closest("li.package").dataset.name;
  list.addEventListener("change", (e) => {
    if (e.target.matches("input[role=switch]")) setEnabled(nameOf(e.target), e.target.checked, e.target);
  });
  list.addEventListener("click", (e) => {
    const button = e.target.closest("button.danger");
    if (button) removePackage(nameOf(button));
  });
  // The files are drawn when first opened ("toggle" does not bubble: caught on its way down).
  list.addEventListener("toggle", (e) => {
    const details = e.target;
    if (details.tagName === "DETAILS" && details.open && details.children.length === 1)
      details.append(filesList(byName.get(nameOf(details)), byPlace));
  }, true);
}

let listDrawing = 0;  // the latest drawing of the list; an older one stops adding rows

async function loadInstalled() {
  const drawing = ++listDrawing;
  const list = $("installed");
  if (!list) return;
  list.setAttribute("aria-busy", "true");
  const started = performance.now();
  let answer;
  try {
    answer = await api("/api/installed");
  } catch (e) {
    showMessage(e.message);
    return;
  }
  if (drawing !== listDrawing) return;
  record = answer;
  // A read leaves an interrupted change as it is; the next change undoes it first.
  if (answer.interrupted) showMessage(answer.interrupted);
  zep.timings.installedFetchMs = performance.now() - started;
  byPlace = new Map(record.files.map((f) => [f.path, f]));
  byName = new Map(record.packages.map((p) => [p.name, p]));
  const icons = new Set(record.icons || []);
  const packages = record.packages;
  // The first screenful is built and painted at once; the rest follows in the next task,
  // so a long list shows without waiting for its last row.
  const first = Math.min(packages.length, 40);
  const rows = document.createDocumentFragment();
  for (let i = 0; i < first; ++i) rows.append(packageRow(packages[i], icons));
  zep.timings.rowsBuiltMs = performance.now() - started;
  if (!packages.length) rows.append(el("li", { class: "meta", text: "No package is installed." }));
  list.replaceChildren(rows);
  $("count").textContent = `(${packages.length})`;
  // Shown: after the browser has laid the list out and painted the next frame.
  requestAnimationFrame(() => setTimeout(() => {
    zep.timings.listShownMs = performance.now();
    if (drawing !== listDrawing) return;
    const rest = document.createDocumentFragment();
    for (let i = first; i < packages.length; ++i) rest.append(packageRow(packages[i], icons));
    list.append(rest);
    list.setAttribute("aria-busy", "false");
    zep.timings.allRowsMs = performance.now();
  }));
}

async function act(path, body, done) {
  showMessage("");
  try {
    const answer = await api(path, { body });
    showMessage(answer.line || done, true);
  } catch (e) {
    showMessage(e.message);
  }
  await loadInstalled();
}

function setEnabled(name, enabled, control) {
  control.disabled = true;
  return act(enabled ? "/api/enable" : "/api/disable", { name });
}

function removePackage(name) {
  return act("/api/uninstall", { name });
}

// ---------------------------------------------------------------------------
// Installing: upload, preview, install

let pending = null;  // the upload the preview shows

function upload(file) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("POST", apiUrl("/api/package", { name: file.name }));
    xhr.withCredentials = false;
    xhr.setRequestHeader("X-Zep-Token", token);
    xhr.setRequestHeader("Content-Type", "application/octet-stream");
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable) $("progress-bar").value = (100 * e.loaded) / e.total;
    };
    xhr.onload = () => {
      if (xhr.status === 401) showNoKey();
      let answer;
      try { answer = JSON.parse(xhr.responseText); } catch { answer = { error: xhr.statusText }; }
      if (xhr.status === 200) resolve(answer);
      else reject(new Error(answer.error || `${xhr.status} ${xhr.statusText}`));
    };
    xhr.onerror = () => reject(new Error("the upload failed"));
    xhr.send(file);
  });
}

function showProgress(label, value) {
  $("upload-progress").classList.toggle("hidden", label === null);
  if (label !== null) $("progress-label").textContent = label;
  if (value === null) $("progress-bar").removeAttribute("value");
  else $("progress-bar").value = value;
}

async function choose(file) {
  if (!file) return;
  showMessage("");
  $("preview").classList.add("hidden");
  showProgress(`Reading ${file.name}`, 0);
  try {
    pending = await upload(file);
    renderPreview(pending);
  } catch (e) {
    showMessage(e.message);
  } finally {
    showProgress(null, 0);
  }
}

function textsOf(info) {
  const parts = [];
  if (info.description) parts.push(el("p", { text: info.description }));
  const note = (info.installText || []).find((t) => String(t.language) === language) ||
    (info.installText || [])[0];
  if (note && note.before) parts.push(el("p", { class: "meta", text: `Before installing: ${note.before}` }));
  if (note && note.after) parts.push(el("p", { class: "meta", text: `After installing: ${note.after}` }));
  return parts;
}

function renderPreview(preview) {
  const info = preview.info;
  noteLanguages(info);
  const files = el("ul", { class: "files" });
  for (const f of preview.files) {
    const marks = [];
    if (f.wouldCover.length) marks.push(el("span", { class: "mark covers", text: `would cover ${f.wouldCover.join(", ")}` }));
    if (f.installedIsNewer) marks.push(el("span", { class: "mark newer", text: "the installed copy is newer and is kept" }));
    if (f.refused) marks.push(el("span", { class: "mark newer", text: "refused: outside the game folder" }));
    files.append(el("li", {}, f.place, ...marks));
  }
  const readmes = preview.readmes.map((r) => el("section", {},
    el("h3", { text: r.place }), el("div", { class: "readme", tabindex: "0", text: r.text + (r.cut ? "\n…" : "") })));
  const box = $("preview");
  box.replaceChildren(
    el("header", {},
      info.icon ? iconImage({ upload: preview.upload }, `Icon of ${info.name}`)
        : iconFor(info.name, false),
      el("div", {},
        el("h3", { id: "preview-name", class: "name", text: nameIn(info) }),
        el("div", { class: "meta", text: `by ${info.author}, version ${info.version}` }))),
    ...textsOf(info),
    el("h3", { text: `Files (${preview.files.length})` }), files,
    ...readmes,
    el("div", { class: "buttons" },
      el("button", { type: "button", onclick: cancelPreview, text: "Cancel" }),
      el("label", { class: "switch" }, el("input", { type: "checkbox", id: "install-disabled" }), el("span", { text: "Install disabled" })),
      el("button", { type: "button", class: "primary", id: "install", onclick: installPending, text: `Install ${info.name}` })));
  box.classList.remove("hidden");
  box.focus();
  zep.timings.previewShownMs = performance.now();
}

function cancelPreview() {
  pending = null;
  $("preview").classList.add("hidden");
  $("file").value = "";
  $("file").focus();
}

async function installPending() {
  if (!pending) return;
  const disabled = $("install-disabled").checked;
  $("install").disabled = true;
  showProgress("Installing", null);
  // The server counts the files it has worked on while the install runs.
  const poll = setInterval(async () => {
    try {
      const p = await api("/api/progress");
      if (p.running && p.total) showProgress(`Installing: ${p.done} of ${p.total} files`, (100 * p.done) / p.total);
    } catch { /* the install's own answer tells */ }
  }, 250);
  try {
    const answer = await api("/api/install", { body: { upload: pending.upload, name: pending.info.file, disabled } });
    showMessage(answer.line, true);
    cancelPreview();
  } catch (e) {
    showMessage(e.message);
    $("install").disabled = false;
  } finally {
    clearInterval(poll);
    showProgress(null, 0);
  }
  await loadInstalled();
}

// ---------------------------------------------------------------------------
// Restore

async function askRestore() {
  showMessage("");
  let dry;
  try {
    dry = await api("/api/restore", { body: { dryRun: true } });
  } catch (e) {
    showMessage(e.message);
    return;
  }
  const list = $("confirm-list");
  list.replaceChildren(...dry.changes.map((c) => el("li", { text: c.line })));
  if (!dry.changes.length) list.append(el("li", { text: "Nothing: no package is installed." }));
  const dialog = $("confirm");
  dialog.returnValue = "";
  dialog.showModal();
  $("confirm-ok").focus();
}

$("confirm").addEventListener("close", () => {
  if ($("confirm").returnValue === "ok") act("/api/restore", {}, "restored");
});

// ---------------------------------------------------------------------------

function wire() {
  $("file").addEventListener("change", (e) => choose(e.target.files[0]));
  const drop = $("drop");
  drop.addEventListener("dragover", (e) => { e.preventDefault(); drop.classList.add("over"); });
  drop.addEventListener("dragleave", () => drop.classList.remove("over"));
  drop.addEventListener("drop", (e) => {
    e.preventDefault();
    drop.classList.remove("over");
    choose(e.dataTransfer.files[0]);
  });
  $("restore").addEventListener("click", askRestore);
  wireList($("installed"));
  $("language").addEventListener("change", (e) => {
    language = e.target.value;
    localStorage.setItem("zep-language", language);
    if (pending) renderPreview(pending);
  });
  noteLanguages({});
}

wire();
if (token) loadInstalled();
else showNoKey();
