"use strict";
// Plays /stream through MediaSource rather than <video src>: the page sees
// the response itself (its status, the server's reason for a refusal) and
// decides how much stays buffered, so that a live picture keeps up.

const player = document.getElementById("player");
const form = document.getElementById("options");
const statusLine = document.getElementById("status");
const liveMark = document.getElementById("live");
const delayLine = document.getElementById("delay");

// More than this buffered ahead of the picture, and it jumps to the newest
// data, keeping a margin so that it does not run dry at once; more than
// SPEED_UP, and it plays 10% faster until it is down to the margin (a jump
// costs the time the browser takes to seek).
const MAX_LEAD = 0.3;
const SPEED_UP = 0.15;
const MARGIN = 0.1;
// Played data older than this (in seconds) is dropped: memory stays bounded.
const KEEP = 10;

// The session playing: its fetch, its SourceBuffer, the chunks not yet
// appended, and when its first byte came with which media time.
let current = null;

function show(text, failed = false) {
  statusLine.textContent = text;
  statusLine.classList.toggle("failed", failed);
}

function fail(session, text) {
  if (session !== current) return;
  session.controller.abort();
  current = null;
  liveMark.hidden = true;
  delayLine.textContent = "";
  show(text, true);
}

function showSettings(options) {
  const live = options.get("mode") !== "playback";
  document.getElementById("shown-resolution").textContent = options.get("resolution");
  document.getElementById("shown-fps").textContent = options.get("fps");
  document.getElementById("shown-audio").textContent = options.get("audio");
  document.getElementById("shown-mode").textContent =
    live ? "live" : "recording " + options.get("id");
}

function start() {
  if (current) current.controller.abort();
  const options = new URLSearchParams(new FormData(form));
  showSettings(options);
  liveMark.hidden = true;
  delayLine.textContent = "";
  const type = options.get("audio") === "no" ? 'video/webm; codecs="vp8"'
                                              : 'video/webm; codecs="vp8,opus"';
  const session = {
    controller: new AbortController(),
    live: options.get("mode") !== "playback",
    queue: [], done: false, buffer: null, firstByte: null, firstTime: null,
  };
  current = session;
  if (!window.MediaSource || !MediaSource.isTypeSupported(type)) {
    fail(session, "this browser cannot play " + type);
    return;
  }
  show("connecting");
  const source = new MediaSource();
  session.source = source;
  player.src = URL.createObjectURL(source);
  // Firefox does not autoplay a MediaSource; a refusal leaves the controls.
  player.play().catch(() => {});
  source.addEventListener("sourceopen", () => {
    URL.revokeObjectURL(player.src);
    session.buffer = source.addSourceBuffer(type);
    session.buffer.addEventListener("updateend", () => {
      keepLive(session);
      feed(session);
    });
    receive(session, "/stream?" + options);
  }, { once: true });
}

async function refusal(response) {
  if (response.status === 401) return "login required";
  let reason = "";
  try {
    reason = (await response.json()).error;
  } catch {
    // No JSON body: the status alone says it.
  }
  return `the server refused the stream: ${reason || response.statusText} (${response.status})`;
}

function joined(a, b) {
  const both = new Uint8Array(a.length + b.length);
  both.set(a);
  both.set(b, a.length);
  return both;
}

// The stream's first cluster may open with audio blocks a few milliseconds
// later than the video block after them, and Chromium's MediaSource refuses
// a cluster whose blocks go back in time: the first HEAD_BLOCKS blocks are
// put in time order. Returns the head to append, or null while it does not
// hold them yet.
const SEGMENT = 0x18538067, CLUSTER = 0x1f43b675, TIMECODE = 0xe7;
const BLOCK_GROUP = 0xa0, BLOCK = 0xa1, SIMPLE_BLOCK = 0xa3;
const HEAD_BLOCKS = 8, HEAD_LIMIT = 1 << 18;

