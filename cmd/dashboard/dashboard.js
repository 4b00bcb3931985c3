// The node's dashboard. Everything that comes from a block or a peer (miner
// addresses, transaction data, host names) reaches the page as text: it is
// set through textContent and never parsed as HTML.
"use strict";

const OPERATOR_PORT = 56785;
const REFRESH_MS = 2000;
const PEER_TIMEOUT_MS = 1500;
const RECENT_ROWS = 10;

const byId = (id) => document.getElementById(id);

// A new element holding `text` as text.
function element(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined && text !== null) node.textContent = String(text);
  if (className) node.className = className;
  return node;
}

function row(cells) {
  const tr = document.createElement("tr");
  for (const cell of cells) tr.append(cell instanceof Node ? cell : element("td", cell));
  return tr;
}

function seconds(value) {
  if (typeof value !== "number" || !isFinite(value)) return "–";
  return value < 100 ? value.toFixed(1) + " s" : Math.round(value) + " s";
}

function clockTime(timestamp) {
  if (typeof timestamp !== "number" || !isFinite(timestamp)) return "–";
  return new Date(timestamp * 1000).toLocaleTimeString();
}

async function fetchJson(url, timeoutMs) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), timeoutMs);
  try {
    const answer = await fetch(url, { signal: abort.signal, cache: "no-store" });
    if (!answer.ok) {
      const error = new Error(answer.status + " " + (await answer.text()).trim());
      error.status = answer.status;
      throw error;
    }
    return await answer.json();
  } finally {
    clearTimeout(timer);
  }
}

// The URL of a peer's status, or null for a host that is not a plain host
// name or address (a peer names itself; nothing it sends may steer a request
// elsewhere).
function peerStatusUrl(host) {
  if (typeof host !== "string") return null;
  if (/^[A-Za-z0-9](?:[A-Za-z0-9.-]{0,252})$/.test(host)) {
    return "http://" + host + ":" + OPERATOR_PORT + "/api/status";
  }
  if (/^[0-9A-Fa-f:.]{2,45}$/.test(host) && host.includes(":")) {
    return "http://[" + host + "]:" + OPERATOR_PORT + "/api/status";
  }
  return null;
}

let chart = null;

function drawChart(blocks) {
  // Oldest first; each interval is the time since the block below it.
  const ordered = blocks.slice().reverse();
  const labels = [], intervals = [], counts = [];
  for (let i = 1; i < ordered.length; ++i) {
    labels.push(String(ordered[i].Height));
    intervals.push(Math.max(0, ordered[i].Timestamp - ordered[i - 1].Timestamp));
    counts.push(ordered[i].TransactionCount);
  }
  if (typeof Chart === "undefined") return;
  if (!chart) {
    chart = new Chart(byId("blocks-chart"), {
      data: {
        labels,
        datasets: [
          { type: "line", label: "Interval (s)", data: intervals, yAxisID: "seconds",
            borderColor: "#1f6feb", backgroundColor: "#1f6feb", pointRadius: 2 },
          { type: "bar", label: "Transactions", data: counts, yAxisID: "count",
            backgroundColor: "rgba(46, 160, 67, 0.45)" },
        ],
      },
      options: {
        animation: false,
        maintainAspectRatio: false,
        interaction: { mode: "index", intersect: false },
        scales: {
          x: { title: { display: true, text: "Height" } },
          seconds: { position: "left", beginAtZero: true, title: { display: true, text: "Interval (s)" } },
          count: { position: "right", beginAtZero: true, grid: { drawOnChartArea: false },
                   ticks: { precision: 0 },
                   title: { display: true, text: "Transactions" } },
        },
      },
    });
  } else {
    chart.data.labels = labels;
    chart.data.datasets[0].data = intervals;
    chart.data.datasets[1].data = counts;
    chart.update("none");
  }
}

function drawRecent(blocks) {
  const body = byId("recent-body");
  body.replaceChildren(...blocks.slice(0, RECENT_ROWS).map((block) =>
    row([block.Height, element("td", block.UUID, "mono"), block.MinerAddress,
         block.TransactionCount, clockTime(block.Timestamp)])));
}

// The peers of both lists, each once, with the lists that name it.
function peerRows(status) {
  const lists = new Map();
  for (const host of status.ActivePeers || []) lists.set(host, ["active"]);
  for (const host of status.AdministratorSpecifiedPeers || []) {
    lists.set(host, (lists.get(host) || []).concat("administrator"));
  }
  return [...lists.entries()];
}

async function drawPeers(status) {
  const peers = peerRows(status);
  byId("peer-count").textContent = String(peers.length);
  const rows = await Promise.all(peers.map(async ([host, lists]) => {
    const url = peerStatusUrl(host);
    const cells = [element("td", host, "mono"), lists.join(", ")];
    if (!url) return row(cells.concat([element("td", "not a host name", "warn"), "", ""]));
    try {
      const peer = await fetchJson(url, PEER_TIMEOUT_MS);
      return row(cells.concat([peer.Height, seconds(peer.HeadAge), peer.MinerAddress]));
    } catch (error) {
      return row(cells.concat([element("td", "no operator port", "warn"), "", ""]));
    }
  }));
  byId("peers-body").replaceChildren(...rows);
}

