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
// A live stream that ends this much (in seconds) short of its duration was
// cut off: lighttpd ends the response of a handler that died as it ends
// any other.
const CUT_SHORT = 1;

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
  // Else it shows itself waiting for the source (Firefox's controls do
  // even without one).
  player.removeAttribute("src");
  player.load();
  player.controls = false;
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
  const session = {
    controller: new AbortController(),
    live: options.get("mode") !== "playback",
    duration: Number(options.get("duration")) || 0,
    queue: [], done: false, buffer: null, firstByte: null, firstTime: null,
  };
  current = session;
  if (!window.MediaSource) {
    fail(session, "this browser has no MediaSource to play the stream with");
    return;
  }
  show("connecting");
  player.controls = true;
  const source = new MediaSource();
  session.source = source;
  player.src = URL.createObjectURL(source);
  // Firefox does not autoplay a MediaSource; a refusal leaves the controls.
  player.play().catch(() => {});
  source.addEventListener("sourceopen", () => {
    URL.revokeObjectURL(player.src);
    receive(session, "/stream?" + options);
  }, { once: true });
}

// Opens the SourceBuffer once the chunks held name the stream's tracks: a
// recording has those it was made with, whatever the options say. False
// while they do not yet, or when the browser cannot play them.
function openBuffer(session) {
  const head = new TextDecoder("latin1").decode(session.queue.reduce(joined));
  if (!head.includes("V_VP8")) return false;
  const type = `video/webm; codecs="${head.includes("A_OPUS") ? "vp8,opus" : "vp8"}"`;
  if (!MediaSource.isTypeSupported(type)) {
    fail(session, "this browser cannot play " + type);
    return false;
  }
  try {
    session.buffer = session.source.addSourceBuffer(type);
  } catch (error) {
    fail(session, "the browser cannot take the stream: " + error.message);
    return false;
  }
  session.buffer.addEventListener("updateend", () => {
    keepLive(session);
    feed(session);
  });
  return true;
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

// Chromium's MediaSource refuses a cluster whose blocks go back in time,
// which the stream's muxer does not avoid: a live stream's first cluster
// may open with audio a few milliseconds later than the video after it, and
// a busy machine mixes the tracks further. Such a block starts a new
// cluster of the same time, so that every block keeps its time. A cluster
// of known size (not a live one) is left as it is.
const SEGMENT = 0x18538067, CLUSTER = 0x1f43b675, TIMECODE = 0xe7;
const BLOCK_GROUP = 0xa0, BLOCK = 0xa1, SIMPLE_BLOCK = 0xa3;
const CLUSTER_START = new Uint8Array([0x1f, 0x43, 0xb6, 0x75, 0x01, 0xff, 0xff, 0xff,
                                      0xff, 0xff, 0xff, 0xff]);

// An EBML variable-length number at data[at]: [value, where it ends], or
// null when data ends first. An id keeps its length marker, a size does
// not; an unknown size (all ones) is Infinity.
function readNumber(data, at, keepMarker) {
  if (at >= data.length) return null;
  let length = 1;
  while (length <= 8 && !(data[at] & (0x100 >> length))) length++;
  if (length > 8 || at + length > data.length) return null;
  let value = keepMarker ? data[at] : data[at] & (0xff >> length);
  let ones = value === (0xff >> length);
  for (let i = 1; i < length; i++) {
    value = value * 256 + data[at + i];
    ones = ones && data[at + i] === 0xff;
  }
  return [!keepMarker && ones ? Infinity : value, at + length];
}

// A block's signed 16-bit time offset, which follows its track number.
function blockOffset(data, at) {
  const track = readNumber(data, at, false);
  return track === null ? 0 : (data[track[1]] << 24 | data[track[1] + 1] << 16) >> 16;
}

// Returns a function that takes the stream's chunks and gives back what
// can be appended of them so far.
function clusterSplitter() {
  let pending = new Uint8Array(0), clusterTime = 0, timecode = null;
  let last = -Infinity, splittable = false;
  return (chunk) => {
    const data = joined(pending, chunk), parts = [];
    let at = 0, from = 0;
    for (;;) {
      const id = readNumber(data, at, true);
      const size = id && readNumber(data, id[1], false);
      if (!size) break;
      if (id[0] === SEGMENT || id[0] === CLUSTER) {
        if (id[0] === CLUSTER) [splittable, last] = [size[0] === Infinity, -Infinity];
        at = size[1];
        continue;
      }
      const start = at, end = size[1] + size[0];
      if (end > data.length) break;
      if (id[0] === TIMECODE) {
        clusterTime = 0;
        for (let i = size[1]; i < end; i++) clusterTime = clusterTime * 256 + data[i];
        timecode = data.slice(start, end);
      } else if (id[0] === SIMPLE_BLOCK || id[0] === BLOCK_GROUP) {
        let block = size[1];
        // In a group, the Block child.
        for (let child = block; id[0] === BLOCK_GROUP && child < end;) {
          const childId = readNumber(data, child, true), childSize = readNumber(data, childId[1], false);
          if (childId[0] === BLOCK) block = childSize[1];
          child = childSize[1] + childSize[0];
        }
        const time = clusterTime + blockOffset(data, block);
        if (time < last && splittable && timecode !== null) {
          parts.push(data.subarray(from, start), CLUSTER_START, timecode);
          from = start;
        }
        last = time;
      }
      at = end;
    }
    parts.push(data.subarray(from, at));
    pending = data.slice(at);
    return parts.reduce(joined);
  };
}

async function receive(session, url) {
  let reader;
  const split = clusterSplitter();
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
      const appendable = split(value);
      if (appendable.length === 0) continue;
      session.queue.push(appendable);
      if (session.buffer !== null || openBuffer(session)) feed(session);
    }
  } catch {
    fail(session, "connection lost");
    return;
  }
  session.done = true;
  if (session.buffer === null) fail(session, "the stream ended before its first picture");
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
  const session = current;
  if (!session) return;
  // Played up to the end of what has come while the response goes on:
  // the browser took that for the media's end. Play on as more comes.
  if (!session.done) {
    player.play().catch(() => {});
    return;
  }
  const played = session.firstTime === null ? 0 : player.currentTime - session.firstTime;
  if (session.live && session.duration > 0 && played < session.duration - CUT_SHORT) {
    fail(session, "connection lost");
    return;
  }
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