function repairHead(head) {
  let at = 0;
  // An EBML variable-length number: an id keeps its length marker, a size
  // does not; an unknown size (all ones) comes back as Infinity.
  const number = (keepMarker) => {
    let length = 1;
    while (length <= 8 && !(head[at] & (0x100 >> length))) length++;
    if (length > 8 || at + length > head.length) return null;
    let value = keepMarker ? head[at] : head[at] & (0xff >> length);
    let ones = value === (0xff >> length);
    for (let i = 1; i < length; i++) {
      value = value * 256 + head[at + i];
      ones = ones && head[at + i] === 0xff;
    }
    at += length;
    return !keepMarker && ones ? Infinity : value;
  };
  // A block's time: the cluster's plus its signed 16-bit offset, which
  // follows the track number.
  const blockTime = (clusterTime) => {
    number(false);
    return clusterTime + ((head[at] << 24 | head[at + 1] << 16) >> 16);
  };
  let clusterTime = 0;
  const blocks = [];
  while (blocks.length < HEAD_BLOCKS) {
    if (at >= head.length) return null;
    const start = at, id = number(true), size = id === null ? null : number(false);
    if (size === null || (size !== Infinity && at + size > head.length)) return null;
    if (blocks.length > 0 && id !== BLOCK_GROUP && id !== SIMPLE_BLOCK) break;
    if (id === SEGMENT || id === CLUSTER) continue;
    const end = at + size;
    if (id === TIMECODE) {
      clusterTime = 0;
      for (; at < end; at++) clusterTime = clusterTime * 256 + head[at];
    } else if (id === SIMPLE_BLOCK) {
      blocks.push({ start, end, time: blockTime(clusterTime) });
    } else if (id === BLOCK_GROUP) {
      while (at < end) {
        const child = number(true), childSize = number(false), childStart = at;
        if (child === BLOCK) blocks.push({ start, end, time: blockTime(clusterTime) });
        at = childStart + childSize;
      }
    }
    at = end;
  }
  const sorted = [...blocks].sort((x, y) => x.time - y.time);
  return [head.subarray(0, blocks[0].start),
          ...sorted.map((block) => head.subarray(block.start, block.end)),
          head.subarray(blocks[blocks.length - 1].end)].reduce(joined);
}

async function receive(session, url) {
  let reader, head = new Uint8Array(0);
  try {
    const response = await fetch(url, { credentials: "same-origin", cache: "no-store",
                                        signal: session.controller.signal });
    if (!response.ok) {
      fail(session, await refusal(response));
      return;
    }
    reader = response.body.getReader();
  } catch {
    fail(session, "cannot reach the server");
    return;
  }
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      if (session.firstByte === null) session.firstByte = performance.now();
      if (head !== null) {
        head = joined(head, value);
        const repaired = head.length < HEAD_LIMIT ? repairHead(head) : head;
        if (repaired === null) continue;
        session.queue.push(repaired);
        head = null;
      } else {
        session.queue.push(value);
      }
      feed(session);
    }
  } catch {
    fail(session, "connection lost");
    return;
  }
  if (head !== null) session.queue.push(head);
  session.done = true;
  feed(session);
}

// Appends the next chunk, else drops old data, else ends the source once
// the response has ended; one SourceBuffer operation at a time.
function feed(session) {
  const buffer = session.buffer;
  if (session !== current || buffer === null || buffer.updating) return;
  try {
    if (session.queue.length > 0) {
      buffer.appendBuffer(session.queue.shift());
      return;
    }
    const buffered = buffer.buffered;
    if (buffered.length > 0 && player.currentTime - buffered.start(0) > 2 * KEEP) {
      buffer.remove(buffered.start(0), player.currentTime - KEEP);
      return;
    }
    if (session.done && session.source.readyState === "open") session.source.endOfStream();
  } catch (error) {
    fail(session, "the browser cannot take the stream: " + error.message);
  }
}

// At the live edge: past MAX_LEAD of buffered data ahead (after a stall,
// a slow start or a time in the background), jump forward; a little ahead,
// catch up by playing faster.
function keepLive(session) {
  if (session !== current || session.buffer === null) return;
  const buffered = session.buffer.buffered;
  if (buffered.length === 0) return;
  if (session.firstTime === null) session.firstTime = buffered.start(0);
  if (!session.live) return;
  const end = buffered.end(buffered.length - 1), lead = end - player.currentTime;
  if (lead > MAX_LEAD) {
    player.currentTime = end - MARGIN;
    player.playbackRate = 1;
  } else if (lead > SPEED_UP) {
    player.playbackRate = 1.1;
  } else if (lead <= MARGIN) {
    player.playbackRate = 1;
  }
}

// The delay behind live: the time since the first byte came less the media
// time played since.
function showDelay() {
  const session = current;
  if (!session || !session.live || session.firstTime === null || player.paused) return;
  const delay = (performance.now() - session.firstByte) / 1000 -
                (player.currentTime - session.firstTime);
  delayLine.textContent = Math.max(delay, 0).toFixed(2) + " s behind live";
}

player.addEventListener("playing", () => {
  if (!current) return;
  liveMark.hidden = !current.live;
  show("playing");
});
player.addEventListener("waiting", () => { if (current) show("waiting for data"); });
player.addEventListener("ended", () => {
  if (!current) return;
  current = null;
  liveMark.hidden = true;
  delayLine.textContent = "";
  show("ended");
});
player.addEventListener("error", () => {
  if (current) fail(current, "the browser cannot play the stream: " +
                    (player.error.message || "error " + player.error.code));
});
document.addEventListener("visibilitychange", () => {
  if (!document.hidden && current) keepLive(current);
});
setInterval(showDelay, 250);

form.addEventListener("submit", (event) => {
  event.preventDefault();
  history.replaceState(null, "", "?" + new URLSearchParams(new FormData(form)));
  start();
});
// A query given to the page fills the form and starts at once.
for (const [name, value] of new URLSearchParams(location.search))
  if (form.elements[name]) form.elements[name].value = value;
start();
