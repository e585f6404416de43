// Served from the static tree. Reports how each resource of the page arrived
// and asks the backend for a greeting. The results are written into the page
// (and into data- attributes of <body>) so a headless browser can check them.
"use strict";

// Where an answer came from, by the headers the front server adds: local
// answers carry Cache-Key, forwarded ones Trace-Id.
function sourceOf(headers) {
  if (headers.get("trace-id")) return "backend";
  if (headers.get("cache-key")) return "local";
  return "unknown";
}

function addRow(name, status, protocol, source) {
  const row = document.createElement("tr");
  for (const text of [name, status, protocol, source]) {
    const cell = document.createElement("td");
    cell.textContent = text;
    row.appendChild(cell);
  }
  document.querySelector("#sources tbody").appendChild(row);
}

async function probe(path) {
  // no-store: ask the server each time instead of the browser's own cache.
  const response = await fetch(path, { cache: "no-store" });
  await response.arrayBuffer();
  const entry = performance.getEntriesByName(new URL(path, location.href).href).pop();
  const protocol = entry ? entry.nextHopProtocol : "";
  addRow(path, response.status, protocol, sourceOf(response.headers));
  return { status: response.status, protocol, source: sourceOf(response.headers),
           cacheKey: response.headers.get("cache-key") || "",
           traceId: response.headers.get("trace-id") || "" };
}

async function main() {
  const body = document.body;
  body.dataset.pageProtocol = performance.getEntries()[0].nextHopProtocol;
  const color = getComputedStyle(document.getElementById("title")).color;
  body.dataset.titleColor = color;

  const results = {};
  for (const path of ["/", "/static/site.css", "/static/backend-only.css"]) {
    results[path] = await probe(path);
  }
  body.dataset.probes = JSON.stringify(results);

  const hello = document.getElementById("hello");
  try {
    const response = await fetch("/api/hello", { cache: "no-store" });
    const greeting = await response.json();
    hello.textContent = `${greeting.message}, who sees you as ${greeting.client}.`;
    body.dataset.hello = JSON.stringify({
      status: response.status, message: greeting.message, client: greeting.client,
      traceId: response.headers.get("trace-id") || "" });
  } catch (error) {
    hello.textContent = `The backend did not answer: ${error}`;
    body.dataset.hello = JSON.stringify({ error: String(error) });
  }
  body.dataset.done = "yes";
}

main();