// The membership, and whether this node has a quorum: it and its active
// members are more than half of the nodes it counts, itself included.
function drawMembers(members) {
  const quorum = byId("quorum");
  if (!members) {
    quorum.textContent = "–";
    quorum.className = "value";
    return;
  }
  const reached = members.Active + 1;
  const counted = members.Active + members.Vanished + 1;
  quorum.textContent = members.Quorum ? "quorum" : "no quorum";
  quorum.className = "value " + (members.Quorum ? "ok" : "warn");
  byId("quorum-detail").textContent = "reaches " + reached + " of " + counted + " nodes";
  byId("members-summary").textContent = counted === 1
    ? "No other node is remembered: this node alone is the network."
    : members.Active + " active (listed by the last discovery pass), " + members.Vanished +
      " vanished (silent for less than an hour, without a goodbye).";
  byId("members-body").replaceChildren(...(members.Nodes || []).map((member) =>
    row([element("td", member.Active ? "active" : "vanished", member.Active ? "ok" : "warn"),
         element("td", (member.Addresses || []).join(", "), "mono"),
         (member.Instances || []).join(", ") || "–", clockTime(member.LastSeen)])));
}

async function refresh() {
  try {
    const status = await fetchJson("/api/status", REFRESH_MS);
    byId("miner-address").textContent = status.MinerAddress;
    byId("height").textContent = String(status.Height);
    byId("head-age").textContent = seconds(status.HeadAge);
    byId("pool").textContent = String(status.PoolSize);
    byId("head-uuid").textContent = status.HeadUUID;
    drawMembers(status.Members);
    drawChart(status.Blocks || []);
    drawRecent(status.Blocks || []);
    byId("updated").textContent = "updated " + new Date().toLocaleTimeString();
    byId("updated").className = "quiet";
    await drawPeers(status);
  } catch (error) {
    byId("updated").textContent = "the node does not answer: " + error.message;
    byId("updated").className = "warn";
  }
}

function showBlock(block) {
  const result = byId("explore-result");
  const facts = element("table");
  const fields = [["Height", block.Height], ["UUID", block.UUID], ["Parent UUID", block.ParentUUID],
                  ["Miner", block.MinerAddress], ["Mined at", clockTime(block.Timestamp)],
                  ["On this node's chain", block.OnChain ? "yes" : "no (a side branch)"]];
  facts.append(...fields.map(([name, value]) => row([element("th", name), value])));
  const txs = element("table");
  txs.append(row([element("th", "Owner"), element("th", "Nonce"), element("th", "Data")]));
  for (const tx of block.Transactions || []) txs.append(row([tx.OwnerID, tx.Nonce, tx.Data]));
  result.replaceChildren(element("h3", "Block " + block.Height), facts,
                         element("h3", (block.Transactions || []).length + " transactions"), txs);
}

function showOwner(owner, owned) {
  const txs = element("table");
  txs.append(row([element("th", "Nonce"), element("th", "Data"), element("th", "Confirmation score")]));
  for (const entry of owned) txs.append(row([entry.Tx.Nonce, entry.Tx.Data, entry.ConfirmationScore]));
  byId("explore-result").replaceChildren(
    element("h3", "Owner " + owner + ": " + owned.length + " transactions on the chain"), txs);
}

function showError(text) {
  byId("explore-result").replaceChildren(element("p", text, "warn"));
}

async function lookUpBlock(how, text) {
  const wanted = text.trim();
  if (!/^[0-9]{1,20}$/.test(wanted)) return showError("A block is named by a decimal height or UUID.");
  const path = how === "uuid" ? "/api/blocks/" : "/api/heights/";
  try {
    showBlock(await fetchJson(path + wanted, 5000));
  } catch (error) {
    if (error.status === 404) {
      showError(how === "uuid" ? "No block with UUID " + wanted + "." : "No block at height " + wanted + ".");
    } else {
      // Too large to be sent (413), too many sent at once (503), or no answer.
      showError("The block could not be read: " + error.message);
    }
  }
}

async function lookUpOwner(text) {
  const wanted = text.trim();
  if (!/^[0-9]{1,10}$/.test(wanted)) return showError("An owner is named by a decimal ID.");
  try {
    showOwner(wanted, await fetchJson("/api/owners/" + wanted + "/transactions", 5000));
  } catch (error) {
    showError("The owner's transactions could not be read: " + error.message);
  }
}

byId("block-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const how = event.submitter && event.submitter.value === "uuid" ? "uuid" : "height";
  lookUpBlock(how, byId("block-input").value);
});
byId("owner-form").addEventListener("submit", (event) => {
  event.preventDefault();
  lookUpOwner(byId("owner-input").value);
});

async function loop() {
  await refresh();
  setTimeout(loop, REFRESH_MS);
}
loop();
